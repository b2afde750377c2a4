// Collects the JSON log lines logged while it lives; afterwards nothing is logged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vqu/log/log.hpp"

namespace vqu::compiler {

class LogCapture {
public:
    LogCapture() {
        log::SubscriberOptions options;
        options.format = log::Format::Json;
        options.color = false;
        options.filter = *log::Filter::parse("trace");
        options.sink = [this](std::string_view line) { lines_.push_back(nlohmann::json::parse(line)); };
        log::install(std::move(options));
    }
    ~LogCapture() {
        log::SubscriberOptions options;
        options.sink = [](std::string_view) {};
        options.filter = *log::Filter::parse("off");
        log::install(std::move(options));
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Level and fields (with "message") of every event, in order.
    const std::vector<nlohmann::json>& lines() const { return lines_; }

    // The fields of each event with this message.
    std::vector<nlohmann::json> events(std::string_view message) const {
        std::vector<nlohmann::json> out;
        for (const auto& line : lines_) {
            if (line["fields"]["message"] == message) out.push_back(line);
        }
        return out;
    }

private:
    std::vector<nlohmann::json> lines_;
};

}  // namespace vqu::compiler
