// The fixed transformer-encoder workload: its dimensions, its graph and reproducible weights.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vqu/compiler/graph.hpp"

namespace vqu::compiler {

// Both layer norms of the block, in the graph and in the host reference model.
constexpr float kLayerNormEpsilon = 1e-5f;
static_assert(std::bit_cast<std::uint32_t>(kLayerNormEpsilon) == 0x3727C5ACu);

struct EncoderConfig {
    std::size_t sequence = 32;      // token rows S
    std::size_t hidden = 64;        // model width H
    std::size_t heads = 4;          // attention heads; only the host reference model splits by them
    std::size_t feed_forward = 256; // feed-forward width F
};

// The encoder block as a graph: 22 tensors, 15 operations, one output. Its attention is a single
// unscaled head. Throws CompileError for dimensions that cannot make a block.
Graph encoder_graph(const EncoderConfig& config);

// Row-major matrices: wq, wk, wv, wo are H x H, w1 is H x F, w2 is F x H.
struct EncoderWeights {
    std::vector<float> wq;
    std::vector<float> wk;
    std::vector<float> wv;
    std::vector<float> wo;
    std::vector<float> w1;
    std::vector<float> w2;

    // Weights from a fixed integer rule, no random source. Throws CompileError when a matrix's
    // element count does not fit a machine word.
    static EncoderWeights deterministic(const EncoderConfig& config);
};

}  // namespace vqu::compiler
