// The host reference model: an encoder block evaluated in single precision, with attention split
// into heads and scaled. Every sum runs in a fixed order from a fixed start value and nothing is
// contracted into fused multiply-adds, so the result is the same to the bit on every run.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "vqu/compiler/encoder.hpp"

namespace vqu::compiler {

// The S x H output for an S x H input. Throws CompileError when the input or a weight matrix does
// not have the size the dimensions give, or when `heads` is 0.
std::vector<float> encoder_reference(const EncoderConfig& config, std::span<const float> input,
                                     const EncoderWeights& weights);

// Each row normalised to mean 0 and variance 1, without gain or bias. Throws CompileError when
// `x` is not rows x cols.
std::vector<float> layer_norm(std::span<const float> x, std::size_t rows, std::size_t cols, float epsilon);

// Each row replaced by its softmax. Throws CompileError when `values` is not rows x cols.
void softmax_rows(std::span<float> values, std::size_t rows, std::size_t cols);

// The tanh approximation of GELU.
float gelu(float x);

// (rows x inner) times (inner x cols). Throws CompileError when a or b has another size.
std::vector<float> matmul(std::span<const float> a, std::span<const float> b, std::size_t rows, std::size_t inner,
                          std::size_t cols);

}  // namespace vqu::compiler
