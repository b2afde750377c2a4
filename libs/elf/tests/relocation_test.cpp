/*
 * Checks the low-level ELF patching helpers. `apply_relocation` is driven by a table of cases,
 * each giving a relocation type, value and offset into an eight-byte image, and either the patched
 * bytes or the exact error text. Every call gets `kBase` as its base. A failing call must throw a
 * `Link` error with no source and leave the image untouched. `align`, `read_u32` and `write` get
 * their own tests at the edges of their ranges.
 */
#include "relocation.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "vqu/elf/error.hpp"

namespace vqu::elf {
namespace {

using Image = std::vector<std::uint8_t>;

// Passed as the base argument of every `apply_relocation` call; types 6 and 9 measure their value
// from it, so their cases are written as `kBase` plus a multiple of four.
constexpr std::uint32_t kBase = 0x4C014;
// Distinct bytes, so a case shows exactly which bytes a relocation rewrote and which it kept.
const Image kPattern = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
// All bits set, so a case on this image shows which bits inside a field a relocation clears and
// which it leaves alone.
const Image kOnes(8, 0xFF);

// One row of the relocation table; `error` being empty marks a case that must succeed.
struct Case {
    const char* name;
    std::uint32_t type;
    std::uint64_t value;
    std::size_t offset;
    Image before;
    // Either the image after a successful call, or the error text (the image must stay as before).
    Image after;
    std::string error;
};

// Lets gtest print a parameter as its case name instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Case ok(const char* name, std::uint32_t type, std::uint64_t value, std::size_t offset, Image before, Image after) {
    return {name, type, value, offset, std::move(before), std::move(after), ""};
}

// Failing cases always start from `kPattern`, so the final check that the image is unchanged
// compares against known bytes.
Case fails(const char* name, std::uint32_t type, std::uint64_t value, std::size_t offset, std::string error) {
    return {name, type, value, offset, kPattern, {}, std::move(error)};
}

// Builds the message for a value that does not fit its field; `shown` is written as the case
// expects it, since some types report the whole value and others the scaled quotient.
std::string bad(std::uint32_t type, const char* shown) {
    return "unrepresentable relocation type " + std::to_string(type) + " value " + shown;
}

const char* const kOutside = "relocation outside section";

// Read together, the rows show the following rules. Types 6 and 9 store `(value - base) / 4` and
// types 7, 14, 15 and 16 store `value / 4`, `/8`, `/16` and `/32`. A value below the base,
// misaligned or too large fails. The value is checked before the location, so a bad value at an
// out-of-range offset reports the value. Type 3 on `kOnes` turns `0xFFFFFFFF` into `0xFFFABCDE`:
// the low 20 bits are replaced and the high 12 bits are kept.
std::vector<Case> cases() {
    return {
        ok("none_ignores_offset", 0, ~0ull, 1000, kPattern, kPattern),

        ok("byte_in_range", 1, 0xAB, 7, kPattern, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0xAB}),
        fails("byte_too_large", 1, 0x100, 0, bad(1, "0x100")),
        fails("byte_at_image_end_reports_value", 1, 0x12, 8, bad(1, "0x12")),

        ok("half_largest", 2, 0xFFFF, 6, kPattern, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xFF, 0xFF}),
        fails("half_too_large", 2, 0x10000, 0, bad(2, "0x10000")),
        fails("half_outside", 2, 1, 7, kOutside),

