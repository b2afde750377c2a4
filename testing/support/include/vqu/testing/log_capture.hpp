// Log lines written while a test runs, for comparison as a user would read them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vqu/log/log.hpp"

namespace vqu::testing {

// Installs a subscriber for its lifetime: no colour, a clock fixed at the epoch, the given filter
// and form. Afterwards nothing is logged. Text lines are kept from the level on, without the time
// stamp and the level's padding ("DEBUG encoded package blob blob=0 ..."); JSON lines are kept
// whole, their time stamp being the fixed one. Line ends are removed.
class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "trace", log::Format format = log::Format::Text);
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture();

    const std::vector<std::string>& lines() const { return lines_; }

private:
    std::vector<std::string> lines_;
};

}  // namespace vqu::testing
