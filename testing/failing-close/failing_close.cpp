/*
 * Replaces close() so that closing a descriptor open on one chosen file still releases it but
 * reports EIO. The file comes from VQU_FAILING_CLOSE at load time or from a live FailingClose.
 */
#include "failing_close.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// No allocation and no lock: close() runs in every corner of a process, signal handlers included.
char failing_path[PATH_MAX];
std::atomic<bool> failing{false};

void fail_for(const char* path) {
    failing.store(false);
    // A null, empty or too-long path (it needs room for its terminator) leaves no file failing.
    if (path == nullptr || *path == '\0' || std::strlen(path) >= sizeof failing_path) return;
    std::strcpy(failing_path, path);
    failing.store(true);
}

bool is_failing_file(int fd) {
    if (!failing.load()) return false;
    struct stat opened {};
    struct stat named {};
    // Matches by device and inode, so any name of the same file counts; if the named file is gone,
    // stat fails and nothing fails.
    return ::fstat(fd, &opened) == 0 && ::stat(failing_path, &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

__attribute__((constructor)) void fail_for_environment() { fail_for(std::getenv("VQU_FAILING_CLOSE")); }

}  // namespace

namespace vqu::testing {

FailingClose::FailingClose(const std::string& path) { fail_for(path.c_str()); }
FailingClose::~FailingClose() { fail_for(nullptr); }

}  // namespace vqu::testing

extern "C" int close(int fd) {
    // Checked before the release, while fstat still works on the descriptor.
    const bool fails = is_failing_file(fd);
    // The raw system call, because calling close() here would call this function again.
    const long result = ::syscall(SYS_close, fd);
    if (result == 0 && fails) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(result);
}
