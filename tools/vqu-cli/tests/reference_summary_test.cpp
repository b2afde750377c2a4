/*
 * Checks fixed9, which prints a float with nine fraction digits, and reference_summary, which
 * reports a vector's element count, checksum, minimum and maximum on one line. fixed9 is held to a
 * fixed table. It is also compared with exact_fixed9, an independent formatter built on 128-bit
 * integer arithmetic, over random bit patterns and over dyadic fractions where rounding ties
 * occur. The summary tests fix where the checksum starts, how NaN and infinities pass through it,
 * and what min and max show when no ordinary value is seen.
 */
#include "reference_summary.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vqu::cli {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A second formatter, by integer arithmetic on the float's exact binary value, for |value| < 2^40:
// value * 10^9 rounded to an integer, half to even.
std::string exact_fixed9(float value) {
    int exponent = 0;
    // frexp yields a fraction in [0.5, 1), so scaling it by 2^24 gives the whole 24-bit
    // significand exactly; after the exponent drops by 24, value = mantissa * 2^exponent, and
    // subnormals come back normalized too.
    const float fraction = std::frexp(std::fabs(value), &exponent);
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 24));
    exponent -= 24;
    unsigned __int128 scaled = 0;
    // mantissa < 2^24 and 10^9 < 2^30, so the product stays under 2^54; for |value| < 2^40 the
    // exponent is at most 16, so the left shift stays under 2^70.
    const unsigned __int128 numerator = static_cast<unsigned __int128>(mantissa) * 1000000000u;
    if (exponent >= 0) {
        scaled = numerator << exponent;
    } else if (-exponent < 64) {
        const int shift = -exponent;
        scaled = numerator >> shift;
        const unsigned __int128 rest = numerator - (scaled << shift);
        // Example: 2^-10 has mantissa 2^23 and exponent -33, so scaled = 976562 and rest equals
        // half; 976562 is even, so it stays and prints as 0.000976562.
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
        if (rest > half || (rest == half && (scaled & 1) != 0)) ++scaled;
    }  // else below 2^-40 * 2^24 * 10^9 < 0.5: rounds to zero
    const auto whole = static_cast<std::uint64_t>(scaled / 1000000000u);
    const auto part = static_cast<std::uint64_t>(scaled % 1000000000u);
    // The sign comes from signbit rather than a comparison, so -0.0 and small negatives that round
    // to zero keep their leading minus.
    return fmt::format("{}{}.{:09}", std::signbit(value) ? "-" : "", whole, part);
}

TEST(Fixed9, Table) {
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {1.0f, "1.000000000"},
        {0.0f, "0.000000000"},
        {-0.0f, "-0.000000000"},
        {-1e-12f, "-0.000000000"},
        {0.1f, "0.100000001"},
        {1.0f / 3.0f, "0.333333343"},
        {-24.064968109f, "-24.064968109"},
        // Ties at the tenth digit go to the even ninth digit.
        {0.0009765625f, "0.000976562"},
        {0.0029296875f, "0.002929688"},
        {-0.0048828125f, "-0.004882812"},
        {std::numeric_limits<float>::denorm_min(), "0.000000000"},
        {std::numeric_limits<float>::max(), "340282346638528859811704183484516925440.000000000"},
        {kNaN, "NaN"},
        {-kNaN, "NaN"},
        {kInf, "inf"},
        {-kInf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixed9(c.value), c.text) << c.text;
}

TEST(Fixed9, AgreesWithExactExpansion) {
    std::mt19937 random(7);
    for (int i = 0; i < 200000; ++i) {
        const std::uint32_t bits = random();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        // exact_fixed9 is only defined for finite values below 2^40 in magnitude, so other bit
        // patterns are skipped rather than compared.
        if (!std::isfinite(value) || std::fabs(value) >= 0x1p40f) continue;
        ASSERT_EQ(fixed9(value), exact_fixed9(value)) << bits;
    }
    // Every multiple of a small power of two is a candidate tie at the tenth digit.
    for (int shift = 10; shift <= 40; ++shift) {
        for (int k = 1; k < 4096; ++k) {
            // k < 4096 fits the 24-bit significand, and 2^-40 is far above the subnormal range, so
            // each value is exactly k / 2^shift.
            const float value = std::ldexp(static_cast<float>(k), -shift);
            ASSERT_EQ(fixed9(value), exact_fixed9(value)) << k << " / 2^" << shift;
            ASSERT_EQ(fixed9(-value), exact_fixed9(-value)) << -k << " / 2^" << shift;
        }
    }
}

TEST(ReferenceSummary, FoldsInIndexOrder) {
    const std::vector<float> values = {1.5f, -2.25f, 0.125f};
    EXPECT_EQ(reference_summary(values), "elements=3 checksum=-0.625000000 min=-2.250000000 max=1.500000000");
}

TEST(ReferenceSummary, ChecksumStartsFromNegativeZero) {
    EXPECT_EQ(reference_summary(std::vector<float>{-0.0f}),
              "elements=1 checksum=-0.000000000 min=-0.000000000 max=-0.000000000");
    // An empty input shows the starting values themselves: the checksum stays -0.0, and min and
    // max keep their infinite seeds.
    EXPECT_EQ(reference_summary({}), "elements=0 checksum=-0.000000000 min=inf max=-inf");
}

TEST(ReferenceSummary, NaNShowsInChecksumOnly) {
    // NaN turns the checksum to NaN but never becomes min or max; with only NaNs, those keep their
    // infinite seeds.
    EXPECT_EQ(reference_summary(std::vector<float>{1.0f, kNaN, -3.0f}),
              "elements=3 checksum=NaN min=-3.000000000 max=1.000000000");
    EXPECT_EQ(reference_summary(std::vector<float>{kNaN, kNaN}), "elements=2 checksum=NaN min=inf max=-inf");
}

TEST(ReferenceSummary, Infinities) {
    // inf + -inf is NaN in IEEE arithmetic, while min and max still take the two infinities.
    EXPECT_EQ(reference_summary(std::vector<float>{kInf, -kInf}), "elements=2 checksum=NaN min=-inf max=inf");
}

}  // namespace
}  // namespace vqu::cli
