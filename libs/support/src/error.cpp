#include "vqu/support/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vqu {

namespace {

std::string describe(int code) {
    char buffer[256];
    // GNU strerror_r returns the message, which may or may not live in `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, code);
}

}  // namespace

OsError::OsError(int code) : SharedError(describe(code)), code_(code) {}

void throw_errno() { throw OsError(errno); }

std::string debug_quoted(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
            case '\\':
                quoted.push_back('\\');
                quoted.push_back(c);
                break;
            case '\n': quoted += "\\n"; break;
            case '\r': quoted += "\\r"; break;
            case '\t': quoted += "\\t"; break;
            case '\0': quoted += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    quoted += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                else
                    quoted.push_back(c);
        }
    }
    quoted.push_back('"');
    return quoted;
}

}  // namespace vqu
