#include <unistd.h>

#include <string>

#include "commands.hpp"
#include "vqu/support/file.hpp"

namespace vqu::cli {

void print_line(std::string_view line) {
    std::string out(line);
    out.push_back('\n');
    // A closed standard output leaves nothing to tell the user on.
    try_write_all(STDOUT_FILENO, out);
}

}  // namespace vqu::cli
