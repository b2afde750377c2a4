/*
 * Checks that encoder_graph builds a fixed chain of norm, attention and feed-forward steps whose
 * shapes follow the configured sequence, width and feed-forward widths, and that it rejects
 * dimensions the heads cannot split. Also checks that EncoderWeights::deterministic fills each
 * matrix from a closed-form rule, so the results can be compared bit for bit. Graphs are compared
 * by tensor index: the seven tensors without a producer come first, and each later tensor i is the
 * output of operation i - 7. Failures are read as display text, through error_text or, when the
 * whole compiler runs, through compile_error.
 */
#include "vqu/compiler/encoder.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_text.hpp"
#include "vqu/compiler/compile.hpp"
#include "vqu/compiler/error.hpp"

namespace vqu::compiler {
namespace {

// With the default configuration (sequence 32, width 64, feed-forward 256, by the shapes below),
// each row lists one tensor in index order, and inputs are tensor indices: q at 8 is the product
// of norm1 at 7 and wq at 1.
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
    // Seven leaf tensors plus one output per operation give 22 tensors and 15 operations, and only
    // ffn_residual at 21 is marked as an output.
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
        // Operations are stored in the order of the tensors they make, so tensor i comes from
        // operation i - 7, which also carries that tensor's name.
        const Op& op = g.ops[i - 7];
        EXPECT_EQ(t.producer, std::optional<OpId>(op.id));
        EXPECT_EQ(op.name, t.name);
        EXPECT_EQ(op.output.value, i);
        std::vector<std::size_t> inputs;
        for (const TensorId id : op.inputs) inputs.push_back(id.value);
        EXPECT_EQ(inputs, expected[i].inputs) << t.name;
    }
    // The transpose swaps both axes of k, so q times k_transpose gives the 32 by 32 scores, and
    // softmax over axis 1 normalizes each row of those scores.
    const std::vector<OpKind> kinds = {LayerNorm{1e-5f}, MatMul{}, MatMul{}, MatMul{},         Transpose{{1, 0}},
                                       MatMul{},         Softmax{1}, MatMul{}, MatMul{},       Add{},
                                       LayerNorm{1e-5f}, MatMul{}, Gelu{},   MatMul{},         Add{}};
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(g.ops[i].kind, kinds[i]) << g.ops[i].name;
    // Reads the stored epsilon's bits directly rather than relying on OpKind equality.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(std::get<LayerNorm>(g.ops[0].kind).epsilon), 0x3727C5ACu);
    EXPECT_NO_THROW(g.validate());
}

// In these cases a configuration is rejected when the sequence, width or heads is zero or when the
// heads do not divide the width. The feed-forward width is not checked. For example, 64 over 3
// heads leaves a remainder and fails, while 12 over 3 passes even with a sequence of 5.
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
        {{5, 12, 3, 7}, true},    // the width splits, the sequence does not
        {{6, 10, 3, 9}, false},   // the sequence and feed-forward split, the width does not
        {{7, 12, 5, 10}, false},
        {{3, 12, 24, 5}, false},  // more heads than columns
        {{7, 15, 5, 0}, true},
    };
    for (const auto& c : cases) {
        const EncoderConfig& d = c.config;
        // A build that does not throw must still produce all 22 tensors; a throw becomes its
        // display text, including the invalid graph prefix.
        const std::string error = error_text([&] { EXPECT_EQ(encoder_graph(d).tensors.size(), 22u); });
        EXPECT_EQ(error, c.valid ? "" : "invalid graph: invalid encoder dimensions")
            << d.sequence << " " << d.hidden << " " << d.heads << " " << d.feed_forward;
    }
}

