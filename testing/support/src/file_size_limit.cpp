/*
 * Lowers the soft RLIMIT_FSIZE for the object's life and ignores SIGXFSZ meanwhile, so over-limit
 * writes fail instead of killing; the destructor restores both.
 */
#include "vqu/testing/file_size_limit.hpp"

namespace vqu::testing {

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_limit_);
    const struct rlimit limit = {bytes, saved_limit_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved_action_);
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
    ::sigaction(SIGXFSZ, &saved_action_, nullptr);
}

}  // namespace vqu::testing
