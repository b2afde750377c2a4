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

OsError::OsError(int code) : Error(describe(code)), code_(code) {}

void throw_errno() { throw OsError(errno); }

}  // namespace vqu
