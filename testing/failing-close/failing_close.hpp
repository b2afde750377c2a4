// A close() that fails the way a network file system reports a write it could not complete: only
// when the file is closed, with EIO, after the descriptor has been released. Test equipment. Linked
// into a test executable, its close() takes the place of libc's and FailingClose chooses the file;
// preloaded into a program (libvqu_failing_close.so), the environment variable VQU_FAILING_CLOSE
// names the file.
#pragma once

#include <string>

namespace vqu::testing {

// While it lives, every close() of a descriptor open on the file that `path` names at that moment
// fails with EIO; the descriptor is released all the same, as Linux does.
class FailingClose {
public:
    explicit FailingClose(const std::string& path);
    FailingClose(const FailingClose&) = delete;
    FailingClose& operator=(const FailingClose&) = delete;
    ~FailingClose();
};

}  // namespace vqu::testing
