#include <unistd.h>

#include <cerrno>
#include <string>

#include "commands.hpp"

namespace vqu::cli {

void print_line(std::string_view line) {
    std::string out(line);
    out.push_back('\n');
    std::string_view rest = out;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed standard output leaves nothing to tell the user on
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace vqu::cli
