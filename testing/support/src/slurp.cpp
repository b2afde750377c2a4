/*
 * Reads a whole file with POSIX open and read, turning any failure into an exception that names
 * the path and the error.
 */
#include "vqu/testing/slurp.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vqu::testing {

namespace {

[[noreturn]] void fail(const std::string& path, int code) {
    throw std::runtime_error("cannot read " + path + ": " + std::strerror(code));
}

}  // namespace

std::string slurp(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(path, errno);
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // An interrupted read is retried rather than reported.
            if (errno == EINTR) continue;
            // errno is saved before close, which may change it, so the message names the read's
            // own error.
            const int code = errno;
            ::close(fd);
            fail(path, code);
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace vqu::testing
