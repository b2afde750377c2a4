// Whole-file reads and writes through POSIX calls, so that a failure carries its errno.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vqu {

using Bytes = std::vector<std::uint8_t>;

// Reads the whole file; throws OsError.
Bytes read_file(const std::string& path);

// Creates or truncates the file and writes all of `bytes`; throws OsError. A short or failed
// write is never reported as success, and leaves no partial content behind: a regular file is
// emptied through the descriptor that was written, and removed when this call created it.
void write_file(const std::string& path, std::span<const std::uint8_t> bytes);

// An open file descriptor, closed when it goes out of scope.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const noexcept { return fd_; }
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and reports a failed close (which can lose written data); throws OsError.
    void close();

private:
    int fd_ = -1;
};

// Opens with open(2); throws OsError.
FileDescriptor open_file(const std::string& path, int flags, unsigned mode = 0666);

// Reads everything left in `fd`; throws OsError.
Bytes read_all(int fd);

// Writes all of `bytes` to `fd`, retrying short writes and EINTR; throws OsError.
void write_all(int fd, std::span<const std::uint8_t> bytes);

// The same for output that has nowhere to report its own failure (log lines, result lines, the
// error report): false when a write fails, with errno telling why.
bool try_write_all(int fd, std::string_view text) noexcept;

}  // namespace vqu
