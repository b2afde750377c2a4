// Reads arbitrary bytes as a bootloader file. Any failure must be a DriverError; an accepted
// bootloader is whole kibibytes, at most 4096 bytes, and begins with the counted segment's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vqu/driver/loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const vqu::Bytes image = vqu::driver::bootloader_image(std::span(data, size));
        if (image.empty() || image.size() % 1024 != 0 || image.size() > 4096) std::abort();
    } catch (const vqu::driver::DriverError&) {
    }
    return 0;
}
