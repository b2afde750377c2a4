// The host's own opens and signal-mask changes, kept from the start of the process in a small ring
// so that a card opened with the host-events directive can put them in its record before its own
// open: whether the program read its inputs before it blocked signals, and blocked them before it
// opened the device. Called from the interposed entry points, so no lock, no allocation and no
// function-local static. Never instrumented by the sanitizers.
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "model.hpp"
#include "record.hpp"

namespace vqu::card {
namespace {

constexpr std::size_t kSlots = 64;
constexpr std::size_t kPathBytes = 256;

enum class Kind : int { open, mask };

struct Event {
    std::atomic<std::uint64_t> sequence;  // index + 1 once written, 0 while being written
    std::int64_t time_us;
    Kind kind;
    int value;            // open flags, or how
    std::uint64_t mask;   // the first 64 signals of the set
    char path[kPathBytes];
};

Event events[kSlots];
std::atomic<std::uint64_t> next_event;
std::atomic<std::uint64_t> reported_until;

Event* begin_event(std::uint64_t& index) {
    index = next_event.fetch_add(1, std::memory_order_acq_rel);
    Event* event = &events[index % kSlots];
    event->sequence.store(0, std::memory_order_release);
    event->time_us = now_us();
    return event;
}

}  // namespace

void note_host_open(const char* path, int flags) {
    std::uint64_t index = 0;
    Event* event = begin_event(index);
    event->kind = Kind::open;
    event->value = flags;
    event->mask = 0;
    std::size_t length = path == nullptr ? 0 : strnlen(path, kPathBytes - 1);
    if (length > 0) memcpy(event->path, path, length);
    event->path[length] = '\0';
    event->sequence.store(index + 1, std::memory_order_release);
}

void note_host_mask(int how, const sigset_t* set) {
    std::uint64_t index = 0;
    Event* event = begin_event(index);
    event->kind = Kind::mask;
    event->value = how;
    std::uint64_t mask = 0;
    for (int signal = 1; signal <= 64; ++signal) {
        if (sigismember(set, signal) == 1) mask |= std::uint64_t{1} << (signal - 1);
    }
    event->mask = mask;
    event->path[0] = '\0';
    event->sequence.store(index + 1, std::memory_order_release);
}

void record_host_events() {
    const std::uint64_t end = next_event.load(std::memory_order_acquire);
    std::uint64_t from = reported_until.exchange(end);
    if (end - from > kSlots) from = end - kSlots;
    for (std::uint64_t index = from; index < end; ++index) {
        const Event& event = events[index % kSlots];
        if (event.sequence.load(std::memory_order_acquire) != index + 1) continue;
        char line[kPathBytes + 64];
        fmt::format_to_n_result<char*> result{};
        if (event.kind == Kind::open) {
            result = fmt::format_to_n(line, sizeof line, "host-open path={} flags={:#x}", event.path, event.value);
        } else {
            const char* how = event.value == SIG_BLOCK ? "block" : event.value == SIG_UNBLOCK ? "unblock" : "setmask";
            result = fmt::format_to_n(line, sizeof line, "host-sigmask how={} set={:#x}", how, event.mask);
        }
        record_line_at(event.time_us, std::string_view(line, std::min(result.size, sizeof line)));
    }
}

}  // namespace vqu::card
