#include "vqu/compiler/reference.hpp"

#include <math.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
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

// A second evaluation of the encoder block, written apart from the model and used only to check it.
// Each step is done in double on single-precision operands and rounded to single straight after: a
// product of two singles is exact in double, and a sum, quotient or square root of singles, rounded
// from double, equals the single-precision result (double carries more than twice the bits, plus
// two), so every step rounds as the single-precision operation does, by another road. The
// exponential and the hyperbolic tangent are the C library's expf and tanhf, as the model defines.
namespace twin {

float single(double v) { return static_cast<float>(v); }
float plus(float a, float b) { return single(static_cast<double>(a) + static_cast<double>(b)); }
float minus(float a, float b) { return single(static_cast<double>(a) - static_cast<double>(b)); }
float times(float a, float b) { return single(static_cast<double>(a) * static_cast<double>(b)); }
float over(float a, float b) { return single(static_cast<double>(a) / static_cast<double>(b)); }
float root(float a) { return single(std::sqrt(static_cast<double>(a))); }

struct Matrix {
    std::size_t rows = 0, cols = 0;
    std::vector<float> values;
    Matrix(std::size_t r, std::size_t c) : rows(r), cols(c), values(r * c, 0.0f) {}
    Matrix(std::size_t r, std::size_t c, std::vector<float> v) : rows(r), cols(c), values(std::move(v)) {}
    float& at(std::size_t r, std::size_t c) { return values[r * cols + c]; }
    float at(std::size_t r, std::size_t c) const { return values[r * cols + c]; }
};

Matrix product(const Matrix& a, const Matrix& b) {
    Matrix out(a.rows, b.cols);
    for (std::size_t r = 0; r < a.rows; ++r)
        for (std::size_t c = 0; c < b.cols; ++c) {
            float total = 0.0f;
            for (std::size_t k = 0; k < a.cols; ++k) total = plus(times(a.at(r, k), b.at(k, c)), total);
            out.at(r, c) = total;
        }
    return out;
}

const float kEpsilon = std::bit_cast<float>(0x3727C5ACu);

Matrix normalised(const Matrix& x) {
    Matrix out(x.rows, x.cols);
    const float n = static_cast<float>(x.cols);
    for (std::size_t r = 0; r < x.rows; ++r) {
        float total = -0.0f;
        for (std::size_t c = 0; c < x.cols; ++c) total = plus(total, x.at(r, c));
        const float mean = over(total, n);
        float squares = -0.0f;
        for (std::size_t c = 0; c < x.cols; ++c) {
            const float deviation = minus(x.at(r, c), mean);
            squares = plus(squares, times(deviation, deviation));
        }
        const float scale = over(1.0f, root(plus(over(squares, n), kEpsilon)));
        for (std::size_t c = 0; c < x.cols; ++c) out.at(r, c) = times(minus(x.at(r, c), mean), scale);
    }
    return out;
}

void softmax(Matrix& m) {
    for (std::size_t r = 0; r < m.rows; ++r) {
        float peak = -std::numeric_limits<float>::infinity();
        for (std::size_t c = 0; c < m.cols; ++c)
            if (!std::isnan(m.at(r, c))) peak = std::max(peak, m.at(r, c));
        float total = 0.0f;
        for (std::size_t c = 0; c < m.cols; ++c) {
            m.at(r, c) = ::expf(minus(m.at(r, c), peak));
            total = plus(m.at(r, c), total);
        }
        for (std::size_t c = 0; c < m.cols; ++c) m.at(r, c) = over(m.at(r, c), total);
    }
}

float gelu(float x) {
    const float half = times(std::bit_cast<float>(0x3F000000u), x);
    const float cube = times(x, times(x, x));
    const float inner = plus(x, times(std::bit_cast<float>(0x3D372713u), cube));
    const float t = ::tanhf(times(std::bit_cast<float>(0x3F4C422Au), inner));
    return times(half, plus(std::bit_cast<float>(0x3F800000u), t));
}

std::vector<float> encoder(const EncoderConfig& config, const std::vector<float>& input, const EncoderWeights& w) {
    const std::size_t s = config.sequence, h = config.hidden, f = config.feed_forward;
    const Matrix x(s, h, input);
    const Matrix norm1 = normalised(x);
    const Matrix q = product(norm1, Matrix(h, h, w.wq));
    const Matrix k = product(norm1, Matrix(h, h, w.wk));
    const Matrix v = product(norm1, Matrix(h, h, w.wv));
    const std::size_t width = h / config.heads;
    const float divisor = root(static_cast<float>(width));
    Matrix context(s, h);
    for (std::size_t head = 0; head < config.heads; ++head) {
        // The head's own columns, copied out.
        Matrix qh(s, width), kh(s, width), vh(s, width);
        for (std::size_t row = 0; row < s; ++row)
            for (std::size_t d = 0; d < width; ++d) {
                qh.at(row, d) = q.at(row, head * width + d);
                kh.at(row, d) = k.at(row, head * width + d);
                vh.at(row, d) = v.at(row, head * width + d);
            }
        Matrix scores(s, s);
        for (std::size_t i = 0; i < s; ++i)
            for (std::size_t j = 0; j < s; ++j) {
                float total = 0.0f;
                for (std::size_t d = 0; d < width; ++d) total = plus(times(qh.at(i, d), kh.at(j, d)), total);
                scores.at(i, j) = over(total, divisor);
            }
        softmax(scores);
        const Matrix mixed = product(scores, vh);
        for (std::size_t row = 0; row < s; ++row)
            for (std::size_t d = 0; d < width; ++d) context.at(row, head * width + d) = mixed.at(row, d);
    }
    const Matrix projected = product(context, Matrix(h, h, w.wo));
    Matrix residual(s, h);
    for (std::size_t i = 0; i < s * h; ++i) residual.values[i] = plus(x.values[i], projected.values[i]);
    Matrix up = product(normalised(residual), Matrix(h, f, w.w1));
    for (float& value : up.values) value = gelu(value);
    const Matrix down = product(up, Matrix(f, h, w.w2));
    std::vector<float> out(s * h);
    for (std::size_t i = 0; i < s * h; ++i) out[i] = plus(residual.values[i], down.values[i]);
    return out;
}

}  // namespace twin

