// Reading a card record back in a test: each line's time stamp (monotonic microseconds, the clock of
// std::chrono::steady_clock) apart from its text.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace vqu::card {

struct RecordLine {
    std::int64_t us = 0;
    std::string text;
};

inline std::vector<RecordLine> read_record(const std::string& path) {
    std::vector<RecordLine> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const std::size_t space = line.find(' ');
        RecordLine entry;
        if (space != std::string::npos && space > 0 && line.find_first_not_of("0123456789") == space) {
            entry.us = std::stoll(line.substr(0, space));
            entry.text = line.substr(space + 1);
        } else {
            entry.text = line;  // not the card's: shown as it is, so a test sees it
        }
        lines.push_back(std::move(entry));
    }
    return lines;
}

inline std::vector<std::string> record_texts(const std::string& path) {
    std::vector<std::string> texts;
    for (RecordLine& line : read_record(path)) texts.push_back(std::move(line.text));
    return texts;
}

// The first line at or after `from` whose text begins with `prefix`, or nullptr.
inline const RecordLine* find_line(const std::vector<RecordLine>& lines, std::string_view prefix, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].text.starts_with(prefix)) return &lines[i];
    }
    return nullptr;
}

}  // namespace vqu::card
