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

// A name from outside prints as it is unless a terminal would act on one of its characters (C0
// controls, DEL, C1 controls as UTF-8); then the whole text is quoted with those escaped, so that
// the line printed is the one the program wrote. Bytes that are not UTF-8 are replaced either way.
TEST(Printable, EscapesOnlyWhatATerminalActsOn) {
    struct Case {
        std::string_view input;
        std::string_view shown;
    };
    const Case cases[] = {
        {"", ""},
        {"vqu_stack_start", "vqu_stack_start"},
        {"dir/a b\\c\"d'.o", "dir/a b\\c\"d'.o"},  // nothing to escape: as it is
        {"\xC3\xA9t\xC3\xA9 \xC2\xA0\xC2\xBF", "\xC3\xA9t\xC3\xA9 \xC2\xA0\xC2\xBF"},  // from U+00A0 on, kept
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\x1b]0;owned\x07\x1b[2J", R"("\u{1b}]0;owned\u{7}\u{1b}[2J")"},
        {"x\nError: forged line", R"("x\nError: forged line")"},
        {"tab\there\r", R"("tab\there\r")"},
        {"\x1f" "del\x7f", R"("\u{1f}del\u{7f}")"},
        {"csi\xC2\x9B" "2J nel\xC2\x85 pad\xC2\x80", R"("csi\u{9b}2J nel\u{85} pad\u{80}")"},
        // An escaped text escapes its quotes and backslashes too, so that its escapes read one way.
        {"q\"\\u{1b}\x1b", R"("q\"\\u{1b}\u{1b}")"},
        // A lone 0x9B is not UTF-8: it is replaced, never passed on as an 8-bit CSI.
        {"\x9B" "2J\x1b", "\"\xEF\xBF\xBD" "2J\\u{1b}\""},
        {"\xC2\x1b", "\"\xEF\xBF\xBD\\u{1b}\""},
        {std::string_view("a\0b", 3), R"("a\u{0}b")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable(c.input), c.shown) << testing::PrintToString(c.input);
        EXPECT_EQ(has_control(c.input), c.shown != display_lossy(c.input)) << testing::PrintToString(c.input);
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