// Where two lists of results differ: the same bits, or NaN on both sides (a NaN's sign and payload
// depend on which operand an instruction passes on, which is no part of the result).
std::string first_difference(const std::vector<float>& actual, const std::vector<float>& expected) {
    if (actual.size() != expected.size())
        return fmt::format("{} values, expected {}", actual.size(), expected.size());
    std::size_t count = 0, first = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const bool same = bits(actual[i]) == bits(expected[i]) || (std::isnan(actual[i]) && std::isnan(expected[i]));
        if (!same && count++ == 0) first = i;
    }
    if (count == 0) return "";
    return fmt::format("{} of {} differ, first at {}: {:#010x} instead of {:#010x}", count, actual.size(), first,
                       bits(actual[first]), bits(expected[first]));
}

// Rows that exercise the numeric functions: mixed signs and magnitudes, a row of one value, a row
// of negative zeros, large negatives, infinities and a NaN.
std::vector<float> awkward_rows(std::size_t cols) {
    std::vector<float> out;
    for (std::size_t c = 0; c < cols; ++c) out.push_back(static_cast<float>(static_cast<int>(c * 7 % 11) - 5) / 3.0f);
    for (std::size_t c = 0; c < cols; ++c) out.push_back(0.1f * static_cast<float>(c * c) + 1e4f);
    for (std::size_t c = 0; c < cols; ++c) out.push_back(2.75f);
    for (std::size_t c = 0; c < cols; ++c) out.push_back(-0.0f);
    for (std::size_t c = 0; c < cols; ++c) out.push_back(-1000.0f - static_cast<float>(c % 3));
    for (std::size_t c = 0; c < cols; ++c) out.push_back(c == 1 ? -kInf : 1.0f / static_cast<float>(c + 3));
    for (std::size_t c = 0; c < cols; ++c) out.push_back(c == 2 ? kNaN : static_cast<float>(c));
    for (std::size_t c = 0; c < cols; ++c) out.push_back(c % 2 == 0 ? 3e-39f : -1e-3f * static_cast<float>(c));
    return out;
}

