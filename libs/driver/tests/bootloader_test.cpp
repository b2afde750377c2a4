// Reading the secondary bootloader out of a bootloader file (yaml2obj fixtures in
// testing/fixtures/boot).
#include <gtest/gtest.h>

#include <string>

#include "vqu/driver/loader.hpp"
#include "vqu/support/endian.hpp"
#include "vqu/support/file.hpp"

namespace vqu::driver {
namespace {

// Fixtures are read from the boot directory under VQU_FIXTURE_DIR, each with the .o suffix.
Bytes fixture(const std::string& name) { return read_file(std::string(VQU_FIXTURE_DIR) + "/boot/" + name + ".o"); }

TEST(BootloaderImage, TakesTheCountedSegmentAndPadsItToWholeKibibytes) {
    // One file byte becomes a 1024-byte image: bootloader_image rounds the size up to whole units
    // and fills the rest with zeros.
    const Bytes one = bootloader_image(fixture("boot_1"));
    ASSERT_EQ(one.size(), 1024u);
    EXPECT_EQ(one[0], 0x11);
    EXPECT_TRUE(std::all_of(one.begin() + 1, one.end(), [](std::uint8_t b) { return b == 0; }));

    // A segment that already fills whole units keeps its size: 4096 stays 4096.
    const Bytes full = bootloader_image(fixture("boot_4096"));
    ASSERT_EQ(full.size(), 4096u);
    EXPECT_EQ((Bytes{full.begin(), full.begin() + 5}), (Bytes{0x11, 0x22, 0x33, 0x44, 0}));
}

// Only the load segment at the bootloader address with a nonzero memory size counts; the others in
// the file leave no trace in the image.
TEST(BootloaderImage, SkipsEmptyAndOtherSegments) {
    const Bytes file = fixture("boot");
    const Bytes image = bootloader_image(file);
    ASSERT_EQ(image.size(), 1024u);
    // Every byte is checked against (i * 13 + 7) truncated to a byte, so a shifted, dropped or
    // padded byte fails at its own index.
    for (std::size_t i = 0; i < image.size(); ++i) ASSERT_EQ(image[i], static_cast<std::uint8_t>(i * 13 + 7)) << i;
}

TEST(BootloaderImage, AcceptsAnyClassByteOrderAndMachine) {
    // A 64-bit big-endian file is read the same way; the bootloader's bytes are copied as they
    // stand, then zero-padded.
    const Bytes image = bootloader_image(fixture("boot_elf64_be"));
    ASSERT_EQ(image.size(), 1024u);
    EXPECT_EQ((Bytes{image.begin(), image.begin() + 9}), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0}));
}

// Each refused fixture must give Invalid and the exact text, the "invalid device data: " prefix
// being added by DriverError::invalid.
TEST(BootloaderImage, RefusedFiles) {
    const struct {
        std::string fixture;
        DriverError::Kind kind;
        std::string text;
    } cases[] = {
        {"boot_4097", DriverError::Kind::Invalid, "invalid device data: bootloader exceeds descriptor area"},
        {"boot_multiple", DriverError::Kind::Invalid, "invalid device data: multiple bootloader load segments"},
        {"boot_missing", DriverError::Kind::Invalid, "invalid device data: missing bootloader segment"},
        {"boot_nobits", DriverError::Kind::Invalid, "invalid device data: bootloader segment has no file bytes"},
    };
    for (const auto& c : cases) {
        try {
            bootloader_image(fixture(c.fixture));
            // ADD_FAILURE rather than FAIL, so the remaining cases still run.
            ADD_FAILURE() << c.fixture << " accepted";
        } catch (const DriverError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.fixture;
            EXPECT_EQ(e.what(), c.text) << c.fixture;
        }
    }
}

// The elf::ObjectError from parse becomes a driver error of kind Elf that keeps it as its source
// and repeats its text.
TEST(BootloaderImage, UnparsableFileIsAnElfError) {
    const Bytes text = {'n', 'o', 't', ' ', 'E', 'L', 'F'};
    try {
        bootloader_image(text);
        FAIL();
    } catch (const DriverError& e) {
        EXPECT_EQ(e.kind(), DriverError::Kind::Elf);
        ASSERT_NE(e.source(), nullptr);
        EXPECT_EQ(std::string(e.what()), std::string("ELF error: ") + e.source()->what());
    }
}

TEST(BootloaderImage, CountedSegmentDataOutsideTheFileIsAnElfError) {
    Bytes file = fixture("boot_1");
    // p_filesz of the one program header (ELF32: the table at 0x34, the field at 16 in it).
    store_le32(file.data() + 0x34 + 16, 0x10000);
    // The size points far past the file's end, and the counted segment's data is the only range
    // read, so the failure comes as an Elf error.
    try {
        bootloader_image(file);
        FAIL();
    } catch (const DriverError& e) {
        EXPECT_EQ(e.kind(), DriverError::Kind::Elf);
        EXPECT_STREQ(e.what(), "ELF error: segment data outside the file");
    }
}

}  // namespace
}  // namespace vqu::driver
