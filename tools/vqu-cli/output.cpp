// Result lines go through vqu::standard_output, as log lines do, so that a write that fails for
// either ends the run with status 1. The report names standard output, since the operating
// system's error alone could as well be about the subcommand's own output file:
//
//     Error: write standard output
//
//     Caused by:
//         No space left on device (os error 28)
#include "output.hpp"

#include <string>

#include "commands.hpp"
#include "vqu/support/standard_output.hpp"

namespace vqu::cli {

namespace {

vqu::Error write_failure() {
    return vqu::Error("write standard output", std::make_shared<vqu::OsError>(vqu::standard_output::error()));
}

}  // namespace

void print_line(std::string_view line) {
    std::string out(line);
    out.push_back('\n');
    if (!vqu::standard_output::write(out)) throw write_failure();
}

void require_standard_output() {
    if (vqu::standard_output::error() != 0) throw write_failure();
}

std::shared_ptr<const vqu::Error> close_standard_output() {
    vqu::standard_output::close();
    if (vqu::standard_output::error() == 0) return nullptr;
    return write_failure().share();
}

}  // namespace vqu::cli
