#include "vqu/support/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vqu/support/text.hpp"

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
    std::string quoted;
    append_quoted(quoted, text, NulEscape::Short);
    return quoted;
}

}  // namespace vqu
