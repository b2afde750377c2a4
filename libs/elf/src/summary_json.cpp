// The JSON form of an object summary. The writer stays inside this file: callers get bytes or a
// JsonError, and nothing that includes inspect.hpp compiles the writer.
#include <nlohmann/json.hpp>

#include "vqu/elf/inspect.hpp"
#include "vqu/support/json_error.hpp"

namespace vqu::elf {

std::string summary_json(const ObjectSummary& summary) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["architecture"] = summary.architecture;
    json["sections"] = summary.sections;
    json["defined_symbols"] = summary.defined_symbols;
    json["undefined_symbols"] = summary.undefined_symbols;
    json["relocation_types"] = summary.relocation_types;
    try {
        return json.dump(2);
    } catch (const nlohmann::json::exception& error) {
        throw JsonError(error.what());
    }
}

}  // namespace vqu::elf
