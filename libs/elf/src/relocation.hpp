// The tile relocation engine: patches one relocation of the tile's own types (r_type 0 to 17)
// into a whole linked image, plus the alignment rounding that placement uses. Private to the
// library; the linker is its only user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vqu::elf {

// Rounds `value` up to a multiple of `alignment`, a power of two; throws ElfError (Link).
std::size_t align(std::size_t value, std::size_t alignment);

// The little-endian word at `offset`; throws ElfError (Link) unless all four bytes are inside.
std::uint32_t read_u32(std::span<const std::uint8_t> image, std::size_t offset);

// Copies `bytes` to `offset`; throws ElfError (Link), leaving the image as it was, unless the
// whole range is inside.
void write(std::span<std::uint8_t> image, std::size_t offset, std::span<const std::uint8_t> bytes);

// Patches relocation `type` with resolved `value` at `offset` of an image whose byte 0 is tile
// address `image_base`. Every check runs before the one store, so a failing call leaves the image
// unchanged; throws ElfError (Link).
void apply_relocation(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t type, std::uint64_t value,
                      std::uint32_t image_base);

}  // namespace vqu::elf
