#include "vqu/compiler/reference.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_text.hpp"
#include "vqu/compiler/error.hpp"

namespace vqu::compiler {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

std::vector<std::uint32_t> bits(const std::vector<float>& values) {
    std::vector<std::uint32_t> out;
    for (const float v : values) out.push_back(bits(v));
    return out;
}

TEST(LayerNorm, ConstantRowsGivePositiveZero) {
    for (const float value : {3.0f, -0.0f, 0.0f, -7.5f}) {
        const std::vector<float> out = layer_norm(std::vector<float>(64, value), 1, 64, 1e-5f);
        ASSERT_EQ(out.size(), 64u);
        for (const float x : out) EXPECT_EQ(bits(x), 0u) << value;
    }
}

TEST(LayerNorm, RowsAreIndependent) {
    // Expected bits from an independent evaluation of (x - mean) / sqrt(variance + 1e-5).
    const std::vector<float> x = {0.0f, 1.0f, 2.0f, 3.0f, 5.0f, 5.0f, 5.0f, 5.0f};
    const std::vector<std::uint32_t> expected = {0xBFABBAB6, 0xBEE4F8F3, 0x3EE4F8F3, 0x3FABBAB6, 0, 0, 0, 0};
    EXPECT_EQ(bits(layer_norm(x, 2, 4, 1e-5f)), expected);
}

TEST(LayerNorm, NaNSpreadsOverItsRow) {
    const std::vector<float> out = layer_norm(std::vector<float>{1.0f, kNaN, 2.0f, 3.0f}, 2, 2, 1e-5f);
    EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
    EXPECT_FALSE(std::isnan(out[2]) || std::isnan(out[3]));
}

TEST(Softmax, EqualValuesShareEvenly) {
    std::vector<float> four(4, 2.5f);
    softmax_rows(four, 1, 4);
    EXPECT_EQ(four, std::vector<float>(4, 0.25f));
    std::vector<float> three(3, -1.0f);
    softmax_rows(three, 1, 3);
    EXPECT_EQ(bits(three), std::vector<std::uint32_t>(3, bits(1.0f / 3.0f)));
}

TEST(Softmax, KnownRow) {
    std::vector<float> row = {1.0f, 2.0f, 3.0f};
    softmax_rows(row, 1, 3);
    EXPECT_EQ(bits(row), (std::vector<std::uint32_t>{0x3DB861F3, 0x3E7A9A1A, 0x3F2A4D3B}));
}

TEST(Softmax, NaNRowOnly) {
    std::vector<float> values = {1.0f, kNaN, 3.0f, 0.0f, 0.0f, 0.0f};
    softmax_rows(values, 2, 3);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(values[i])) << i;
    for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(bits(values[i]), bits(1.0f / 3.0f)) << i;
}

TEST(Softmax, LargeValuesDoNotOverflow) {
    std::vector<float> row = {1000.0f, 1000.0f};
    softmax_rows(row, 1, 2);
    EXPECT_EQ(row, (std::vector<float>{0.5f, 0.5f}));
}

TEST(Gelu, EdgeValues) {
    EXPECT_EQ(bits(gelu(0.0f)), 0u);
    EXPECT_EQ(bits(gelu(-0.0f)), 0x80000000u);
    EXPECT_TRUE(std::isnan(gelu(kNaN)));
    EXPECT_EQ(gelu(kInf), kInf);
    EXPECT_TRUE(std::isnan(gelu(-kInf)));  // -inf * 0
    EXPECT_EQ(gelu(10.0f), 10.0f);
    EXPECT_EQ(bits(gelu(1.0f)), 0x3F57585Cu);
    EXPECT_EQ(bits(gelu(-3.0f)), 0xBB6E6200u);
}

TEST(MatMul, SumsInAscendingOrder) {
    // 1 + 1e8 loses the 1 before -1e8 cancels; the other order would give 1.
    const std::vector<float> a = {1.0f, 1e8f, -1e8f};
    const std::vector<float> b = {1.0f, 1.0f, 1.0f};
    EXPECT_EQ(matmul(a, b, 1, 3, 1), std::vector<float>{0.0f});
    // [1 2 3; 4 5 6] x [1 0; 0 1; 1 1]
    EXPECT_EQ(matmul(std::vector<float>{1, 2, 3, 4, 5, 6}, std::vector<float>{1, 0, 0, 1, 1, 1}, 2, 3, 2),
              (std::vector<float>{4, 5, 10, 11}));
}

