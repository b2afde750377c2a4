// The application loader: installs the secondary bootloader through the card's hardware
// autoloader, hands the tile images over in batches of 64 framed tiles through one pinned
// transport buffer with the HSP mark handshake, and ends with the execute and initial
// synchronisation handshakes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vqu/driver/device.hpp"
#include "vqu/package/application.hpp"
#include "vqu/support/file.hpp"

namespace vqu::driver {

// Where the bootloader segment sits, and the largest bootloader the descriptor area holds.
inline constexpr std::uint32_t kBootloaderAddress = 0x4C000;
inline constexpr std::size_t kMaxBootloaderBytes = 4096;
inline constexpr std::size_t kBootloaderUnit = 1024;

// The largest bootloader file read: 1 MiB. Only the one segment's 4,096 bytes are used; the rest
// of the file is headers, other segments, symbols and debugging information about them.
inline constexpr InputLimit kBootloaderFileLimit{std::size_t{1} << 20, "a bootloader file"};

// The secondary bootloader in a bootloader file: the file bytes of its one loadable segment at
// 0x4C000 with a nonzero memory size, zero-padded to a multiple of 1024. Throws DriverError: Elf
// for a file the object reader refuses, Invalid for a missing, second, oversized or empty segment.
Bytes bootloader_image(std::span<const std::uint8_t> file);

// One tile image as frames of 1024 bytes: a 16-byte header (frame index, physical tile, last-frame
// flag), 992 image bytes, 16 bytes of 0xFF. Throws DriverError Invalid for an empty image.
Bytes frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image);

class Loader {
public:
    // Keeps the bootloader of `bootloader_file` (bootloader_image) and borrows `device`, which
    // must outlive the loader.
    Loader(Device& device, std::span<const std::uint8_t> bootloader_file);

    // Validates `app` and loads it; `final_mark` 0 stands for the number of batches.
    void load(const package::Application& app, std::uint32_t final_mark);
    // Sends the bootloader word by word to the autoloader and starts it for `tile_count` tiles.
    void install_bootloader(std::size_t tile_count);

    std::span<const std::uint8_t> bootloader() const noexcept { return bootloader_; }

private:
    Device& device_;
    Bytes bootloader_;
};

}  // namespace vqu::driver