TEST(NumericFunctions, AgreeWithASecondEvaluation) {
    for (const std::size_t cols : {3u, 5u, 7u, 12u}) {
        const std::vector<float> rows = awkward_rows(cols);
        const std::size_t count = rows.size() / cols;
        const std::vector<float> normalised = layer_norm(rows, count, cols, 1e-5f);
        EXPECT_EQ(first_difference(normalised, twin::normalised({count, cols, rows}).values), "")
            << "layer_norm, " << cols << " columns";
        std::vector<float> soft = rows;
        softmax_rows(soft, count, cols);
        twin::Matrix expected(count, cols, rows);
        twin::softmax(expected);
        EXPECT_EQ(first_difference(soft, expected.values), "") << "softmax_rows, " << cols << " columns";
        // Mixed signs, then all positive: a row of negative zeros times positive columns sums
        // negative zeros only, and the sum's +0.0 start decides the sign.
        std::vector<float> mixed(cols * 4), positive(cols * 4);
        for (std::size_t i = 0; i < mixed.size(); ++i) {
            mixed[i] = 1.0f / static_cast<float>(i + 1) - 0.3f;
            positive[i] = 0.5f + static_cast<float>(i) / 3.0f;
        }
        for (const std::vector<float>* other : {&mixed, &positive})
            EXPECT_EQ(first_difference(matmul(rows, *other, count, cols, 4),
                                       twin::product({count, cols, rows}, {cols, 4, *other}).values),
                      "")
                << "matmul, " << cols << " columns";
    }
    // No inner extent: every sum is its start value.
    EXPECT_EQ(bits(matmul({}, {}, 2, 0, 3)), std::vector<std::uint32_t>(6, 0u));
    std::vector<float> xs, actual, expected;
    for (int i = -700; i <= 700; ++i) xs.push_back(static_cast<float>(i) / 97.0f);
    for (const float x : {-kInf, kInf, kNaN, -0.0f, 1e-30f, -1e-30f, 3e38f, -3e38f, 80.0f, -80.0f}) xs.push_back(x);
    for (const float x : xs) {
        actual.push_back(gelu(x));
        expected.push_back(twin::gelu(x));
    }
    EXPECT_EQ(first_difference(actual, expected), "") << "gelu";
}

// The whole block at dimensions where the head width is not a power of four (so dividing by its
// root and multiplying by the reciprocal part ways), where the heads do not cover the width (the
// columns past the last head stay zero; with more heads than columns, all of them), and where S, H
// and F are all different.
TEST(ReferenceModel, AgreesWithASecondEvaluationAtOtherDimensions) {
    const EncoderConfig configs[] = {
        {3, 12, 5, 7},  {5, 15, 2, 9}, {7, 30, 4, 11},  {4, 6, 3, 20},    {5, 30, 3, 16},
        {3, 9, 3, 4},   {6, 12, 1, 5}, {16, 48, 6, 40}, {32, 64, 4, 256}, {3, 4, 5, 6},
    };
    for (const EncoderConfig& config : configs) {
        const std::size_t n = config.sequence * config.hidden;
        std::vector<float> input(n);
        for (std::size_t i = 0; i < n; ++i)
            input[i] = static_cast<float>(static_cast<int>(i * 37 % 23) - 11) / 7.0f +
                       static_cast<float>(i % 5) * 0.01f;
        const EncoderWeights weights = EncoderWeights::deterministic(config);
        const std::vector<float> output = encoder_reference(config, input, weights);
        EXPECT_EQ(first_difference(output, twin::encoder(config, input, weights)), "")
            << config.sequence << " " << config.hidden << " " << config.heads << " " << config.feed_forward;
    }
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
