#include "vqu/support/file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tuple>

#include "vqu/support/error.hpp"

namespace vqu {

namespace {

// A prefix of the content would look whole to a reader (a raw image has no header to tell), so
// none stays behind: the file is emptied, then removed unless the path is a link to it. Only the
// file that was opened is touched, and only a regular one: a device, pipe or terminal named as
// the output is not the writer's to change.
void discard_partial(const std::string& path, const struct stat& opened) noexcept {
    if (!S_ISREG(opened.st_mode)) return;
    struct stat now {};
    const auto same = [&] { return now.st_dev == opened.st_dev && now.st_ino == opened.st_ino; };
    if (::stat(path.c_str(), &now) != 0 || !same()) return;
    // Best effort: the write's own error is what the caller reports.
    std::ignore = ::truncate(path.c_str(), 0);
    if (::lstat(path.c_str(), &now) == 0 && same()) std::ignore = ::unlink(path.c_str());
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

void FileDescriptor::close() {
    const int fd = release();
    // Linux releases the descriptor even when close fails, so it is never retried.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw_errno();
}

FileDescriptor open_file(const std::string& path, int flags, unsigned mode) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) throw_errno();
    return FileDescriptor(fd);
}

Bytes read_all(int fd) {
    Bytes bytes;
    std::size_t used = 0;
    std::size_t capacity = 64 * 1024;
    struct stat info {};
    // One spare byte lets the final read see end-of-file without growing the buffer.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        capacity = static_cast<std::size_t>(info.st_size) + 1;
    bytes.resize(capacity);
    for (;;) {
        if (used == bytes.size()) bytes.resize(bytes.size() * 2);
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    return bytes;
}

bool try_write_all(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void write_all(int fd, std::span<const std::uint8_t> bytes) {
    if (!try_write_all(fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()})) throw_errno();
}

Bytes read_file(const std::string& path) {
    FileDescriptor fd = open_file(path, O_RDONLY);
    return read_all(fd.get());
}

void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    FileDescriptor fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) throw_errno();
    try {
        write_all(fd.get(), bytes);
        fd.close();
    } catch (const OsError&) {
        discard_partial(path, opened);
        throw;
    }
}

}  // namespace vqu
