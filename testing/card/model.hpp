// What the interposer hands to the card model, and the lock-free tables through which it decides,
// without a lock or an allocation, whether a call concerns the card at all. Sanitizer runtimes call
// mmap and munmap through the interposer during their own start-up, before any constructor has
// run, so the tables are constant-initialised atomics and nothing else.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vqu::card {

inline constexpr std::size_t kMaxCardFds = 4;
inline constexpr std::size_t kMaxRanges = 32;

// Descriptors of the card's node, stored as fd + 1 (0 is a free slot).
inline std::atomic<int> card_fds[kMaxCardFds];

// Address ranges the card watches: the host's window mappings (also after the node was closed)
// and the attached host buffers. begin == end is a free slot.
struct WatchedRange {
    std::atomic<std::uintptr_t> begin;
    std::atomic<std::uintptr_t> end;
};
inline WatchedRange watched[kMaxRanges];

// Set while a trace session wants SIGSEGV and SIGTRAP kept deliverable.
inline std::atomic<bool> trace_active;

inline bool is_card_fd(int fd) {
    for (auto& slot : card_fds) {
        if (slot.load(std::memory_order_acquire) == fd + 1) return true;
    }
    return false;
}

inline bool overlaps_watched(const void* addr, std::size_t length) {
    const auto begin = reinterpret_cast<std::uintptr_t>(addr);
    const auto end = begin + length;
    for (auto& range : watched) {
        const auto b = range.begin.load(std::memory_order_acquire);
        const auto e = range.end.load(std::memory_order_acquire);
        if (b != e && begin < e && b < end) return true;
    }
    return false;
}

// Whether VQU_CARD_DEVICE names this path (and it is one the card may claim).
bool claims(const char* path);

// The card's side of each interposed call. Each returns like the libc call it replaces (errno set).
int open_node(const char* path, int flags);
void* map_node(int fd, void* addr, std::size_t length, int prot, int flags, off_t offset);
int request(int fd, unsigned long number, unsigned long argument);
int close_node(int fd);
// Called before the real munmap of a range that overlaps a watched one.
void before_unmap(void* addr, std::size_t length);

// Copies host memory the card reads in place; exempt from the sanitizers, like a device's DMA.
void read_host(void* destination, const void* source, std::size_t length);
// Whether every byte of the host range equals `byte`.
bool host_all(const void* source, std::size_t length, unsigned char byte);

// The host's own opens and signal-mask changes (host_events.cpp), noted by the interposer, and
// recorded, with the times they happened, by a card opened with the host-events directive.
void note_host_open(const char* path, int flags);
void note_host_mask(int how, const sigset_t* set);
void record_host_events();

// Trace mode. The handlers are installed once and chain to whatever handled the signals before.
// trace_window keeps the host's window inaccessible and records each access to it (or only each
// write), with the value read back through the card's own mapping; untrace_window makes it
// accessible again.
void install_trace_handlers();
void trace_window(void* host_window, std::size_t length, std::uint32_t* card_registers, bool writes_only);
void untrace_window();
// Brackets each register change the card makes, so that a traced host access and the value
// recorded for it are never split by the card thread.
void card_write_begin();
void card_write_end();

// A card that is still busy when the host comes to execute (busy-before-execute) raises its own mark
// the moment the host has read the last batch taken: the card thread arms the mark, and the trace
// raises it on the host's thread right after that read, so that the host's next look at the mark
// finds it, however the two threads are scheduled. busy_raised tells the card thread it happened.
inline std::atomic<std::uint32_t> busy_armed;
inline std::atomic<std::uint32_t> busy_raised;

}  // namespace vqu::card
