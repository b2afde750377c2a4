// Line writing for the record; see record.hpp. Kept free of allocation so the trace's signal
// handler can use it.
#include "record.hpp"

#include <unistd.h>

#include <cstring>
#include <string>

namespace vqu::card {

void record_line(std::string_view text) {
    const int fd = record_fd.load(std::memory_order_acquire);
    if (fd < 0) return;
    char buffer[512];
    if (text.size() < sizeof buffer) {
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\n';
        [[maybe_unused]] const auto written = ::write(fd, buffer, text.size() + 1);
        return;
    }
    std::string line(text);
    line += '\n';
    [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
}

}  // namespace vqu::card
