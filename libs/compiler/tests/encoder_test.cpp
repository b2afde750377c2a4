#include "vqu/compiler/encoder.hpp"

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_text.hpp"
#include "vqu/compiler/compile.hpp"
#include "vqu/compiler/error.hpp"

namespace vqu::compiler {
namespace {

TEST(EncoderGraph, DefaultTensorsAndOperations) {
    const Graph g = encoder_graph(EncoderConfig{});
    const struct {
        const char* name;
        TensorKind kind;
        Shape shape;
        std::vector<std::size_t> inputs;  // of the producing operation
    } expected[] = {
        {"input", TensorKind::Input, {32, 64}, {}},
        {"wq", TensorKind::Weight, {64, 64}, {}},
        {"wk", TensorKind::Weight, {64, 64}, {}},
        {"wv", TensorKind::Weight, {64, 64}, {}},
        {"wo", TensorKind::Weight, {64, 64}, {}},
        {"w1", TensorKind::Weight, {64, 256}, {}},
        {"w2", TensorKind::Weight, {256, 64}, {}},
        {"norm1", TensorKind::Intermediate, {32, 64}, {0}},
        {"q", TensorKind::Intermediate, {32, 64}, {7, 1}},
        {"k", TensorKind::Intermediate, {32, 64}, {7, 2}},
        {"v", TensorKind::Intermediate, {32, 64}, {7, 3}},
        {"k_transpose", TensorKind::Intermediate, {64, 32}, {9}},
        {"attention_scores", TensorKind::Intermediate, {32, 32}, {8, 11}},
        {"attention_softmax", TensorKind::Intermediate, {32, 32}, {12}},
        {"attention_context", TensorKind::Intermediate, {32, 64}, {13, 10}},
        {"attention_projection", TensorKind::Intermediate, {32, 64}, {14, 4}},
        {"attention_residual", TensorKind::Intermediate, {32, 64}, {0, 15}},
        {"norm2", TensorKind::Intermediate, {32, 64}, {16}},
        {"ffn_up", TensorKind::Intermediate, {32, 256}, {17, 5}},
        {"ffn_gelu", TensorKind::Intermediate, {32, 256}, {18}},
        {"ffn_down", TensorKind::Intermediate, {32, 64}, {19, 6}},
        {"ffn_residual", TensorKind::Output, {32, 64}, {16, 20}},
    };
    ASSERT_EQ(g.tensors.size(), 22u);
    ASSERT_EQ(g.ops.size(), 15u);
    EXPECT_EQ(g.outputs, std::vector<TensorId>{TensorId{21}});
    for (std::size_t i = 0; i < 22; ++i) {
        const Tensor& t = g.tensors[i];
        EXPECT_EQ(t.name, expected[i].name);
        EXPECT_EQ(t.kind, expected[i].kind) << t.name;
        EXPECT_EQ(t.shape, expected[i].shape) << t.name;
        if (i < 7) {
            EXPECT_FALSE(t.producer.has_value()) << t.name;
            continue;
        }
        const Op& op = g.ops[i - 7];
        EXPECT_EQ(t.producer, std::optional<OpId>(op.id));
        EXPECT_EQ(op.name, t.name);
        EXPECT_EQ(op.output.value, i);
        std::vector<std::size_t> inputs;
        for (const TensorId id : op.inputs) inputs.push_back(id.value);
        EXPECT_EQ(inputs, expected[i].inputs) << t.name;
    }
    const std::vector<OpKind> kinds = {LayerNorm{1e-5f}, MatMul{}, MatMul{}, MatMul{},         Transpose{{1, 0}},
                                       MatMul{},         Softmax{1}, MatMul{}, MatMul{},       Add{},
                                       LayerNorm{1e-5f}, MatMul{}, Gelu{},   MatMul{},         Add{}};
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(g.ops[i].kind, kinds[i]) << g.ops[i].name;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(std::get<LayerNorm>(g.ops[0].kind).epsilon), 0x3727C5ACu);
    EXPECT_NO_THROW(g.validate());
}

TEST(EncoderGraph, Dimensions) {
    const struct {
        EncoderConfig config;
        bool valid;
    } cases[] = {
        {{32, 64, 3, 256}, false},  // heads do not split the width
        {{0, 64, 4, 256}, false},
        {{32, 0, 4, 256}, false},
        {{32, 64, 0, 256}, false},
        {{32, 64, 64, 256}, true},
        {{1, 1, 1, 1}, true},
        {{32, 64, 4, 0}, true},  // rejected later, when compiled
    };
    for (const auto& c : cases) {
        const EncoderConfig& d = c.config;
        const std::string error = error_text([&] { EXPECT_EQ(encoder_graph(d).tensors.size(), 22u); });
        EXPECT_EQ(error, c.valid ? "" : "invalid graph: invalid encoder dimensions")
            << d.sequence << " " << d.hidden << " " << d.heads << " " << d.feed_forward;
    }
}

TEST(EncoderGraph, ZeroFeedForwardFailsValidation) {
    EXPECT_EQ(compile_error(encoder_graph(EncoderConfig{32, 64, 4, 0}), CompilerOptions{}),
              "invalid graph: invalid tensor w1");
}

TEST(EncoderWeights, ShapesAndFirstElements) {
    const EncoderWeights w = EncoderWeights::deterministic(EncoderConfig{});
    EXPECT_EQ(w.wq.size(), 4096u);
    EXPECT_EQ(w.wk.size(), 4096u);
    EXPECT_EQ(w.wv.size(), 4096u);
    EXPECT_EQ(w.wo.size(), 4096u);
    EXPECT_EQ(w.w1.size(), 16384u);
    EXPECT_EQ(w.w2.size(), 16384u);
    // Bit patterns from an independent evaluation: -19 / sqrt(3200), -2 / sqrt(3200), 12 / sqrt(3200),
    // -27 / sqrt(3200), 4 / sqrt(3200), 35 / sqrt(12800), -15 / sqrt(12800).
    const struct {
        const char* what;
        float value;
        std::uint32_t bits;
    } cases[] = {
        {"wq[0]", w.wq[0], 0xBEABF7E7}, {"wq[1]", w.wq[1], 0xBD10D0C3}, {"wk[0]", w.wk[0], 0x3E593924},
        {"wo[0]", w.wo[0], 0xBEF46048}, {"w1[0]", w.w1[0], 0x3D90D0C3}, {"w2[0]", w.w2[0], 0x3E9E6455},
        {"w2[3]", w.w2[3], 0xBE07C3B6},
    };
    for (const auto& c : cases) EXPECT_EQ(std::bit_cast<std::uint32_t>(c.value), c.bits) << c.what;
}

TEST(EncoderWeights, OnlyWidthsMatter) {
    const EncoderWeights a = EncoderWeights::deterministic(EncoderConfig{32, 64, 4, 256});
    const EncoderWeights b = EncoderWeights::deterministic(EncoderConfig{7, 64, 1, 256});
    EXPECT_EQ(a.wq, b.wq);
    EXPECT_EQ(a.w2, b.w2);
    const EncoderWeights c = EncoderWeights::deterministic(EncoderConfig{32, 64, 4, 128});
    EXPECT_EQ(c.w1.size(), 8192u);
    EXPECT_EQ(c.w2.size(), 8192u);
}

TEST(EncoderWeights, OverflowingSizeIsRejected) {
    EXPECT_THROW(EncoderWeights::deterministic(EncoderConfig{1, std::size_t{1} << 33, 1, 1}), CompileError);
}

}  // namespace
}  // namespace vqu::compiler
