#include "memory_plan.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compile_steps.hpp"
#include "error_text.hpp"
#include "vqu/compiler/compile.hpp"
#include "vqu/compiler/error.hpp"
#include "vqu/compiler/encoder.hpp"
#include "vqu/support/memory_map.hpp"

namespace vqu::compiler {
namespace {

constexpr std::uint32_t kBase = memory_map::kDataBase;
constexpr std::uint32_t kKib = 1024;

std::vector<const Allocation*> on_tile(const Schedule& s, std::uint16_t tile) {
    std::vector<const Allocation*> out;
    for (const Allocation& a : s.allocations) {
        if (a.tile == tile) out.push_back(&a);
    }
    return out;
}

TEST(AlignU32, RoundsUpWithinThirtyTwoBits) {
    EXPECT_EQ(align_u32(0, 16), 0u);
    EXPECT_EQ(align_u32(1, 16), 16u);
    EXPECT_EQ(align_u32(16, 16), 16u);
    EXPECT_EQ(align_u32(17, 16), 32u);
    EXPECT_EQ(align_u32(0xFFFFFFF0u, 16), 0xFFFFFFF0u);
    EXPECT_EQ(align_u32(0xFFFFFFF1u, 16), std::nullopt);
    EXPECT_EQ(align_u32(0xFFFFFFFFu, 1), 0xFFFFFFFFu);
    EXPECT_EQ(align_u32(7, 0), 7u);
}

TEST(LifetimesOverlap, ClosedRanges) {
    EXPECT_TRUE(lifetimes_overlap(0, 3, 3, 5));  // touching counts
    EXPECT_TRUE(lifetimes_overlap(3, 5, 0, 3));
    EXPECT_TRUE(lifetimes_overlap(0, 10, 4, 4));
    EXPECT_FALSE(lifetimes_overlap(0, 2, 3, 5));
    EXPECT_FALSE(lifetimes_overlap(6, 9, 3, 5));
}

class DefaultEncoder : public ::testing::Test {
protected:
    Graph graph = encoder_graph(EncoderConfig{});
    Schedule schedule = compile(graph, CompilerOptions{});
};

TEST_F(DefaultEncoder, Lifetimes) {
    const std::map<std::string, std::pair<std::size_t, std::size_t>> expected = {
        {"input", {0, 10}},
        {"wq", {0, 1}},
        {"wk", {0, 2}},
        {"wv", {0, 3}},
        {"wo", {0, 9}},
        {"w1", {0, 13}},
        {"w2", {0, 15}},
        {"norm1", {0, 3}},
        {"q", {1, 5}},
        {"k", {2, 4}},
        {"v", {3, 8}},
        {"k_transpose", {4, 5}},
        {"attention_scores", {5, 6}},
        {"attention_softmax", {6, 8}},
        {"attention_context", {8, 9}},
        {"attention_projection", {9, 10}},
        {"attention_residual", {10, 16}},
        {"norm2", {11, 13}},
        {"ffn_up", {13, 14}},
        {"ffn_gelu", {14, 15}},
        {"ffn_down", {15, 16}},
        {"ffn_residual", {16, 17}},
    };
    ASSERT_EQ(schedule.allocations.size(), 360u);
    for (const Allocation& a : schedule.allocations) {
        const std::string& name = graph.tensors[a.tensor.value].name;
        EXPECT_EQ(std::make_pair(a.live_from, a.live_until), expected.at(name)) << name;
        EXPECT_EQ(a.size, kKib);
    }
}

TEST_F(DefaultEncoder, TileZeroAddresses) {
    const std::vector<std::pair<std::string, std::uint32_t>> expected = {
        {"input", 0},
        {"wq", 1},
        {"wk", 2},
        {"wv", 3},
        {"wo", 4},
        {"w1", 5},
        {"w2", 6},
        {"norm1", 7},
        {"q", 8},
        {"k", 1},
        {"v", 2},
        {"k_transpose", 3},
        {"attention_scores", 1},
        {"attention_softmax", 3},
        {"attention_context", 1},
        {"attention_projection", 2},
        {"attention_residual", 1},
        {"norm2", 0},
        {"ffn_up", 2},
        {"ffn_gelu", 0},
        {"ffn_down", 2},
        {"ffn_residual", 0},
    };
    const auto tile0 = on_tile(schedule, 0);
    ASSERT_EQ(tile0.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(graph.tensors[tile0[i]->tensor.value].name, expected[i].first);
        EXPECT_EQ(tile0[i]->address, kBase + expected[i].second * kKib) << expected[i].first;
    }
}

TEST_F(DefaultEncoder, AllocationOrder) {
    // The input's shares on tiles 0 to 7 at data_base, then wq's on tiles 0 to 15.
    for (std::uint16_t t = 0; t < 8; ++t) {
        EXPECT_EQ(schedule.allocations[t].tensor.value, 0u);
        EXPECT_EQ(schedule.allocations[t].tile, t);
        EXPECT_EQ(schedule.allocations[t].address, kBase);
    }
    for (std::uint16_t t = 0; t < 16; ++t) {
        EXPECT_EQ(schedule.allocations[8 + t].tensor.value, 1u);
        EXPECT_EQ(schedule.allocations[8 + t].tile, t);
    }
}

TEST_F(DefaultEncoder, PeaksPerTile) {
    ASSERT_EQ(schedule.peak_sram.size(), 64u);
    for (const auto& [tile, peak] : schedule.peak_sram) {
        const std::uint32_t kib = tile < 8 ? 9 : tile < 16 ? 6 : tile < 32 ? 3 : 2;
        EXPECT_EQ(peak, kib * kKib) << "tile " << tile;
    }
}

TEST_F(DefaultEncoder, LiveSharesNeverShareBytes) {
    for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
        for (std::size_t j = i + 1; j < schedule.allocations.size(); ++j) {
            const Allocation& a = schedule.allocations[i];
            const Allocation& b = schedule.allocations[j];
            if (a.tile != b.tile || !lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until)) continue;
            EXPECT_TRUE(a.address + a.size <= b.address || b.address + b.size <= a.address) << i << " " << j;
        }
    }
}

