// The JSON form of an object summary, written as text as it goes (PrettyJson): callers get bytes
// or a JsonError, and nothing that includes inspect.hpp compiles the writer.
#include "vqu/elf/inspect.hpp"
#include "vqu/support/pretty_json.hpp"

namespace vqu::elf {

std::string summary_json(const ObjectSummary& summary) {
    PrettyJson out;
    out.begin_object();
    out.key("architecture").value(summary.architecture);
    out.key("sections").texts(summary.sections);
    out.key("defined_symbols").texts(summary.defined_symbols);
    out.key("undefined_symbols").texts(summary.undefined_symbols);
    out.key("relocation_types").numbers(summary.relocation_types);
    out.end_object();
    return std::move(out).text();
}

}  // namespace vqu::elf
