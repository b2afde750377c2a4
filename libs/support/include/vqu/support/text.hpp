// Text helpers shared by every layer: strict UTF-8, lossy path display, lowercase hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vqu {

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// Where a text stops being well-formed UTF-8.
struct Utf8Fault {
    std::size_t valid_up_to = 0;           // bytes before the first ill-formed sequence
    std::optional<std::size_t> error_len;  // its maximal ill-formed prefix; none when the text ends inside it
};

// The first fault of `text`, or none when it is well-formed.
std::optional<Utf8Fault> first_utf8_fault(std::string_view text) noexcept;

// `text` with every maximal ill-formed subsequence replaced by U+FFFD, as paths are shown to users.
std::string display_lossy(std::string_view text);

// How a quoted text shows the NUL byte: "\0" in debug forms, "\u{0}" in log lines, where it reads
// like every other control character.
enum class NulEscape { Short, Braced };

// Appends `text` to `out` in double quotes, readable on one line and unambiguous: quotes and
// backslashes escaped, "\n", "\r" and "\t", the other C0 controls, DEL and the C1 controls
// (U+0080 to U+009F) as "\u{1b}", and the NUL byte as `nul` says. Every other byte is kept as it is.
void append_quoted(std::string& out, std::string_view text, NulEscape nul);

// True when `text` holds a character that a terminal acts on: a C0 control, DEL, or a C1 control
// written as UTF-8.
bool has_control(std::string_view text) noexcept;

// A name or path from outside as a line of output shows it, so that every line printed is one the
// program wrote: bytes that are not UTF-8 replaced by U+FFFD and, when a control character is left,
// the whole text quoted as append_quoted does. Text without one is shown exactly as it is.
std::string printable(std::string_view text);

// Lowercase hexadecimal digits of `bytes`, two per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// "0x" followed by lowercase hexadecimal digits without leading zeros ("0x0" for zero).
std::string hex_address(std::uint64_t value);

}  // namespace vqu
