/*
 * Prepares outside text for display: it checks UTF-8, replaces ill-formed bytes, escapes control
 * characters and formats bytes as hex. sequence_at() classifies the UTF-8 sequence at the start of
 * a view, and first_utf8_fault() and display_lossy() walk a text sequence by sequence with it.
 * printable() runs display_lossy() first, then quotes the result through append_quoted() only when
 * has_control() finds a C0 control, DEL or a UTF-8 C1 control.
 */
#include "vqu/support/text.hpp"

#include <fmt/format.h>

namespace vqu {

namespace {

// The UTF-8 sequence at the start of `s`.
struct Sequence {
    std::size_t length;  // of the well-formed sequence, else of its maximal ill-formed prefix (at least 1)
    bool well_formed;
    bool truncated;  // ill-formed only because `s` ends inside it
};

Sequence sequence_at(std::string_view s) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {1, true, false};
    std::size_t need;
    // This is the allowed range for the next continuation byte. Only the first continuation byte
    // can be narrowed, which rules out overlong forms after E0 and F0, surrogates after ED and
    // code points above U+10FFFF after F4.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // Bytes 0x80 to 0xC1 and bytes from 0xF5 up never start a sequence.
        return {1, false, false};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= s.size()) return {i, false, true};
        const unsigned char b = byte(i);
        // The ill-formed prefix ends before the bad byte, which is read again as a new start:
        // "\xE2\x82x" gives length 2, then x stands alone.
        if (b < low || b > high) return {i, false, false};
        low = 0x80;
        high = 0xBF;
    }
    return {need + 1, true, false};
}

}  // namespace

std::optional<Utf8Fault> first_utf8_fault(std::string_view text) noexcept {
    for (std::size_t at = 0; at < text.size();) {
        const Sequence sequence = sequence_at(text.substr(at));
        // A truncated sequence gives no length, since more input could complete it.
        if (!sequence.well_formed)
            return Utf8Fault{at, sequence.truncated ? std::nullopt : std::optional<std::size_t>(sequence.length)};
        at += sequence.length;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view text) noexcept { return !first_utf8_fault(text); }

std::string display_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Sequence sequence = sequence_at(text);
        if (sequence.well_formed)
            out.append(text.substr(0, sequence.length));
        else
            out.append("\xEF\xBF\xBD");
        // Each maximal ill-formed prefix becomes one replacement sequence: "\xC0\x80" gives two,
        // since C0 never leads, and a truncated "\xE2\x82" gives one.
        text.remove_prefix(sequence.length);
    }
    return out;
}

namespace {

// The code point of the C1 control that starts `text`, as UTF-8 writes it (0xC2, then 0x80 to 0x9F).
std::optional<unsigned char> c1_control_at(std::string_view text) noexcept {
    if (text.size() < 2 || static_cast<unsigned char>(text[0]) != 0xC2) return std::nullopt;
    const auto second = static_cast<unsigned char>(text[1]);
    if (second < 0x80 || second > 0x9F) return std::nullopt;
    return second;
}

bool is_c0_or_del(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text, NulEscape nul) {
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0':
                if (nul == NulEscape::Short) {
                    out += "\\0";
                    continue;
                }
                break;
            default: break;
        }
        if (is_c0_or_del(c)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else if (const auto c1 = c1_control_at(text.substr(i))) {
            out += fmt::format("\\u{{{:x}}}", *c1);
            // Also consumes the continuation byte, which the escape has already written.
            ++i;
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

bool has_control(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (is_c0_or_del(text[i]) || c1_control_at(text.substr(i))) return true;
    return false;
}

std::string printable(std::string_view text) {
    std::string shown = display_lossy(text);
    // Testing the lossy text means a lone C1 byte outside UTF-8 has already been replaced and
    // never counts as a control.
    if (!has_control(shown)) return shown;
    std::string quoted;
    quoted.reserve(shown.size() + 8);
    append_quoted(quoted, shown, NulEscape::Braced);
    return quoted;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    return out;
}

std::string hex_address(std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    char buffer[18];
    char* end = buffer + sizeof buffer;
    char* p = end;
    do {
        *--p = digits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    *--p = 'x';
    *--p = '0';
    // Digits fill from the end: eighteen bytes hold sixteen digits plus 0x, and the do loop still
    // writes 0 as 0x0.
    return std::string(p, end);
}

}  // namespace vqu
