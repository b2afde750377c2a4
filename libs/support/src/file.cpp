#include "vqu/support/file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "vqu/support/error.hpp"
#include "vqu/support/text.hpp"

namespace vqu {

namespace {

// Opens `path` for writing, creating or truncating it; `created` tells whether this call made the
// file. O_EXCL first, so that a file that was there before is never taken for one of ours.
FileDescriptor create_or_truncate(const std::string& path, bool& created) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    created = fd >= 0;
    if (created) return FileDescriptor(fd);
    if (errno != EEXIST) throw_errno();
    // Something stands at the path: a file, a link (followed, as writing through a link should
    // be), a device. A link to nothing creates its target here, which still counts as not ours.
    return open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
}

// A prefix of the content would look whole to a reader (a raw image has no header to tell), so
// none stays behind. Everything goes through the descriptor that was written, never through the
// path again: the path may name something else by now (a link swapped in would have its target
// emptied). A regular file is emptied; it is removed only when this run created it and the path
// still names it, since a file that was there before keeps its owner, mode and other links. A
// device, pipe or terminal named as the output is not the writer's to change.
void discard_partial(int fd, const std::string& path, bool created) noexcept {
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return;
    // Best effort: the write's own error is what the caller reports.
    std::ignore = ::ftruncate(fd, 0);
    if (!created) return;
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino)
        std::ignore = ::unlink(path.c_str());
}

// Closes a duplicate of `fd`, so that a failure the system reports only at close (a network file
// system's deferred write error) is seen while `fd` itself stays open to discard through. Linux
// releases the descriptor even when close fails, and EINTR loses nothing written.
bool closes_cleanly(int fd) noexcept {
    const int copy = ::dup(fd);
    return copy >= 0 && (::close(copy) == 0 || errno == EINTR);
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

namespace {

// Reads into `block` until it is full or the input ends; returns the bytes read.
std::size_t fill(int fd, Bytes& block) {
    std::size_t used = 0;
    while (used < block.size()) {
        const ssize_t n = ::read(fd, block.data() + used, block.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    return used;
}

// Everything left in `fd` when it is at most `limit` bytes, else nothing; found out before more
// than `limit` + 1 bytes are held. A regular file too large by its size is refused unread, and one
// that is not is read into one buffer of its size and a spare byte, which lets the last read see
// end-of-file (or show that the file grew). Anything else (a pipe, a device) is read in blocks
// that together double what is held each time, and that are never moved while they fill, so a
// stream without end costs the limit once and not the limit plus the buffer it outgrew.
std::optional<Bytes> read_up_to(int fd, std::size_t limit) {
    struct stat info {};
    std::size_t next = 64 * 1024;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        if (static_cast<std::uint64_t>(info.st_size) > limit) return std::nullopt;
        next = static_cast<std::size_t>(info.st_size) + 1;
    }
    std::vector<Bytes> blocks;
    std::size_t total = 0;
    for (;;) {
        Bytes block(std::min(next, limit + 1 - total));
        const std::size_t got = fill(fd, block);
        const bool ended = got < block.size();
        block.resize(got);
        blocks.push_back(std::move(block));
        total += got;
        if (total > limit) return std::nullopt;
        if (ended) break;
        next = total;
    }
    if (blocks.size() == 1) return std::move(blocks.front());
    Bytes bytes;
    bytes.reserve(total);
    for (const Bytes& block : blocks) bytes.insert(bytes.end(), block.begin(), block.end());
    return bytes;
}

}  // namespace

InputTooLarge::InputTooLarge(const std::string& path, const InputLimit& limit)
    : SharedError(EFBIG, fmt::format("{} is larger than {} bytes, the most {} may hold", printable(path),
                                     limit.bytes, limit.kind)) {}

Bytes read_all(int fd) { return read_up_to(fd, std::numeric_limits<std::size_t>::max() - 1).value(); }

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

Bytes read_file(const std::string& path, const InputLimit& limit) {
    FileDescriptor fd = open_file(path, O_RDONLY);
    std::optional<Bytes> bytes = read_up_to(fd.get(), limit.bytes);
    if (!bytes) throw InputTooLarge(path, limit);
    return std::move(*bytes);
}

void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    bool created = false;
    FileDescriptor fd = create_or_truncate(path, created);
    if (try_write_all(fd.get(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()}) &&
        closes_cleanly(fd.get()))
        return;
    const int error = errno;
    discard_partial(fd.get(), path, created);
    throw OsError(error);
}

}  // namespace vqu
