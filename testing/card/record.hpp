// The card's record file. Each line goes out in one write() to a descriptor opened O_APPEND, so
// lines from the calling thread, the card thread and the trace's signal handler never interleave
// and need no lock. Every line begins with the monotonic clock's time in microseconds (the clock of
// std::chrono::steady_clock, so a test can set its own readings beside the card's).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vqu::card {

inline std::atomic<int> record_fd{-1};

// The monotonic clock in microseconds. Async-signal-safe.
std::int64_t now_us();

// Writes one line of the record, time-stamped now, if there is a record. Async-signal-safe, and
// allocates nothing: a longer text is cut at the line buffer's end.
void record_line(std::string_view text);
void record_line_at(std::int64_t time_us, std::string_view text);

// Formats a line into a buffer on the stack and records it: the card thread must not allocate,
// since it runs beside a host that may have used up its address space.
template <typename... Args>
void record(fmt::format_string<Args...> format, Args&&... args) {
    char line[1024];
    const auto result = fmt::format_to_n(line, sizeof line, format, std::forward<Args>(args)...);
    record_line(std::string_view(line, std::min(result.size, sizeof line)));
}

}  // namespace vqu::card