TEST(PlanMemory, OneTilePeakAndLimit) {
    const Graph g = encoder_graph(EncoderConfig{});
    const Schedule s = compile(g, CompilerOptions{1, kBase, memory_map::kDataLimit});
    EXPECT_EQ(s.phases.size(), 15u);
    EXPECT_EQ(s.allocations.size(), 22u);
    ASSERT_EQ(s.peak_sram.size(), 1u);
    EXPECT_EQ(s.peak_sram.at(0), 216 * kKib);
    EXPECT_EQ(compile_error(g, CompilerOptions{1, kBase, kBase + 216 * kKib}), "");
    EXPECT_EQ(compile_error(g, CompilerOptions{1, kBase, kBase + 216 * kKib - 1}),
              "SRAM allocation failed: tile 0 exceeds data limit allocating q");
}

TEST(PlanMemory, LimitOfOneShare) {
    const Graph g = encoder_graph(EncoderConfig{});
    EXPECT_EQ(compile_error(g, CompilerOptions{64, kBase, kBase + kKib}),
              "SRAM allocation failed: tile 0 exceeds data limit allocating wq");
}

TEST(PlanMemory, AddressOverflow) {
    const Graph g = encoder_graph(EncoderConfig{});
    EXPECT_EQ(compile_error(g, CompilerOptions{64, 0xFFFFFF00u, 0xFFFFFFFFu}), "SRAM allocation failed: address overflow");
}

// One input of `elements` floats that is also the output: one share on one tile.
Graph single_tensor(std::size_t elements) {
    Graph g;
    g.mark_output(g.input("x", {elements}));
    return g;
}

