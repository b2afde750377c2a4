/*
 * Builds the encoder block as a graph, with a normalised attention step and a normalised
 * feed-forward step, each closed by a residual add. Each builder call appends its operation after
 * the ones it reads, so the call order below is the execution order.
 */
#include "vqu/compiler/error.hpp"
#include "vqu/compiler/encoder.hpp"

namespace vqu::compiler {

Graph encoder_graph(const EncoderConfig& config) {
    const std::size_t s = config.sequence;
    const std::size_t h = config.hidden;
    const std::size_t f = config.feed_forward;
    // The graph's own attention is one head; the head count must still split the width, as the
    // reference model of the same dimensions needs.
    if (h == 0 || s == 0 || config.heads == 0 || h % config.heads != 0)
        throw CompileError::graph("invalid encoder dimensions");

    Graph g;
    // With the default config the input is 32 x 64, the square weights are 64 x 64, w1 is 64 x 256
    // and w2 is 256 x 64.
    const TensorId input = g.input("input", {s, h});
    const TensorId wq = g.weight("wq", {h, h});
    const TensorId wk = g.weight("wk", {h, h});
    const TensorId wv = g.weight("wv", {h, h});
    const TensorId wo = g.weight("wo", {h, h});
    const TensorId w1 = g.weight("w1", {h, f});
    const TensorId w2 = g.weight("w2", {f, h});

    const TensorId norm1 = g.layer_norm("norm1", input, kLayerNormEpsilon);
    const TensorId q = g.matmul("q", norm1, wq);
    const TensorId k = g.matmul("k", norm1, wk);
    const TensorId v = g.matmul("v", norm1, wv);
    // k becomes H x S, so q (S x H) times it gives S x S scores, 32 x 32 by default.
    const TensorId k_transpose = g.transpose("k_transpose", k, {1, 0});
    const TensorId scores = g.matmul("attention_scores", q, k_transpose);
    // Axis 1 normalises each row of scores, so each query's weights over all keys sum to one.
    const TensorId softmax = g.softmax("attention_softmax", scores, 1);
    const TensorId context = g.matmul("attention_context", softmax, v);
    const TensorId projection = g.matmul("attention_projection", context, wo);
    // The residual adds the raw input, not norm1.
    const TensorId residual = g.add("attention_residual", input, projection);
    const TensorId norm2 = g.layer_norm("norm2", residual, kLayerNormEpsilon);
    const TensorId up = g.matmul("ffn_up", norm2, w1);
    const TensorId activated = g.gelu("ffn_gelu", up);
    const TensorId down = g.matmul("ffn_down", activated, w2);
    // The second residual adds the attention result, not norm2, so the output keeps the input's S
    // x H shape.
    const TensorId output = g.add("ffn_residual", residual, down);
    g.mark_output(output);
    return g;
}

}  // namespace vqu::compiler
