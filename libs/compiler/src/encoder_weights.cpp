// Weights from a fixed integer rule: element i of a matrix is ((i * 17 + salt * 31) mod 101) - 50
// scaled by 1 / sqrt(50 * rows), which keeps every matrix small, varied and reproducible.
#include <cmath>
#include <cstdint>
#include <optional>

#include "shape_math.hpp"
#include "vqu/compiler/error.hpp"
#include "vqu/compiler/encoder.hpp"

namespace vqu::compiler {

namespace {

std::vector<float> matrix(std::size_t rows, std::size_t cols, std::uint64_t salt) {
    const std::optional<std::size_t> count = checked_product(rows, cols);
    if (!count) throw CompileError::graph("invalid encoder dimensions");
    const float divisor = std::sqrt(50.0f * static_cast<float>(rows));
    std::vector<float> out(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        const std::uint64_t k = (std::uint64_t{i} * 17 + salt * 31) % 101;
        const float numerator = static_cast<float>(k) + -50.0f;
        out[i] = numerator / divisor;
    }
    return out;
}

}  // namespace

EncoderWeights EncoderWeights::deterministic(const EncoderConfig& config) {
    const std::size_t h = config.hidden;
    const std::size_t f = config.feed_forward;
    EncoderWeights w;
    w.wq = matrix(h, h, 1);
    w.wk = matrix(h, h, 2);
    w.wv = matrix(h, h, 3);
    w.wo = matrix(h, h, 4);
    w.w1 = matrix(h, f, 5);
    w.w2 = matrix(f, h, 6);
    return w;
}

}  // namespace vqu::compiler
