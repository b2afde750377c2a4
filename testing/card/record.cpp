// Line writing for the record; see record.hpp. Kept free of allocation so the trace's signal
// handler and the card thread can use it.
#include "record.hpp"

#include <time.h>
#include <unistd.h>

#include <cstring>

namespace vqu::card {

std::int64_t now_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

void record_line(std::string_view text) { record_line_at(now_us(), text); }

void record_line_at(std::int64_t time_us, std::string_view text) {
    const int fd = record_fd.load(std::memory_order_acquire);
    if (fd < 0) return;
    char buffer[1200];
    char digits[24];
    std::size_t count = 0;
    auto value = static_cast<std::uint64_t>(time_us < 0 ? 0 : time_us);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    std::size_t at = 0;
    while (count > 0) buffer[at++] = digits[--count];
    buffer[at++] = ' ';
    const std::size_t length = std::min(text.size(), sizeof buffer - at - 1);
    std::memcpy(buffer + at, text.data(), length);
    at += length;
    buffer[at++] = '\n';
    [[maybe_unused]] const auto written = ::write(fd, buffer, at);
}

}  // namespace vqu::card
