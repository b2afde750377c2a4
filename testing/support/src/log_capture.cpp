/*
 * Sends the log subscriber's output into an in-memory list of lines for the object's life. On
 * destruction it installs a subscriber that filters everything off and discards what reaches it.
 */
#include "vqu/testing/log_capture.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace vqu::testing {

LogCapture::LogCapture(std::string_view filter, log::Format format) {
    const std::optional<log::Filter> parsed = log::Filter::parse(filter);
    if (!parsed) throw std::invalid_argument("log filter does not parse: " + std::string(filter));
    log::SubscriberOptions options;
    options.format = format;
    options.color = false;
    options.filter = *parsed;
    // A fixed epoch clock gives every line the same time stamp, so captured lines do not vary from
    // run to run.
    options.clock = [] { return std::chrono::system_clock::time_point(); };
    options.sink = [this, format](std::string_view line) {
        std::string text(line);
        // The sink may get a line end; dropping it keeps each entry one bare line.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (format == log::Format::Text) {
            // "<time stamp> <level, right-aligned in five> <message...>": keep from the level on.
            text.erase(0, text.find(' ') + 1);
            text.erase(0, text.find_first_not_of(' '));
        }
        lines_.push_back(std::move(text));
    };
    log::install(std::move(options));
}

LogCapture::~LogCapture() {
    log::SubscriberOptions quiet;
    quiet.filter = *log::Filter::parse("off");
    quiet.sink = [](std::string_view) {};
    log::install(std::move(quiet));
}

}  // namespace vqu::testing