        ok("low20_keeps_high_bits", 3, 0xABCDE, 0, kOnes, {0xDE, 0xBC, 0xFA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
        ok("low20_replaces_field", 3, 0xABCDE, 0, kPattern, {0xDE, 0xBC, 0x3A, 0x44, 0x55, 0x66, 0x77, 0x88}),
        fails("low20_too_large_before_location", 3, 0x100000, 100, bad(3, "0x100000")),
        fails("low20_outside", 3, 0xFFFFF, 5, kOutside),

        ok("word_at_image_end", 4, 0xFFFFFFFF, 4, kPattern, {0x11, 0x22, 0x33, 0x44, 0xFF, 0xFF, 0xFF, 0xFF}),
        fails("word_too_large", 4, 0x100000000, 0, bad(4, "0x100000000")),
        fails("word_one_past_end", 4, 0, 5, kOutside),
        fails("word_offset_wraps", 4, 0, std::numeric_limits<std::size_t>::max() - 1, kOutside),

        ok("double_word", 5, 0x0102030405060708, 0, kPattern, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}),
        fails("double_word_outside", 5, 0, 1, kOutside),

        ok("image_word_offset", 6, kBase + 4, 0, kPattern, {0x01, 0x00, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}),
        ok("image_word_offset_largest", 6, kBase + 4 * 0xFFFFull, 0, kPattern,
           {0xFF, 0xFF, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}),
        fails("image_word_offset_below_base", 6, kBase - 4, 0, bad(6, "0x4c010")),
        fails("image_word_offset_misaligned", 6, kBase + 2, 0, bad(6, "0x2")),
        fails("image_word_offset_too_far", 6, kBase + 4 * 0x10000ull, 0, bad(6, "0x10000")),
        fails("image_word_offset_outside", 6, kBase, 7, kOutside),

        ok("word_address18_largest", 7, 0x100000 - 4, 0, kPattern, {0xFF, 0xFF, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}),
        ok("word_address18_keeps_high_bits", 7, 4, 0, kOnes, {0x01, 0x00, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
        fails("word_address18_misaligned", 7, 6, 0, bad(7, "0x6")),
        fails("word_address18_too_large", 7, 0x100000, 0, bad(7, "0x40000")),
        fails("word_address18_outside", 7, 4, 5, kOutside),

        ok("word_address19_largest", 8, 0x200000 - 4, 0, kPattern, {0xFF, 0xFF, 0x37, 0x44, 0x55, 0x66, 0x77, 0x88}),
        fails("word_address19_misaligned", 8, 2, 0, bad(8, "0x2")),
        fails("word_address19_too_large", 8, 0x200000, 0, bad(8, "0x80000")),
        fails("word_address19_outside", 8, 4, 5, kOutside),

        ok("split_field", 9, kBase + 4 * 0xABCDull, 0, kOnes, {0xCD, 0xFB, 0xFA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
        ok("split_field_replaces", 9, kBase, 0, kPattern, {0x00, 0x20, 0x30, 0x44, 0x55, 0x66, 0x77, 0x88}),
        fails("split_field_misaligned_before_base", 9, kBase + 1, 0, bad(9, "0x4c015")),
        fails("split_field_below_base", 9, kBase - 4, 0, bad(9, "0x4c010")),
        fails("split_field_too_far", 9, kBase + 4 * 0x10000ull, 0, bad(9, "0x10000")),
        fails("split_field_outside", 9, kBase, 5, kOutside),

        fails("unknown_10", 10, 0, 0, "unknown Brontar relocation 10"),
        fails("unknown_11", 11, 0, 0, "unknown Brontar relocation 11"),
        fails("unknown_12", 12, 0, 0, "unknown Brontar relocation 12"),
        fails("unknown_13_whatever_offset", 13, ~0ull, 1000, "unknown Brontar relocation 13"),
        fails("unknown_18", 18, 0, 0, "unknown Brontar relocation 18"),
        fails("unknown_255", 255, 0, 0, "unknown Brontar relocation 255"),
        fails("unknown_wide", 0x10004, 0, 0, "unknown Brontar relocation 65540"),

        ok("eighths", 14, 8, 0, kPattern, {0x01, 0x00, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}),
        ok("eighths_largest", 14, 0x7FFF8, 6, kPattern, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xFF, 0xFF}),
        fails("eighths_misaligned", 14, 4, 0, bad(14, "0x4")),
        fails("eighths_too_large", 14, 0x80000, 0, bad(14, "0x10000")),
        fails("eighths_outside", 14, 8, 7, kOutside),

        ok("sixteenths", 15, 16, 0, kPattern, {0x01, 0x00, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}),
        fails("sixteenths_misaligned", 15, 8, 0, bad(15, "0x8")),
        fails("sixteenths_too_large", 15, 0x100000, 0, bad(15, "0x10000")),
        fails("sixteenths_outside", 15, 16, 7, kOutside),

        ok("thirty_seconds", 16, 32, 0, kPattern, {0x01, 0x00, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}),
        fails("thirty_seconds_misaligned", 16, 16, 0, bad(16, "0x10")),
        fails("thirty_seconds_too_large", 16, 0x200000, 0, bad(16, "0x10000")),
        fails("thirty_seconds_outside", 16, 32, 7, kOutside),

        ok("low21_largest", 17, 0x1FFFFF, 0, kPattern, {0xFF, 0xFF, 0x3F, 0x44, 0x55, 0x66, 0x77, 0x88}),
        fails("low21_too_large", 17, 0x200000, 0, bad(17, "0x200000")),
        fails("low21_outside", 17, 0, 5, kOutside),
    };
}

// Parameterised fixture; each instance runs one row from `cases()`.
class ApplyRelocation : public ::testing::TestWithParam<Case> {};

TEST_P(ApplyRelocation, PatchesOrFailsLeavingImage) {
    const Case& c = GetParam();
    // Works on a copy so that `c.before` stays available for the no-change check after a throw.
    Image image = c.before;
    if (c.error.empty()) {
        apply_relocation(image, c.offset, c.type, c.value, kBase);
        EXPECT_EQ(image, c.after);
        return;
    }
    // A call that returns normally reaches FAIL; a non-`ElfError` exception is not caught here and
    // fails the test through gtest.
    try {
        apply_relocation(image, c.offset, c.type, c.value, kBase);
        FAIL() << "expected: " << c.error;
    } catch (const ElfError& e) {
        EXPECT_EQ(e.kind(), ElfError::Kind::Link);
        EXPECT_EQ(e.detail(), c.error);
        EXPECT_EQ(e.source(), nullptr);
    }
    // Runs after the catch, so it checks that a failing relocation wrote no bytes before throwing.
    EXPECT_EQ(image, c.before);
}

// gtest requires parameter names to be unique and made only of letters, digits and underscores,
// which is why every case name is written that way.
INSTANTIATE_TEST_SUITE_P(Types, ApplyRelocation, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Includes alignment 1, an already-aligned value and the largest power of two in a 64-bit
// `size_t`, which must not overflow.
TEST(Align, RoundsUpToPowersOfTwo) {
    struct Row {
        std::size_t value, alignment, expected;
    };
    for (const Row& row : {Row{0, 1, 0}, Row{5, 4, 8}, Row{8, 8, 8}, Row{1, 1ull << 63, 1ull << 63}})
        EXPECT_EQ(align(row.value, row.alignment), row.expected) << row.value << " " << row.alignment;
}

// Zero and 12 are not powers of two; `max - 6` rounded up to 8 would be 2^64, which wraps, so it
// must be reported as overflow.
TEST(Align, RejectsBadAlignmentAndOverflow) {
    struct Row {
        std::size_t value, alignment;
        const char* error;
    };
    const std::size_t max = std::numeric_limits<std::size_t>::max();
    for (const Row& row : {Row{1, 0, "non-power-of-two section alignment"},
                           Row{1, 12, "non-power-of-two section alignment"},
                           Row{max, 2, "alignment overflow"}, Row{max - 6, 8, "alignment overflow"}}) {
        try {
            align(row.value, row.alignment);
            ADD_FAILURE() << row.value << " " << row.alignment;
        } catch (const ElfError& e) {
            EXPECT_EQ(e.detail(), row.error);
        }
    }
}

// `read_u32` is little-endian: bytes 55 66 77 88 read as `0x88776655`. Offset 5 would read one
// byte past the end. `max - 2` makes `offset + 4` wrap, and it must still be rejected. The last
// check shows that a failed `write` leaves the byte it could have written unchanged.
TEST(ReadWrite, BoundsAtTheImageEnds) {
    Image image = kPattern;
    EXPECT_EQ(read_u32(image, 4), 0x88776655u);
    EXPECT_THROW(read_u32(image, 5), ElfError);
    EXPECT_THROW(read_u32(image, std::numeric_limits<std::size_t>::max() - 2), ElfError);
    const std::uint8_t two[] = {0xAA, 0xBB};
    write(image, 6, two);
    EXPECT_EQ(image[7], 0xBB);
    EXPECT_THROW(write(image, 7, two), ElfError);
    EXPECT_EQ(image[7], 0xBB);
}

}  // namespace
}  // namespace vqu::elf
