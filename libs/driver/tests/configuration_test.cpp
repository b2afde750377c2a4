// The configuration image's header and length rules; replaying it onto a card is tested on the
// card stand-in.
#include "vqu/driver/configuration.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vqu/driver/device.hpp"
#include "vqu/support/endian.hpp"
#include "vqu/support/file.hpp"

namespace vqu::driver {
namespace {

// A 12-byte header (8-byte magic, little-endian count at offset 8) followed by records_bytes of
// 0xAB filler.
Bytes image(std::uint32_t count, std::size_t records_bytes) {
    Bytes bytes(12 + records_bytes, 0xAB);
    const char magic[8] = {'V', 'Q', 'U', 'C', 'F', 'G', '1', 0};
    std::copy(magic, magic + 8, bytes.begin());
    store_le32(bytes.data() + 8, count);
    return bytes;
}

// Returns "" when both the count and the records are accepted, otherwise the message, and expects
// every refusal to be of kind Invalid.
std::string failure(const Bytes& bytes) {
    try {
        const std::uint32_t count = configuration_count(bytes);
        configuration_records(bytes, count);
        return "";
    } catch (const DriverError& e) {
        EXPECT_EQ(e.kind(), DriverError::Kind::Invalid);
        return e.what();
    }
}

TEST(ConfigurationImage, HeaderAndLength) {
    EXPECT_EQ(failure(image(0, 0)), "");
    // Two records of 8 bytes make 16 record bytes.
    EXPECT_EQ(failure(image(2, 16)), "");
    EXPECT_EQ(configuration_records(image(2, 16), 2).size(), 16u);

    // 11 bytes cannot hold the 12-byte header.
    Bytes short_image = image(0, 0);
    short_image.pop_back();
    EXPECT_EQ(failure(short_image), "invalid device data: bad configuration image");
    Bytes no_nul = image(0, 0);
    // The eighth magic byte must be NUL.
    no_nul[7] = '2';
    EXPECT_EQ(failure(no_nul), "invalid device data: bad configuration image");
    Bytes lowercase = image(0, 0);
    // The magic is compared case-sensitively.
    lowercase[0] = 'v';
    EXPECT_EQ(failure(lowercase), "invalid device data: bad configuration image");

    // The length must be exactly 12 + 8 × count: 28 for two records, so 27 and 29 are refused.
    EXPECT_EQ(failure(image(2, 15)), "invalid device data: bad configuration image size");
    EXPECT_EQ(failure(image(2, 17)), "invalid device data: bad configuration image size");
    EXPECT_EQ(failure(image(0, 8)), "invalid device data: bad configuration image size");
    // A count whose length would wrap in 32 bits (12 + 8 × 0x20000000 = 12 mod 2^32).
    EXPECT_EQ(failure(image(0x20000000, 0)), "invalid device data: bad configuration image size");
    // 12 + 8 × 0xFFFFFFFF wraps to 4 in 32 bits, not the 28 bytes given, and is refused.
    EXPECT_EQ(failure(image(0xFFFFFFFF, 16)), "invalid device data: bad configuration image size");
}

TEST(ConfigurationOffset, WholeWordsInsideTheWindow) {
    // Accepted offsets are multiples of 4 below 0x80000. 0x7FFFC is the last whole word.
    for (std::uint32_t ok : {0u, 4u, 0x2000u, 0x7FFFCu}) EXPECT_NO_THROW(Device::check_offset(ok)) << ok;
    const struct {
        std::uint32_t offset;
        const char* text;
    } refused[] = {
        {0x2, "invalid device data: configuration offset 0x2"},
        {0x80000, "invalid device data: configuration offset 0x80000"},
        {0x7FFFD, "invalid device data: configuration offset 0x7fffd"},
        {0xFFFFFFFC, "invalid device data: configuration offset 0xfffffffc"},
    };
    // 0x2 and 0x7FFFD are misaligned. 0x80000 is the first word past the window, and 0xFFFFFFFC is
    // aligned but far outside it.
    for (const auto& r : refused) {
        try {
            Device::check_offset(r.offset);
            ADD_FAILURE() << r.offset;
        } catch (const DriverError& e) {
            EXPECT_EQ(e.kind(), DriverError::Kind::Invalid);
            EXPECT_STREQ(e.what(), r.text);
        }
    }
}

}  // namespace
}  // namespace vqu::driver
