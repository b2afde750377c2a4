// Whole-file reads and writes through POSIX calls, so that a failure carries its errno.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vqu/support/error.hpp"

namespace vqu {

using Bytes = std::vector<std::uint8_t>;

// The most bytes that an input of one kind may hold, and the kind in words ("an object file").
struct InputLimit {
    std::size_t bytes;
    std::string_view kind;
};

// An input refused for its size before it was held whole: an OsError of EFBIG whose text names
// the file, its kind and the limit.
class InputTooLarge : public SharedError<InputTooLarge, OsError> {
public:
    InputTooLarge(const std::string& path, const InputLimit& limit);
};

// Reads the whole file, without a bound; throws OsError. For files that this program made or
// that tests hold; an input that a user names is read with its limit.
Bytes read_file(const std::string& path);

// Reads the whole file, refusing one of more than `limit.bytes` bytes before holding it: a regular
// file by its size, anything else (a pipe, a device) once `limit.bytes` + 1 bytes have come.
// Throws OsError, InputTooLarge among them.
Bytes read_file(const std::string& path, const InputLimit& limit);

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
