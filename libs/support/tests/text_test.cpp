#include "vqu/support/text.hpp"

#include <gtest/gtest.h>

#include "vqu/support/error.hpp"

namespace vqu {
namespace {

struct Utf8Case {
    std::string_view input;
    bool valid;
    std::string_view lossy;
};

TEST(Utf8, ValidityAndLossyDisplay) {
    const Utf8Case cases[] = {
        {"", true, ""},
        {"plain", true, "plain"},
        {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
        {"\xC0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong NUL
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xE2\x82", false, "\xEF\xBF\xBD"},                      // truncated: one maximal subpart
        {"\xE2\x82x", false, "\xEF\xBF\xBDx"},
        {std::string_view("a\0b", 3), true, std::string_view("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.input), c.valid) << testing::PrintToString(c.input);
        EXPECT_EQ(display_lossy(c.input), c.lossy) << testing::PrintToString(c.input);
    }
}

TEST(Hex, BytesAndAddresses) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(to_hex(bytes), "000fa0ff");
    EXPECT_EQ(to_hex({}), "");
    EXPECT_EQ(hex_address(0), "0x0");
    EXPECT_EQ(hex_address(0x4c014), "0x4c014");
    EXPECT_EQ(hex_address(UINT64_MAX), "0xffffffffffffffff");
}

TEST(OsError, DisplaysDescriptionAndNumber) {
    EXPECT_STREQ(OsError(2).what(), "No such file or directory (os error 2)");
    const OsError error(13);
    const auto shared = error.share();
    EXPECT_STREQ(shared->what(), "Permission denied (os error 13)");
    EXPECT_NE(dynamic_cast<const OsError*>(shared.get()), nullptr);
}

}  // namespace
}  // namespace vqu
