// Text helpers shared by every layer: strict UTF-8, lossy path display, lowercase hex.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vqu {

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// `text` with every maximal ill-formed subsequence replaced by U+FFFD, as paths are shown to users.
std::string display_lossy(std::string_view text);

// Lowercase hexadecimal digits of `bytes`, two per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// "0x" followed by lowercase hexadecimal digits without leading zeros ("0x0" for zero).
std::string hex_address(std::uint64_t value);

}  // namespace vqu
