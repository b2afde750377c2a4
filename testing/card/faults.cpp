// Parsing of VQU_CARD_FAULTS. Numbers are decimal or 0x-hexadecimal, as test authors write request
// numbers and register values; anything else is refused so that a misspelt fault never passes
// silently as a clean card.
#include "faults.hpp"

#include <charconv>

namespace vqu::card {
namespace {

// Accepts decimal, or hexadecimal after a 0x or 0X prefix. A bare "0x" keeps its prefix, so only
// the 0 is parsed and the stray x fails the end check. A minus sign, trailing text or a value past
// 64 bits gives nothing.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The empty test catches the empty input; the end test rejects partial parses such as "12ms".
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    const auto value = parse_number(text);
    // Values such as 0x100000000 fit the 64-bit parse but are refused here rather than truncated.
    if (!value || *value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// "A:B" into two unsigned 32-bit numbers.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_pair(std::string_view text) {
    // Splits at the first colon only, so "1:2:3" fails because "2:3" is not a number.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto first = parse_u32(text.substr(0, colon));
    const auto second = parse_u32(text.substr(colon + 1));
    if (!first || !second) return std::nullopt;
    return std::pair{*first, *second};
}

// The name runs up to the first '='. A flag given a value, such as "trace=1", and a valued
// directive given without one, both fall through to the final refusal.
bool apply(std::string_view directive, Faults& faults) {
    const auto equals = directive.find('=');
    const auto name = directive.substr(0, equals);
    const auto value = equals == std::string_view::npos ? std::string_view{} : directive.substr(equals + 1);
    const bool has_value = equals != std::string_view::npos;
    if (name == "stuck-autoloader" && !has_value) {
        faults.stuck_autoloader = true;
    } else if (name == "trace" && !has_value) {
        faults.trace = true;
    } else if (name == "trace-writes" && !has_value) {
        faults.trace_writes = true;
    } else if (name == "unchecked" && !has_value) {
        faults.unchecked = true;
    } else if (name == "host-events" && !has_value) {
        faults.host_events = true;
    } else if (name == "late" && has_value) {
        const auto colon = value.find(':');
        if (colon == std::string_view::npos) return false;
        const auto handover = parse_number(value.substr(0, colon));
        const auto ms = parse_u32(value.substr(colon + 1));
        if (!handover || !ms) return false;
        // Each late directive appends, so several handovers can be delayed. The handover number
        // may exceed 32 bits.
        faults.late.emplace_back(*handover, *ms);
    } else if (name == "busy-before-execute" && has_value) {
        const auto colon = value.find(':');
        // Without a colon, substr takes the whole value and busy_ms stays unset, which means the
        // mark is held for ever.
        const auto mark = parse_u32(value.substr(0, colon));
        if (!mark || *mark == 0 || *mark > 0xFFFF) return false;
        faults.busy_value = mark;
        if (colon != std::string_view::npos) {
            faults.busy_ms = parse_u32(value.substr(colon + 1));
            return faults.busy_ms.has_value();
        }
    } else if (name == "ack-high" && has_value) {
        faults.ack_high = parse_u32(value);
        // The value is stored before the range check. A result over 0xffff still fails the whole
        // parse.
        return faults.ack_high.has_value() && *faults.ack_high <= 0xFFFF;
    } else if (name == "refuse" && has_value) {
        const auto pair = parse_pair(value);
        // The errno must lie in 1..4095; 0 or 4096 is refused.
        if (!pair || pair->second == 0 || pair->second > 4095) return false;
        faults.refuse.emplace_back(pair->first, static_cast<int>(pair->second));
    } else if (name == "reset-answer" && has_value) {
        faults.reset_answer = parse_u32(value);
        return faults.reset_answer.has_value();
    } else if (name == "mark-stuck-after" && has_value) {
        faults.mark_stuck_after = parse_number(value);
        return faults.mark_stuck_after.has_value();
    } else if (name == "preset" && has_value) {
        const auto pair = parse_pair(value);
        // The offset must be word-aligned. 0x7fffc is the last word inside the 0x80000-byte
        // window.
        if (!pair || pair->first % 4 != 0 || pair->first > 0x7FFFC) return false;
        faults.presets.push_back(*pair);
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::optional<Faults> parse_faults(std::string_view text, std::string& error) {
    Faults faults;
    // Empty directives, as in "trace,,unchecked" or a trailing comma, are skipped. An empty list
    // yields default Faults. The first bad directive stops the parse and is reported in error.
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto directive = text.substr(0, comma);
        if (!directive.empty() && !apply(directive, faults)) {
            error = std::string(directive);
            return std::nullopt;
        }
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    return faults;
}

}  // namespace vqu::card
