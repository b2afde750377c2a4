// Single precision throughout. The loops below are the definition of the result: each sum starts
// from the stated zero and adds in ascending index order, each product is rounded before it is
// added (the build never contracts into fused multiply-adds), and divisions stay divisions.
#include "vqu/compiler/reference.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "shape_math.hpp"
#include "vqu/compiler/error.hpp"

namespace vqu::compiler {

namespace {

// The GELU constants as single-precision values: 0.044715 and the float nearest to sqrt(2 / pi).
constexpr float kCubic = 0.044715f;
constexpr float kSqrtTwoOverPi = 0.7978846f;
// These pin the exact single-precision bit patterns of both constants, so editing a literal until
// it rounds to a different float fails the build.
static_assert(std::bit_cast<std::uint32_t>(kCubic) == 0x3D372713u);
static_assert(std::bit_cast<std::uint32_t>(kSqrtTwoOverPi) == 0x3F4C422Au);

// A dimension product of the configuration, which the buffers below are sized by.
std::size_t dimension(std::size_t a, std::size_t b) {
    // Overflow throws here, before any buffer of that size is allocated.
    const std::optional<std::size_t> out = checked_product(a, b);
    if (!out) throw CompileError::graph("invalid encoder dimensions");
    return *out;
}

void require_matrix(std::size_t size, std::size_t rows, std::size_t cols) {
    // checked_product returns nothing on overflow, and nothing never equals a size, so an
    // overflowing rows × cols also counts as a mismatch. For example size 6 with 2 × 3 passes.
    if (checked_product(rows, cols) != size) throw CompileError::graph("matrix size mismatch");
}

}  // namespace

// Normalizes each row to zero mean and unit variance, dividing by n for the variance, with no gain
// or bias. Row [1, 3] has mean 2 and variance 1, so it becomes about [-1, 1].
std::vector<float> layer_norm(std::span<const float> x, std::size_t rows, std::size_t cols, float epsilon) {
    require_matrix(x.size(), rows, cols);
    std::vector<float> out(x.size(), 0.0f);
    const float n = static_cast<float>(cols);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::span<const float> row = x.subspan(r * cols, cols);
        // -0.0 keeps the sign of a row of negative zeros.
        float sum = -0.0f;
        for (const float value : row) sum = sum + value;
        const float mean = sum / n;
        float squares = -0.0f;
        for (const float value : row) {
            const float d = value - mean;
            squares = squares + d * d;
        }
        const float variance = squares / n;
        const float scale = 1.0f / std::sqrt(variance + epsilon);
        for (std::size_t c = 0; c < cols; ++c) out[r * cols + c] = (row[c] - mean) * scale;
    }
    return out;
}

void softmax_rows(std::span<float> values, std::size_t rows, std::size_t cols) {
    require_matrix(values.size(), rows, cols);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::span<float> row = values.subspan(r * cols, cols);
        // The row maximum is subtracted before exponentiating, so the largest term becomes exp(0)
        // = 1 and no term can overflow. Row [1, 1] gives 1 / 2 for each entry.
        float max = -std::numeric_limits<float>::infinity();
        // A NaN never compares greater, so it is passed over and the running maximum kept.
        for (const float value : row) {
            if (value > max) max = value;
        }
        float total = 0.0f;
        for (float& value : row) {
            value = std::exp(value - max);
            total = value + total;
        }
        for (float& value : row) value = value / total;
    }
}

// The tanh form 0.5x(1 + tanh(c(x + 0.044715x³))), with the cube grouped as x(x·x); gelu(0) is 0.
float gelu(float x) {
    const float half = 0.5f * x;
    const float cube = x * (x * x);
    const float inner = x + kCubic * cube;
    const float t = std::tanh(kSqrtTwoOverPi * inner);
    return half * (1.0f + t);
}