TEST(NumericFunctions, SizesMustMatch) {
    std::vector<float> five(5);
    EXPECT_EQ(error_text([&] { layer_norm(five, 2, 3, 1e-5f); }), "invalid graph: matrix size mismatch");
    EXPECT_EQ(error_text([&] { softmax_rows(five, 3, 2); }), "invalid graph: matrix size mismatch");
    EXPECT_EQ(error_text([&] { matmul(five, five, 1, 5, 2); }), "invalid graph: matrix size mismatch");
    EXPECT_EQ(error_text([&] { matmul(five, five, 2, 2, 1); }), "invalid graph: matrix size mismatch");
    const std::size_t big = std::size_t{1} << 33;
    EXPECT_EQ(error_text([&] { matmul({}, {}, big, 0, big); }), "invalid graph: matrix size mismatch");
}

class Reference : public ::testing::Test {
protected:
    EncoderConfig config;
    EncoderWeights weights = EncoderWeights::deterministic(config);
    std::vector<float> input = std::vector<float>(32 * 64, 0.25f);
};

TEST_F(Reference, InputSize) {
    for (const std::size_t n : {2047u, 2049u, 0u}) {
        input.resize(n);
        EXPECT_EQ(error_text([&] { encoder_reference(config, input, weights); }),
                  "invalid graph: encoder input size mismatch")
            << n;
    }
    // S x H beyond a machine word: no input can have that length, so it is the same mismatch.
    config.sequence = std::size_t{1} << 33;
    config.hidden = std::size_t{1} << 31;
    input.clear();
    EXPECT_EQ(error_text([&] { encoder_reference(config, input, weights); }), "invalid graph: encoder input size mismatch");
}

TEST_F(Reference, ZeroHeads) {
    config.heads = 0;
    EXPECT_EQ(error_text([&] { encoder_reference(config, input, weights); }), "invalid graph: invalid encoder dimensions");
}

TEST_F(Reference, WeightSizes) {
    const std::vector<std::vector<float> EncoderWeights::*> matrices = {
        &EncoderWeights::wq, &EncoderWeights::wk, &EncoderWeights::wv,
        &EncoderWeights::wo, &EncoderWeights::w1, &EncoderWeights::w2};
    for (const auto matrix : matrices) {
        EncoderWeights changed = weights;
        (changed.*matrix).pop_back();
        EXPECT_EQ(error_text([&] { encoder_reference(config, input, changed); }),
                  "invalid graph: encoder weights size mismatch");
    }
    // Weights made for another feed-forward width.
    const EncoderWeights other = EncoderWeights::deterministic(EncoderConfig{32, 64, 4, 128});
    EXPECT_EQ(error_text([&] { encoder_reference(config, input, other); }),
              "invalid graph: encoder weights size mismatch");
}

TEST_F(Reference, Deterministic) {
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 7) / 8.0f - 0.5f;
    const std::vector<float> a = encoder_reference(config, input, weights);
    const std::vector<float> b = encoder_reference(config, input, weights);
    ASSERT_EQ(a.size(), 2048u);
    EXPECT_EQ(bits(a), bits(b));
}

TEST_F(Reference, HeadsThatDoNotSplitTheWidth) {
    // Three heads of 21 columns leave the last context column at zero; the model still runs.
    config.heads = 3;
    const std::vector<float> out = encoder_reference(config, input, weights);
    EXPECT_EQ(out.size(), 2048u);
    for (const float x : out) EXPECT_TRUE(std::isfinite(x));
}

TEST_F(Reference, NaNInputPropagates) {
    input[5] = kNaN;
    const std::vector<float> out = encoder_reference(config, input, weights);
    EXPECT_TRUE(std::isnan(out[0]));  // the NaN row's layer norm reaches every row through attention
}

}  // namespace
}  // namespace vqu::compiler
