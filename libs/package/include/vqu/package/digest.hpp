// SHA-256 digests as the package uses them: 32 bytes, shown as 64 lowercase hexadecimal digits.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vqu::package {

using Digest = std::array<std::uint8_t, 32>;

// Two characters per byte in byte order, high half first, from "0123456789abcdef".
std::string hex_digest(const Digest& digest);

}  // namespace vqu::package
