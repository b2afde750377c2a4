#include <unistd.h>

#include <string>

#include "commands.hpp"

namespace vqu::cli {

void print_line(std::string_view line) {
    std::string out(line);
    out.push_back('\n');
    [[maybe_unused]] auto n = ::write(STDOUT_FILENO, out.data(), out.size());
}

}  // namespace vqu::cli
