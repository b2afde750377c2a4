// A file system without room, as far as this process and the children it starts are concerned.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace vqu::testing {

// While it lives, no file this process writes, nor any child started meanwhile (both are inherited
// through fork and posix_spawn), may grow past `bytes`: a write past that fails with EFBIG instead
// of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit();

private:
    struct rlimit saved_limit_ {};
    struct sigaction saved_action_ {};
};

}  // namespace vqu::testing
