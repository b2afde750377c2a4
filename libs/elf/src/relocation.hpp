// The tile relocation engine: patches one relocation of the tile's own types (r_type 0 to 17)
// into a whole linked image, plus the alignment rounding that placement uses. Private to the
// library; the linker is its only user.
//
// The types come in four shapes: a whole 16-bit field holding a scaled value (2, 6, 14, 15, 16), a
// low bit field merged into an existing instruction word (3 and 17 unscaled, 7 and 8 as word
// addresses), the split 16-bit field of type 9, and plain data words (1, 4, 5). A field is
// replaced, never added to: a REL relocation's old bytes carry no addend on this target.
//
// The patching is defined here, and always inlined, because the linker runs it once per relocation
// in its innermost loop; the failures are built out of line.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vqu/support/endian.hpp"

namespace vqu::elf {

// Rounds `value` up to a multiple of `alignment`, a power of two; throws ElfError (Link).
std::size_t align(std::size_t value, std::size_t alignment);

namespace relocation_failure {

// ElfError (Link) "unrepresentable relocation type <type> value 0x<shown>".
[[noreturn]] void unrepresentable(std::uint32_t type, std::uint64_t shown);
// ElfError (Link) "relocation outside section".
[[noreturn]] void outside();
// ElfError (Link) "unknown Brontar relocation <type>".
[[noreturn]] void unknown(std::uint32_t type);

}  // namespace relocation_failure

// The little-endian word at `offset`; throws ElfError (Link) unless all four bytes are inside.
inline std::uint32_t read_u32(std::span<const std::uint8_t> image, std::size_t offset) {
    std::size_t end = 0;
    if (__builtin_add_overflow(offset, std::size_t{4}, &end) || end > image.size()) relocation_failure::outside();
    return load_le32(image.data() + offset);
}

// Copies `bytes` to `offset`; throws ElfError (Link), leaving the image as it was, unless the
// whole range is inside.
inline void write(std::span<std::uint8_t> image, std::size_t offset, std::span<const std::uint8_t> bytes) {
    std::size_t end = 0;
    if (__builtin_add_overflow(offset, bytes.size(), &end) || end > image.size()) relocation_failure::outside();
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

namespace relocation_detail {

inline void store16(std::span<std::uint8_t> image, std::size_t offset, std::uint64_t v) {
    std::array<std::uint8_t, 2> bytes;
    store_le16(bytes.data(), static_cast<std::uint16_t>(v));
    write(image, offset, bytes);
}

inline void store32(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t v) {
    std::array<std::uint8_t, 4> bytes;
    store_le32(bytes.data(), v);
    write(image, offset, bytes);
}

inline void store64(std::span<std::uint8_t> image, std::size_t offset, std::uint64_t v) {
    std::array<std::uint8_t, 8> bytes;
    store_le64(bytes.data(), v);
    write(image, offset, bytes);
}

// Types 2, 6, 14, 15, 16: `d` must be a multiple of 2^shift and fit 16 bits once scaled.
inline void scaled16(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t type, std::uint64_t d,
                     int shift) {
    if (d & ((std::uint64_t{1} << shift) - 1)) relocation_failure::unrepresentable(type, d);
    d >>= shift;
    if (d > 0xFFFF) relocation_failure::unrepresentable(type, d);
    store16(image, offset, d);
}

// Merges `field` into the low `bits` bits of the word at `offset`, keeping the word's other bits.
inline void merge_low(std::span<std::uint8_t> image, std::size_t offset, std::uint64_t field, int bits) {
    const std::uint32_t mask = (std::uint32_t{1} << bits) - 1;
    const std::uint32_t word = read_u32(image, offset);
    store32(image, offset, (word & ~mask) | static_cast<std::uint32_t>(field));
}

}  // namespace relocation_detail

// Patches relocation `type` with resolved `value` at `offset` of an image whose byte 0 is tile
// address `image_base`. Every check runs before the one store, so a failing call leaves the image
// unchanged; throws ElfError (Link).
[[gnu::always_inline]] inline void apply_relocation(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t type,
                             std::uint64_t value, std::uint32_t image_base) {
    using namespace relocation_detail;
    using relocation_failure::unrepresentable;
    const std::uint64_t v = value;
    const std::uint64_t b = image_base;
    switch (type) {
    case 0:
        return;
    case 1:
        // The byte checks its own location, and reports it as an unrepresentable value.
        if (v > 0xFF || offset >= image.size()) unrepresentable(type, v);
        image[offset] = static_cast<std::uint8_t>(v);
        return;
    case 2:
        return scaled16(image, offset, type, v, 0);
    case 3:
    case 17: {
        const int bits = type == 3 ? 20 : 21;
        if (v >= (std::uint64_t{1} << bits)) unrepresentable(type, v);
        return merge_low(image, offset, v, bits);
    }
    case 4:
        if (v > 0xFFFFFFFF) unrepresentable(type, v);
        return store32(image, offset, static_cast<std::uint32_t>(v));
    case 5:
        return store64(image, offset, v);
    case 6:
        if (v < b) unrepresentable(type, v);
        return scaled16(image, offset, type, v - b, 2);
    case 7:
    case 8: {
        const int bits = type == 7 ? 18 : 19;
        if (v % 4 != 0) unrepresentable(type, v);
        const std::uint64_t d = v / 4;
        if (d >= (std::uint64_t{1} << bits)) unrepresentable(type, d);
        return merge_low(image, offset, d, bits);
    }
    case 9: {
        // Unlike type 6, the alignment is that of the absolute address, tested before the base
        // is subtracted.
        if (v % 4 != 0) unrepresentable(type, v);
        if (v < b) unrepresentable(type, v);
        const std::uint64_t d = (v - b) / 4;
        if (d > 0xFFFF) unrepresentable(type, d);
        const std::uint32_t word = read_u32(image, offset);
        const std::uint32_t field = static_cast<std::uint32_t>((d & 0xFFF) | ((d >> 12) & 0xF) << 16);
        return store32(image, offset, (word & ~std::uint32_t{0x000F0FFF}) | field);
    }
    case 14:
        return scaled16(image, offset, type, v, 3);
    case 15:
        return scaled16(image, offset, type, v, 4);
    case 16:
        return scaled16(image, offset, type, v, 5);
    default:
        relocation_failure::unknown(type);
    }
}

}  // namespace vqu::elf