// Sequence, width and feed-forward width all different and none a default, so an extent taken
// from the wrong dimension shows.
TEST(EncoderGraph, ShapesFollowTheDimensions) {
    // Width 6 splits over 3 heads, and the extents 5, 6 and 7 keep every dimension
    // distinguishable.
    const Graph g = encoder_graph(EncoderConfig{5, 6, 3, 7});
    // Same index order as the default test: k_transpose at 11 is {6, 5}, the scores at 12 and 13
    // are {5, 5}, and ffn_up and ffn_gelu at 18 and 19 are {5, 7}.
    const Shape expected[] = {{5, 6}, {6, 6}, {6, 6}, {6, 6}, {6, 6}, {6, 7}, {7, 6}, {5, 6},
                              {5, 6}, {5, 6}, {5, 6}, {6, 5}, {5, 5}, {5, 5}, {5, 6}, {5, 6},
                              {5, 6}, {5, 6}, {5, 7}, {5, 7}, {5, 6}, {5, 6}};
    ASSERT_EQ(g.tensors.size(), std::size(expected));
    ASSERT_EQ(g.ops.size(), 15u);
    EXPECT_EQ(g.outputs, std::vector<TensorId>{TensorId{21}});
    for (std::size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(g.tensors[i].shape, expected[i]) << g.tensors[i].name;
    for (const std::size_t op : {0u, 10u})
        EXPECT_EQ(std::bit_cast<std::uint32_t>(std::get<LayerNorm>(g.ops[op].kind).epsilon), 0x3727C5ACu);
    EXPECT_EQ(g.ops[4].kind, OpKind(Transpose{{1, 0}}));
    EXPECT_EQ(g.ops[6].kind, OpKind(Softmax{1}));
    EXPECT_NO_THROW(g.validate());
}

// The builder accepts a zero feed-forward width, but compiling rejects the graph because w1, of
// shape [64, 0], has a zero extent.
TEST(EncoderGraph, ZeroFeedForwardFailsValidation) {
    EXPECT_EQ(compile_error(encoder_graph(EncoderConfig{32, 64, 4, 0}), CompilerOptions{}),
              "invalid graph: invalid tensor w1");
}

TEST(EncoderWeights, ShapesAndFirstElements) {
    const EncoderWeights w = EncoderWeights::deterministic(EncoderConfig{});
    // Each attention matrix is 64 by 64 = 4096 elements, and each feed-forward matrix is 64 by 256
    // = 16384.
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
    // Comparing bit patterns catches a one-ulp difference that a float tolerance would hide.
    for (const auto& c : cases) EXPECT_EQ(std::bit_cast<std::uint32_t>(c.value), c.bits) << c.what;
}

TEST(EncoderWeights, OnlyWidthsMatter) {
    // a and b differ in sequence and heads, yet their matrices match. Halving the feed-forward
    // width to 128 gives 64 by 128 = 8192 elements.
    const EncoderWeights a = EncoderWeights::deterministic(EncoderConfig{32, 64, 4, 256});
    const EncoderWeights b = EncoderWeights::deterministic(EncoderConfig{7, 64, 1, 256});
    EXPECT_EQ(a.wq, b.wq);
    EXPECT_EQ(a.w2, b.w2);
    const EncoderWeights c = EncoderWeights::deterministic(EncoderConfig{32, 64, 4, 128});
    EXPECT_EQ(c.w1.size(), 8192u);
    EXPECT_EQ(c.w2.size(), 8192u);
}

// Every element of every matrix for widths other than the defaults, against the rule evaluated in
// double and rounded once per step: the divisor goes by the matrix's own row count (H for w1, F for
// w2) and each matrix has its own salt.
TEST(EncoderWeights, EveryElementAtOtherWidths) {
    // Element i is ((17i + 31 salt) mod 101 - 50) / sqrt(50 rows). For wq at width 64 (salt 1),
    // element 0 is 31 - 50 = -19 and element 1 is 48 - 50 = -2, each over sqrt(3200).
    const auto expected = [](std::size_t rows, std::size_t cols, std::uint64_t salt) {
        // The row count and the scaled count are each rounded to float, and the root is rounded
        // again, so every step matches a float computation.
        const float scaled_rows = static_cast<float>(50.0 * static_cast<double>(static_cast<float>(rows)));
        const double divisor = static_cast<float>(std::sqrt(static_cast<double>(scaled_rows)));
        std::vector<std::uint32_t> out;
        for (std::uint64_t i = 0; i < rows * cols; ++i) {
            const double numerator = static_cast<double>((i * 17 + salt * 31) % 101) - 50.0;
            out.push_back(std::bit_cast<std::uint32_t>(static_cast<float>(numerator / divisor)));
        }
        return out;
    };
    const auto bits = [](const std::vector<float>& values) {
        std::vector<std::uint32_t> out;
        for (const float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
        return out;
    };
    const EncoderConfig configs[] = {{5, 6, 3, 7}, {3, 30, 4, 11}, {2, 12, 5, 80}};
    for (const EncoderConfig& config : configs) {
        const std::size_t h = config.hidden, f = config.feed_forward;
        const EncoderWeights w = EncoderWeights::deterministic(config);
        EXPECT_EQ(bits(w.wq), expected(h, h, 1)) << h << " " << f;
        EXPECT_EQ(bits(w.wk), expected(h, h, 2)) << h << " " << f;
        EXPECT_EQ(bits(w.wv), expected(h, h, 3)) << h << " " << f;
        EXPECT_EQ(bits(w.wo), expected(h, h, 4)) << h << " " << f;
        // w1 is width by feed-forward and divides by the width; w2 is the reverse and divides by
        // the feed-forward width.
        EXPECT_EQ(bits(w.w1), expected(h, f, 5)) << h << " " << f;
        EXPECT_EQ(bits(w.w2), expected(f, h, 6)) << h << " " << f;
    }
}

TEST(EncoderWeights, OverflowingSizeIsRejected) {
    // A width of 2^33 makes width times width 2^66, beyond a 64-bit size_t, so sizing wq must
    // throw instead of wrapping.
    EXPECT_THROW(EncoderWeights::deterministic(EncoderConfig{1, std::size_t{1} << 33, 1, 1}), CompileError);
}

}  // namespace
}  // namespace vqu::compiler
