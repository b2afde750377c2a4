#include "vqu/support/standard_output.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "vqu/support/file.hpp"

namespace vqu::standard_output {

namespace {

// The program runs on one thread.
int first_error = 0;

// True when `fd` was closed and now holds /dev/null.
bool fill_if_closed(int fd) noexcept {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) return false;
    // open() takes the lowest free descriptor, which is below `fd` when a lower one is closed
    // too; dup2 puts it in place either way.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
    }
    return true;
}

}  // namespace

void claim() noexcept {
    if (fill_if_closed(STDOUT_FILENO)) first_error = EBADF;
    fill_if_closed(STDERR_FILENO);
}

bool write(std::string_view text) noexcept {
    if (first_error != 0) return false;
    if (try_write_all(STDOUT_FILENO, text)) return true;
    first_error = errno;
    return false;
}

void close() noexcept {
    if (first_error != 0) return;
    // Linux releases the descriptor even when close fails, and EINTR loses nothing written.
    if (::close(STDOUT_FILENO) != 0 && errno != EINTR) first_error = errno;
}

int error() noexcept { return first_error; }

}  // namespace vqu::standard_output
