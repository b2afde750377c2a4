// The card's record file. Each line goes out in one write() to a descriptor opened O_APPEND, so
// lines from the calling thread, the card thread and the trace's signal handler never interleave
// and need no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

namespace vqu::card {

inline std::atomic<int> record_fd{-1};

// Writes `text` and a newline as one line of the record, if there is one. Async-signal-safe when
// `text` fits the line buffer (trace lines always do).
void record_line(std::string_view text);

}  // namespace vqu::card
