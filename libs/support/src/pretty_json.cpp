/*
 * Appends indented JSON to one string, in the layout of the JSON library's dump(2). A stack holds
 * one flag per open array or object, set once it has an element. next() reads that flag to place
 * commas, newlines and two spaces per depth. A key sets after_key_ so that its value stays on the
 * key's line. The JSON library escapes each string and checks its UTF-8.
 */
#include "vqu/support/pretty_json.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "vqu/support/json_error.hpp"

namespace vqu {

void PrettyJson::next() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (filled_.empty()) return;
    if (filled_.back()) out_.push_back(',');
    filled_.back() = true;
    out_.push_back('\n');
    out_.append(2 * filled_.size(), ' ');
}

void PrettyJson::open(char bracket) {
    next();
    out_.push_back(bracket);
    filled_.push_back(false);
}

// An empty container closes right after its bracket, as [] or {}; otherwise the closing bracket
// goes on a line of its own at the outer depth.
void PrettyJson::close(char bracket) {
    const bool filled = filled_.back();
    filled_.pop_back();
    if (filled) {
        out_.push_back('\n');
        out_.append(2 * filled_.size(), ' ');
    }
    out_.push_back(bracket);
}

PrettyJson& PrettyJson::key(std::string_view name) {
    next();
    escaped(name);
    out_ += ": ";
    after_key_ = true;
    return *this;
}

void PrettyJson::value(std::uint64_t number) {
    next();
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out_.append(digits, end);
}

void PrettyJson::value(std::string_view text) {
    next();
    escaped(text);
}

void PrettyJson::texts(const std::vector<std::string>& list) {
    begin_array();
    for (const std::string& text : list) value(text);
    end_array();
}

void PrettyJson::escaped(std::string_view text) {
    // A lone string value: destroying it frees its text and allocates nothing.
    try {
        out_ += nlohmann::ordered_json(std::string(text)).dump();
    } catch (const nlohmann::json::exception& error) {
        throw JsonError(error.what());
    }
}

}  // namespace vqu
