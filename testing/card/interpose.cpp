// The libc entry points the card stand-in replaces. Every call that does not concern the card's own
// node, descriptors or address ranges goes straight to the kernel through syscall(): no lock, no
// allocation, no function-local static, because sanitizer runtimes map memory through these entry
// points before anything is initialised. This file is never instrumented by the sanitizers.
#undef _FILE_OFFSET_BITS

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "model.hpp"

namespace {

// glibc's own signals for thread cancellation and set*id broadcasts, never blocked by its wrappers.
constexpr int kGlibcCancelSignal = 32;
constexpr int kGlibcSetxidSignal = 33;

bool wants_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

int open_at(int dirfd, const char* path, int flags, mode_t mode) {
    if (vqu::card::claims(path)) return vqu::card::open_node(path, flags);
    vqu::card::note_host_open(path, flags);
    return static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode));
}

int set_mask(int how, const sigset_t* set, sigset_t* old) {
    sigset_t filtered;
    if (set != nullptr) vqu::card::note_host_mask(how, set);
    if (set != nullptr && how != SIG_UNBLOCK) {
        filtered = *set;
        sigdelset(&filtered, kGlibcCancelSignal);
        sigdelset(&filtered, kGlibcSetxidSignal);
        // A blocked SIGSEGV or SIGTRAP kills the process when the trace's own fault arrives.
        if (vqu::card::trace_active.load(std::memory_order_acquire)) {
            sigdelset(&filtered, SIGSEGV);
            sigdelset(&filtered, SIGTRAP);
        }
        set = &filtered;
    }
    return static_cast<int>(syscall(SYS_rt_sigprocmask, how, set, old, _NSIG / 8));
}

void* map(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    if (fd >= 0 && vqu::card::is_card_fd(fd)) return vqu::card::map_node(fd, addr, length, prot, flags, offset);
    return reinterpret_cast<void*>(syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return open_at(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return open_at(AT_FDCWD, path, flags | O_LARGEFILE, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return open_at(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return open_at(dirfd, path, flags | O_LARGEFILE, mode);
}

int __open_2(const char* path, int flags) { return open_at(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return open_at(AT_FDCWD, path, flags | O_LARGEFILE, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return open_at(dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) { return open_at(dirfd, path, flags | O_LARGEFILE, 0); }

// The request numbers' size fields do not describe their arguments, so only one machine word is
// ever taken from the variable arguments.
int ioctl(int fd, unsigned long number, ...) noexcept {
    va_list args;
    va_start(args, number);
    const unsigned long argument = va_arg(args, unsigned long);
    va_end(args);
    if (vqu::card::is_card_fd(fd)) return vqu::card::request(fd, number, argument);
    return static_cast<int>(syscall(SYS_ioctl, fd, number, argument));
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept {
    return map(addr, length, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset) noexcept {
    return map(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) noexcept {
    if (vqu::card::overlaps_watched(addr, length)) vqu::card::before_unmap(addr, length);
    return static_cast<int>(syscall(SYS_munmap, addr, length));
}

int close(int fd) {
    if (vqu::card::is_card_fd(fd)) return vqu::card::close_node(fd);
    return static_cast<int>(syscall(SYS_close, fd));
}

int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) noexcept {
    return set_mask(how, set, old) == 0 ? 0 : errno;
}

int sigprocmask(int how, const sigset_t* set, sigset_t* old) noexcept { return set_mask(how, set, old); }

}  // extern "C"

namespace vqu::card {

// The host buffer is read the way the card's DMA would: in place, from this uninstrumented file.
void read_host(void* destination, const void* source, std::size_t length) {
    memcpy(destination, source, length);
}

// Scans in blocks without an early exit inside a block, so the compiler vectorises the loop: the
// card checks a whole 42 MB transport buffer at every handover.
bool host_all(const void* source, std::size_t length, unsigned char byte) {
    constexpr std::size_t kBlock = 4096;
    const auto* in = static_cast<const unsigned char*>(source);
    std::size_t i = 0;
    for (; i + kBlock <= length; i += kBlock) {
        unsigned char differ = 0;
        for (std::size_t j = 0; j < kBlock; ++j) differ |= static_cast<unsigned char>(in[i + j] ^ byte);
        if (differ != 0) return false;
    }
    for (; i < length; ++i) {
        if (in[i] != byte) return false;
    }
    return true;
}

bool claims(const char* path) {
    const char* device = getenv("VQU_CARD_DEVICE");
    if (path == nullptr || device == nullptr || device[0] == '\0') return false;
    return strcmp(path, device) == 0 && strcmp(path, "/dev/vqu0") != 0;
}

}  // namespace vqu::card