// Row-major: a is rows × inner, b is inner × cols. [1, 2] times the column [3, 4] sums 3 first and
// then 8 + 3, giving 11.
std::vector<float> matmul(std::span<const float> a, std::span<const float> b, std::size_t rows, std::size_t inner,
                          std::size_t cols) {
    require_matrix(a.size(), rows, inner);
    require_matrix(b.size(), inner, cols);
    const std::optional<std::size_t> count = checked_product(rows, cols);
    if (!count) throw CompileError::graph("matrix size mismatch");
    std::vector<float> out(*count);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            float sum = 0.0f;
            for (std::size_t k = 0; k < inner; ++k) sum = a[r * inner + k] * b[k * cols + c] + sum;
            out[r * cols + c] = sum;
        }
    }
    return out;
}

// Runs one pre-norm encoder block: layer norm, Q/K/V projections, per-head attention, an output
// projection with a residual add, a second layer norm, then a GELU feed-forward with a second
// residual add.
std::vector<float> encoder_reference(const EncoderConfig& config, std::span<const float> input,
                                     const EncoderWeights& weights) {
    const std::size_t s = config.sequence;
    const std::size_t h = config.hidden;
    const std::size_t f = config.feed_forward;
    // No input has a length that does not fit a machine word, so that is a mismatch too.
    if (checked_product(s, h) != input.size()) throw CompileError::graph("encoder input size mismatch");
    // Guards the division by heads when the head size is computed below.
    if (config.heads == 0) throw CompileError::graph("invalid encoder dimensions");
    const std::size_t hh = dimension(h, h);
    const std::size_t hf = dimension(h, f);
    const std::size_t ss = dimension(s, s);
    if (weights.wq.size() != hh || weights.wk.size() != hh || weights.wv.size() != hh || weights.wo.size() != hh ||
        weights.w1.size() != hf || weights.w2.size() != hf)
        throw CompileError::graph("encoder weights size mismatch");

    const std::vector<float> norm1 = layer_norm(input, s, h, kLayerNormEpsilon);
    const std::vector<float> q = matmul(norm1, weights.wq, s, h, h);
    const std::vector<float> k = matmul(norm1, weights.wk, s, h, h);
    const std::vector<float> v = matmul(norm1, weights.wv, s, h, h);

    // s × h is already known to fit a word, because it was checked against the input length above.
    std::vector<float> context(s * h, 0.0f);
    // Head number n uses columns n·head_size up to (n+1)·head_size of every q, k and v row. With h
    // = 64 and 4 heads, the head size is 16 and the scores are divided by 4.
    const std::size_t head_size = h / config.heads;
    const float scale = std::sqrt(static_cast<float>(head_size));
    std::vector<float> scores(ss);
    for (std::size_t head = 0; head < config.heads; ++head) {
        const std::size_t first = head * head_size;
        std::fill(scores.begin(), scores.end(), 0.0f);
        for (std::size_t i = 0; i < s; ++i) {
            for (std::size_t j = 0; j < s; ++j) {
                float sum = 0.0f;
                for (std::size_t d = 0; d < head_size; ++d) sum = q[i * h + first + d] * k[j * h + first + d] + sum;
                scores[i * s + j] = sum / scale;
            }
        }
        softmax_rows(scores, s, s);
        for (std::size_t i = 0; i < s; ++i) {
            for (std::size_t d = 0; d < head_size; ++d) {
                float sum = 0.0f;
                for (std::size_t j = 0; j < s; ++j) sum = scores[i * s + j] * v[j * h + first + d] + sum;
                context[i * h + first + d] = sum;
            }
        }
    }

    const std::vector<float> projected = matmul(context, weights.wo, s, h, h);
    std::vector<float> residual(s * h);
    for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = input[i] + projected[i];
    const std::vector<float> norm2 = layer_norm(residual, s, h, kLayerNormEpsilon);
    std::vector<float> up = matmul(norm2, weights.w1, s, h, f);
    for (float& x : up) x = gelu(x);
    const std::vector<float> down = matmul(up, weights.w2, s, f, h);
    std::vector<float> output(s * h);
    for (std::size_t i = 0; i < output.size(); ++i) output[i] = residual[i] + down[i];
    return output;
}

}  // namespace vqu::compiler
