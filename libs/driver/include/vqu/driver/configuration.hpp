// The device configuration image: the magic "VQUCFG1" and a zero byte, a record count, then that
// many records of a register offset and a value, all little-endian 32-bit, nothing after them.
#pragma once

#include <cstdint>
#include <span>

#include "vqu/support/file.hpp"

namespace vqu::driver {

// The largest configuration image read: 16 MiB, or 2,097,150 records. Its count field would allow
// 12 + 8 * (2^32 - 1) bytes, 32 GiB, but the configuration window has 131,072 registers, and this
// writes each of them sixteen times over.
inline constexpr InputLimit kConfigurationLimit{std::size_t{16} << 20, "a configuration image"};

// The record count the image declares; throws DriverError Invalid "bad configuration image" for
// an image shorter than its header or without the magic.
std::uint32_t configuration_count(std::span<const std::uint8_t> image);

// The records of an image that declares `count` of them, 8 bytes each; throws DriverError Invalid
// "bad configuration image size" unless the image is exactly that long.
std::span<const std::uint8_t> configuration_records(std::span<const std::uint8_t> image, std::uint32_t count);

}  // namespace vqu::driver
