// Reads arbitrary bytes as a device configuration image and checks every record's register offset
// as the replay would. Any failure must be a DriverError; accepted records are whole and inside
// the image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vqu/driver/configuration.hpp"
#include "vqu/driver/device.hpp"
#include "vqu/support/endian.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vqu::driver;
    try {
        const std::span<const std::uint8_t> image(data, size);
        const std::uint32_t count = configuration_count(image);
        const std::span<const std::uint8_t> records = configuration_records(image, count);
        if (records.size() != 8 * std::size_t{count} || records.data() + records.size() != data + size) std::abort();
        for (std::size_t at = 0; at < records.size(); at += 8) Device::check_offset(vqu::load_le32(records.data() + at));
    } catch (const DriverError&) {
    }
    return 0;
}
