// Little-endian stores and loads of fixed-width numbers.
#pragma once

#include <cstdint>

namespace vqu::package {

// Byte i takes bits 8i to 8i+7: 0x11223344 is stored as 44 33 22 11 on any host.
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void store_le64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The inverse of store_le32; reads exactly four bytes at p.
inline std::uint32_t load_le32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    return v;
}

}  // namespace vqu::package