TEST(PlanMemory, ShareSizesAtThe32BitEdge) {
    // 2^32 - 16 bytes is the largest share that stays in 32 bits once aligned.
    const Schedule s = compile(single_tensor((std::size_t{1} << 30) - 4), CompilerOptions{1, 0, 0xFFFFFFFFu});
    ASSERT_EQ(s.allocations.size(), 1u);
    EXPECT_EQ(s.allocations[0].size, 0xFFFFFFF0u);
    EXPECT_EQ(s.allocations[0].live_from, 0u);
    EXPECT_EQ(s.allocations[0].live_until, 0u);  // an output of a schedule without phases
    EXPECT_EQ(s.peak_sram.at(0), 0xFFFFFFF0u);
    // 2^32 - 8 bytes round up to 2^32; 8 GiB would lose its high bits.
    for (const std::size_t elements : {(std::size_t{1} << 30) - 2, std::size_t{1} << 31, (std::size_t{1} << 32) + 4}) {
        EXPECT_EQ(compile_error(single_tensor(elements), CompilerOptions{1, 0, 0xFFFFFFFFu}),
                  "SRAM allocation failed: address overflow")
            << elements;
    }
}

TEST(PlanMemory, TouchingLifetimesOverlapAndDisjointOnesReuse) {
    // a -> b -> c -> d, all one share on tile 0: b's producing phase is a's last reader.
    Graph g;
    const TensorId a = g.input("a", {4});
    const TensorId b = g.gelu("b", a);
    const TensorId c = g.gelu("c", b);
    const TensorId d = g.gelu("d", c);
    g.mark_output(d);
    const Schedule s = compile(g, CompilerOptions{});
    ASSERT_EQ(s.allocations.size(), 4u);
    EXPECT_EQ(s.allocations[0].address, kBase);       // a: 0..0
    EXPECT_EQ(s.allocations[1].address, kBase + 16);  // b: 0..1, touches a
    EXPECT_EQ(s.allocations[2].address, kBase);       // c: 1..2, free of a
    EXPECT_EQ(s.allocations[3].address, kBase + 16);  // d: 2..3
    EXPECT_EQ(s.peak_sram.at(0), 32u);
}

TEST(PlanMemory, RestartsTheScanAfterMoving) {
    // When r (32 bytes) is placed on tile 0, the tile's list holds p at 32 before q at 0. Moving
    // past q lands on p, which the scan had already passed, so it must start over.
    Graph g;
    const TensorId a = g.input("a", {4});
    const TensorId b = g.input("b", {4});
    const TensorId p = g.input("p", {4});
    const TensorId c = g.input("c", {8});
    const TensorId x = g.add("x", a, b);  // phase 0
    const TensorId q = g.gelu("q", x);    // phase 1
    const TensorId r = g.gelu("r", c);    // phase 2, also reading p
    g.ops[2].inputs = {c, p};
    g.mark_output(q);
    g.mark_output(r);
    const Schedule s = compile(g, CompilerOptions{});
    std::map<std::string, std::uint32_t> offset;
    for (const Allocation& al : s.allocations) offset[g.tensors[al.tensor.value].name] = al.address - kBase;
    const std::map<std::string, std::uint32_t> expected = {{"a", 0},  {"b", 16}, {"p", 32}, {"c", 48},
                                                           {"x", 80}, {"q", 0},  {"r", 80}};
    EXPECT_EQ(offset, expected);
}

TEST(PlanMemory, RejectsPlansOfAnotherGraph) {
    const Graph g = encoder_graph(EncoderConfig{});
    const Schedule s = compile(g, CompilerOptions{});
    const CompilerOptions options;
    std::vector<Layout> layouts = s.layouts;
    layouts.pop_back();
    EXPECT_THROW(plan_memory(g, layouts, s.phases, options), CompileError);
    layouts = s.layouts;
    layouts[3].alignment = 0;
    EXPECT_THROW(plan_memory(g, layouts, s.phases, options), CompileError);
    std::vector<Phase> phases = s.phases;
    phases.push_back(Compute{OpId{15}, {}});
    EXPECT_THROW(plan_memory(g, s.layouts, phases, options), CompileError);
    phases = s.phases;
    phases.push_back(Exchange{{Transfer{0, 1, TensorId{22}, 4}}});
    EXPECT_THROW(plan_memory(g, s.layouts, phases, options), CompileError);
    Graph bad_output = g;
    bad_output.outputs.push_back(TensorId{22});
    EXPECT_EQ(error_text([&] { plan_memory(bad_output, s.layouts, s.phases, options); }),
              "invalid graph: schedule does not match graph");
}

}  // namespace
}  // namespace vqu::compiler
