// Where things live in a tile's local memory, the target these addresses belong to, and how many
// tiles an application of it may use. Every library, the front end, the tests and the benches take
// these from here, so the map changes in one place. What the host sees of the card (registers,
// the loading protocol) is the driver's, in vqu/driver/card.hpp.
#pragma once

#include <cstdint>
#include <string_view>

namespace vqu::memory_map {

// The target name written into packages and passed to the SDK's kernel compiler.
inline constexpr std::string_view kTarget = "vqu21";

// The tile memory window a package may fill: the secondary bootloader is loaded at its base, and
// every segment of a tile image lies inside it.
inline constexpr std::uint32_t kTileMemoryBase = 0x4C000;
inline constexpr std::uint32_t kTileMemorySize = 0x9C000;
inline constexpr std::uint32_t kTileMemoryEnd = kTileMemoryBase + kTileMemorySize;  // 0xE8000

// Application tile images begin just past the bootloader's words: the secondary-loader address,
// which is also the default link base of a runtime tile.
inline constexpr std::uint32_t kApplicationBase = 0x4C014;

// The most tiles an application may use: the card's loader takes at most this many, and the
// package reader bounds the bytes one package may make it decode by as many tile memory windows.
inline constexpr std::uint32_t kMaxTiles = 2048;

// The region the encoder compiler plans tensors into, clear of code below and stack above.
inline constexpr std::uint32_t kDataBase = 0x52000;
inline constexpr std::uint32_t kDataLimit = 0xE0000;

static_assert(kTileMemoryEnd == 0xE8000);
static_assert(kTileMemoryBase < kApplicationBase && kApplicationBase < kDataBase && kDataLimit <= kTileMemoryEnd);

}  // namespace vqu::memory_map
