// Exchange-block arithmetic and the pinned host buffer; the guard's register traffic is tested
// on the card stand-in (device_test.cpp).
#include "vqu/driver/host_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vqu::driver {
namespace {

TEST(Xb, AddressesOfBothBanks) {
    // The first bank starts at 0x5404 and the second at 0x1B804, each stepping 0x400 per block.
    EXPECT_EQ(xb::address(0), 0x5404u);
    EXPECT_EQ(xb::address(1), 0x5804u);
    EXPECT_EQ(xb::address(7), 0x5404u + 7 * 0x400);
    EXPECT_EQ(xb::address(8), 0x1B804u);
    EXPECT_EQ(xb::address(15), 0x1B804u + 7 * 0x400);
}

TEST(Xb, ControlRepeatsTheLowSixBitsInFourFields) {
    // The value is 2 | v << 3 | v << 9 | v << 15 | v << 21 with v the low six bits, so control(1)
    // = 2 + 0x8 + 0x200 + 0x8000 + 0x200000 = 0x20820A.
    EXPECT_EQ(xb::control(0), 0x2u);
    EXPECT_EQ(xb::control(1), 0x20820Au);
    EXPECT_EQ(xb::control(63), 0x7FFFFFAu);
    EXPECT_EQ(xb::control(64), xb::control(0));
    // The low six bits of 0xFFFFFFC1 are 1.
    EXPECT_EQ(xb::control(0xFFFFFFC1), xb::control(1));
    EXPECT_EQ(xb::control(5), 2u | 5u << 3 | 5u << 9 | 5u << 15 | 5u << 21);
}

TEST(MappedBuffer, ZeroSizeIsRefused) {
    try {
        // A zero size fails as an Io error with EINVAL.
        MappedBuffer buffer(0);
        FAIL() << "mapped an empty buffer";
    } catch (const DriverError& e) {
        EXPECT_EQ(e.kind(), DriverError::Kind::Io);
        EXPECT_STREQ(e.what(), "allocate pinned host buffer: Invalid argument (os error 22)");
    }
}

TEST(MappedBuffer, NewBufferIsZeroAndWritable) {
    // The size is not a whole number of pages, yet bytes_mut spans exactly the requested 12293
    // bytes.
    MappedBuffer buffer(3 * 4096 + 5);
    const std::span<std::uint8_t> bytes = buffer.bytes_mut();
    ASSERT_EQ(bytes.size(), 3u * 4096 + 5);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
    bytes.back() = 7;
    // data() and bytes_mut() view the same memory.
    EXPECT_EQ(buffer.data()[bytes.size() - 1], 7);
}

}  // namespace
}  // namespace vqu::driver
