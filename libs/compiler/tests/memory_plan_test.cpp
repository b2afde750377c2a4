#include "memory_plan.hpp"

#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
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
    const struct {
        std::uint32_t value;
        std::uint32_t alignment;
        std::optional<std::uint32_t> rounded;
    } cases[] = {
        {0, 16, 0u},
        {1, 16, 16u},
        {16, 16, 16u},
        {17, 16, 32u},
        {0xFFFFFFF0u, 16, 0xFFFFFFF0u},
        {0xFFFFFFF1u, 16, std::nullopt},
        {0xFFFFFFFFu, 1, 0xFFFFFFFFu},
        {7, 0, 7u},
        // Steps that are not powers of two: a mask would get these wrong.
        {50, 48, 96u},
        {96, 48, 96u},
        {97, 48, 144u},
        {1, 3, 3u},
        {6, 3, 6u},
        {0xFFFFFFFEu, 3, 0xFFFFFFFFu},  // 2^32 - 1 is a multiple of 3
        {0xFFFFFFFEu, 5, 0xFFFFFFFFu},
        {0xFFFFFFFEu, 7, std::nullopt},
        // Already aligned to a large step, and one past it.
        {0x80000000u, 0x80000000u, 0x80000000u},
        {0x80000001u, 0x80000000u, std::nullopt},
        {5, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {0, 0xFFFFFFFFu, 0u},
    };
    for (const auto& c : cases) EXPECT_EQ(align_u32(c.value, c.alignment), c.rounded) << c.value << " to " << c.alignment;
}

TEST(LifetimesOverlap, ClosedRanges) {
    const struct {
        std::size_t a_start, a_end, b_start, b_end;
        bool overlap;
    } cases[] = {
        {0, 3, 3, 5, true},  // touching counts, either way round
        {3, 5, 0, 3, true},
        {0, 10, 4, 4, true},
        {4, 4, 0, 10, true},
        {5, 5, 5, 5, true},
        {0, 2, 3, 5, false},  // one phase apart does not, either way round
        {3, 5, 0, 2, false},
        {6, 9, 3, 5, false},
        {0, 0, 1, 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lifetimes_overlap(c.a_start, c.a_end, c.b_start, c.b_end), c.overlap)
            << c.a_start << ".." << c.a_end << " and " << c.b_start << ".." << c.b_end;
    }
}

// Checks a plan against what first fit means, without following the planner's steps: on its tile,
// each share sits at the lowest of data_base and the aligned ends of the earlier shares alive with
// it where it collides with none of them. Returns the number of shares checked.
std::size_t expect_first_fit(const std::vector<Allocation>& plan, std::span<const Layout> layouts,
                             const CompilerOptions& options) {
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const Allocation& a = plan[i];
        const std::uint64_t step = layouts[a.tensor.value].alignment;
        std::vector<const Allocation*> alive;
        for (std::size_t j = 0; j < i; ++j) {
            const Allocation& e = plan[j];
            if (e.tile == a.tile && e.live_from <= a.live_until && a.live_from <= e.live_until) alive.push_back(&e);
        }
        const auto free_at = [&](std::uint64_t at) {
            for (const Allocation* e : alive) {
                if (at < std::uint64_t{e->address} + e->size && e->address < at + a.size) return false;
            }
            return true;
        };
        std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
        if (free_at(options.data_base)) lowest = options.data_base;
        for (const Allocation* e : alive) {
            const std::uint64_t at = (std::uint64_t{e->address} + e->size + step - 1) / step * step;
            if (at < lowest && free_at(at)) lowest = at;
        }
        EXPECT_EQ(a.address, lowest) << "share " << i << " of tensor " << a.tensor.value << " on tile " << a.tile;
        EXPECT_LE(std::uint64_t{a.address} + a.size, options.data_limit) << "share " << i;
    }
    return plan.size();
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

// d is computed in phase 2 and never read. Its lifetime ends at phase 0, below its start, yet it
// must not be written over x, which is alive from phase 1 to 3 at data_base.
TEST(PlanMemory, ATensorNobodyReadsStaysClearOfLiveShares) {
    Graph g;
    const TensorId a = g.input("a", {4});
    const TensorId p = g.gelu("p", a);  // phase 0
    const TensorId x = g.gelu("x", p);  // phase 1
    g.gelu("d", p);                     // phase 2
    g.mark_output(g.add("y", p, x));    // phase 3
    const Schedule s = compile(g, CompilerOptions{});
    std::vector<std::tuple<std::string, std::uint32_t, std::size_t, std::size_t>> plan;
    for (const Allocation& al : s.allocations)
        plan.emplace_back(g.tensors[al.tensor.value].name, al.address - kBase, al.live_from, al.live_until);
    const decltype(plan) expected = {
        {"a", 0, 0, 0}, {"p", 16, 0, 3}, {"x", 0, 1, 3}, {"d", 32, 2, 0}, {"y", 32, 3, 4},
    };
    EXPECT_EQ(plan, expected);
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

// data_base need not be aligned: the first share on a tile sits at data_base itself, and every
// share moved past another lands on the next multiple of 16 above that share's end.
class UnalignedBase : public ::testing::TestWithParam<std::uint32_t> {
protected:
    std::uint32_t base = GetParam();
    // How far the first multiple of 16 past a 1 KiB share at base lies beyond base + 1 KiB.
    std::uint32_t pad = (16 - base % 16) % 16;
    Graph graph = encoder_graph(EncoderConfig{});
};

TEST_P(UnalignedBase, MovedSharesRealign) {
    const CompilerOptions options{64, base, memory_map::kDataLimit};
    const Schedule s = compile(graph, options);
    ASSERT_EQ(s.allocations.size(), 360u);
    // Tile 0 keeps the shape of the default plan: the same slots, each but the first pushed up by pad.
    const std::vector<std::pair<std::string, std::uint32_t>> slots = {
        {"input", 0}, {"wq", 1}, {"wk", 2}, {"wv", 3}, {"wo", 4},
        {"w1", 5}, {"w2", 6}, {"norm1", 7}, {"q", 8}, {"k", 1},
        {"v", 2}, {"k_transpose", 3}, {"attention_scores", 1}, {"attention_softmax", 3}, {"attention_context", 1},
        {"attention_projection", 2}, {"attention_residual", 1}, {"norm2", 0}, {"ffn_up", 2}, {"ffn_gelu", 0},
        {"ffn_down", 2}, {"ffn_residual", 0},
    };
    const auto tile0 = on_tile(s, 0);
    ASSERT_EQ(tile0.size(), slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const auto& [name, slot] = slots[i];
        EXPECT_EQ(graph.tensors[tile0[i]->tensor.value].name, name);
        EXPECT_EQ(tile0[i]->address, slot == 0 ? base : base + slot * kKib + pad) << name;
    }
    for (const Allocation& a : s.allocations) {
        if (a.address != base) {
            EXPECT_EQ(a.address % 16, 0u) << "tensor " << a.tensor.value << " on tile " << a.tile;
        }
    }
    EXPECT_EQ(expect_first_fit(s.allocations, s.layouts, options), 360u);
    ASSERT_EQ(s.peak_sram.size(), 64u);
    for (const auto& [tile, peak] : s.peak_sram) {
        const std::uint32_t kib = tile < 8 ? 9 : tile < 16 ? 6 : tile < 32 ? 3 : 2;
        EXPECT_EQ(peak, kib * kKib + pad) << "tile " << tile;
    }
}

TEST_P(UnalignedBase, LimitEdgeCountsThePadding) {
    // On one tile the highest share is one that was moved, so its end carries the padding too.
    const std::uint32_t peak = 216 * kKib + pad;
    EXPECT_EQ(compile(graph, CompilerOptions{1, base, memory_map::kDataLimit}).peak_sram.at(0), peak);
    EXPECT_EQ(compile_error(graph, CompilerOptions{1, base, base + peak}), "");
    EXPECT_EQ(compile_error(graph, CompilerOptions{1, base, base + peak - 1}),
              "SRAM allocation failed: tile 0 exceeds data limit allocating q");
}

INSTANTIATE_TEST_SUITE_P(Bases, UnalignedBase, ::testing::Values(0x52000u, 0x52001u, 0x52008u, 0x5200Fu, 0x52010u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                             return fmt::format("base_{:x}", info.param);
                         });

// The default workload away from the default options: tile counts that cut the layouts short and
// bases of every remainder. The plan must stay first fit, the peaks must be the per-tile highest
// ends, and the lifetimes must not depend on the phase count.
TEST(PlanMemory, FirstFitAtOtherTileCountsAndBases) {
    const Graph g = encoder_graph(EncoderConfig{});
    for (const std::uint16_t tiles : {1, 2, 3, 5, 16, 100}) {
        for (const std::uint32_t base : {0x52000u, 0x52004u, 0x5200Bu, 0u, 0x10001u}) {
            SCOPED_TRACE(fmt::format("{} tiles, base {:#x}", tiles, base));
            const CompilerOptions options{tiles, base, memory_map::kDataLimit};
            const Schedule s = compile(g, options);
            expect_first_fit(s.allocations, s.layouts, options);

            // Tensor order, then each layout's tiles in order; sizes rounded up to 16.
            std::size_t next = 0;
            for (const Layout& layout : s.layouts) {
                const std::size_t bytes = g.tensors[layout.tensor.value].elements() * 4;
                const std::size_t share = (bytes + layout.tiles.size() - 1) / layout.tiles.size();
                for (const std::uint16_t tile : layout.tiles) {
                    ASSERT_LT(next, s.allocations.size());
                    const Allocation& a = s.allocations[next++];
                    EXPECT_EQ(a.tensor, layout.tensor);
                    EXPECT_EQ(a.tile, tile);
                    EXPECT_EQ(a.size, (share + 15) / 16 * 16);
                }
            }
            EXPECT_EQ(next, s.allocations.size());

            std::map<std::uint16_t, std::uint32_t> peaks;
            for (const Allocation& a : s.allocations) {
                const TensorKind kind = g.tensors[a.tensor.value].kind;
                if (kind == TensorKind::Input || kind == TensorKind::Weight) {
                    EXPECT_EQ(a.live_from, 0u);
                }
                if (a.tensor == g.outputs[0]) {
                    EXPECT_EQ(a.live_until, s.phases.size());
                }
                std::uint32_t& peak = peaks[a.tile];
                peak = std::max(peak, a.address + a.size - base);
            }
            EXPECT_EQ(s.peak_sram, peaks);
        }
    }
}

// Plans made by hand: layouts on chosen tiles with chosen steps, and phases that compile() would
// not produce. The phases carry no commands; planning reads only which operation runs.
Layout hand_layout(std::size_t tensor, std::vector<std::uint16_t> tiles, std::uint32_t alignment = 16) {
    return Layout{TensorId{tensor}, std::move(tiles), Sharding::Replicated, alignment};
}

Phase compute_of(std::size_t op) { return Compute{OpId{op}, {}}; }

TEST(PlanMemory, EachLayoutAlignsToItsOwnStep) {
    // Three inputs and the output, all alive together on tile 0, from an odd base.
    Graph g;
    const TensorId a = g.input("a", {3});  // 12 bytes
    const TensorId b = g.input("b", {5});  // 20 bytes
    const TensorId c = g.input("c", {1});  // 4 bytes
    const TensorId y = g.gelu("y", a);
    g.ops[0].inputs = {a, b, c};
    g.mark_output(y);
    const std::vector<Layout> layouts = {hand_layout(0, {0}, 48), hand_layout(1, {0}, 16), hand_layout(2, {0}, 48),
                                         hand_layout(3, {0}, 64)};
    const CompilerOptions options{1, 0x1001, 0x2000};
    const std::vector<Phase> phases = {compute_of(0)};
    const std::vector<Allocation> plan = plan_memory(g, layouts, phases, options);
    const std::vector<Allocation> expected = {
        {a, 0, 0x1001, 48, 0, 0},  // at the base itself
        {b, 0, 4160, 32, 0, 0},    // past a (4145), up to a multiple of 16
        {c, 0, 4224, 48, 0, 0},    // past a to 4176 (48 * 87), into b, past b (4192) to 48 * 88
        {y, 0, 4288, 64, 0, 1},    // past a, b and c, each time to a multiple of 64
    };
    EXPECT_EQ(plan, expected);
    expect_first_fit(plan, layouts, options);
}

TEST(PlanMemory, SharesAreMadeInLayoutTileOrderAndFailuresNameTheirTile) {
    // b lies on tiles 9 and 4, in that order; on tile 4 it must move past a.
    Graph g;
    const TensorId a = g.input("a", {4});
    const TensorId b = g.input("b", {4});
    const TensorId y = g.gelu("y", a);
    g.ops[0].inputs = {a, b};
    g.mark_output(y);
    const std::vector<Layout> layouts = {hand_layout(0, {4}), hand_layout(1, {9, 4}), hand_layout(2, {9})};
    const std::vector<Phase> phases = {compute_of(0)};
    const std::uint32_t base = 0x3000;
    const std::vector<Allocation> expected = {
        {a, 4, base, 16, 0, 0},
        {b, 9, base, 16, 0, 0},
        {b, 4, base + 16, 16, 0, 0},
        {y, 9, base + 16, 16, 0, 1},
    };
    // An end equal to the limit fits; one byte less of room fails on tile 4, not on b's first tile.
    EXPECT_EQ(plan_memory(g, layouts, phases, CompilerOptions{16, base, base + 32}), expected);
    EXPECT_EQ(error_text([&] { plan_memory(g, layouts, phases, CompilerOptions{16, base, base + 31}); }),
              "SRAM allocation failed: tile 4 exceeds data limit allocating b");
}

TEST(PlanMemory, LifetimesFromHandMadePhases) {
    // a is read by the one operation, which makes y; the phases around it vary.
    Graph g;
    const TensorId a = g.input("a", {4});
    const TensorId y = g.gelu("y", a);
    g.mark_output(y);
    const std::vector<Layout> layouts = {hand_layout(0, {0, 1}), hand_layout(1, {0})};
    const Phase send_a = Exchange{{Transfer{0, 1, a, 16}}};
    const struct {
        const char* what;
        std::vector<Phase> phases;
        std::size_t a_until, y_from, y_until;
    } cases[] = {
        {"alone", {compute_of(0)}, 0, 0, 1},
        // An exchange after the last reader still needs the share to send.
        {"sent afterwards", {compute_of(0), send_a, Exchange{}}, 1, 0, 3},
        // Read late, an input is still live from phase 0.
        {"read late", {Exchange{}, send_a, compute_of(0), Exchange{}, Exchange{}}, 2, 2, 5},
    };
    for (const auto& c : cases) {
        const std::vector<Allocation> plan = plan_memory(g, layouts, c.phases, CompilerOptions{});
        ASSERT_EQ(plan.size(), 3u) << c.what;
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(plan[i].live_from, 0u) << c.what;
            EXPECT_EQ(plan[i].live_until, c.a_until) << c.what;
        }
        EXPECT_EQ(plan[2].live_from, c.y_from) << c.what;
        EXPECT_EQ(plan[2].live_until, c.y_until) << c.what;
    }
}

TEST(PlanMemory, SharesThatMeetDoNotOverlap) {
    // n would end exactly where x begins; z, moved past n, begins exactly where n ends.
    Graph g;
    const TensorId a = g.input("a", {8});  // 32 bytes, phase 0 only
    const TensorId x = g.input("x", {4});  // 16 bytes, phases 0 to 2
    const TensorId p = g.gelu("p", x);     // phase 0, reading a
    g.ops[0].inputs = {a};
    const TensorId n = g.gelu("n", a);     // phase 1, reading p
    g.ops[1].inputs = {p};
    const TensorId z = g.gelu("z", x);     // phase 2, reading n and x
    g.ops[2].inputs = {n, x};
    g.mark_output(z);
    const Schedule s = compile(g, CompilerOptions{});
    std::map<std::string, std::uint32_t> offset;
    for (const Allocation& al : s.allocations) offset[g.tensors[al.tensor.value].name] = al.address - kBase;
    const std::map<std::string, std::uint32_t> expected = {{"a", 0}, {"x", 32}, {"p", 48}, {"n", 0}, {"z", 48}};
    EXPECT_EQ(offset, expected);
}

TEST(PlanMemory, ThirtyTwoBitEdges) {
    // Two inputs of 16 bytes and their sum, all alive at phase 0: b moves past a, y past both.
    Graph g;
    const TensorId a = g.input("a", {4});
    const TensorId b = g.input("b", {4});
    g.mark_output(g.add("y", a, b));
    const struct {
        std::uint32_t base;
        const char* error;  // nullptr: all three fit
    } cases[] = {
        {0xFFFFFFBFu, nullptr},  // y ends at 2^32 - 16
        {0xFFFFFFC1u, "SRAM allocation failed: address overflow"},  // y moves to 2^32 - 16: its end is 2^32
        {0xFFFFFFE1u, "SRAM allocation failed: address overflow"},  // b would move to 2^32
        {0xFFFFFFF0u, "SRAM allocation failed: address overflow"},  // a's own end is 2^32
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compile_error(g, CompilerOptions{1, c.base, 0xFFFFFFFFu}), c.error ? c.error : "")
            << std::hex << c.base;
    }
    const Schedule s = compile(g, CompilerOptions{1, 0xFFFFFFBFu, 0xFFFFFFFFu});
    ASSERT_EQ(s.allocations.size(), 3u);
    EXPECT_EQ(s.allocations[0].address, 0xFFFFFFBFu);
    EXPECT_EQ(s.allocations[1].address, 0xFFFFFFD0u);
    EXPECT_EQ(s.allocations[2].address, 0xFFFFFFE0u);
    // A share whose end is the last 32-bit address fits.
    const Schedule last = compile(single_tensor(4), CompilerOptions{1, 0xFFFFFFEFu, 0xFFFFFFFFu});
    EXPECT_EQ(last.allocations.at(0).address, 0xFFFFFFEFu);
    EXPECT_EQ(last.peak_sram.at(0), 16u);
}

// A share that collides first moves, and only a place where it collides with nothing is held
// against the limit: b (240 bytes) would end past the limit where it starts, at data_base, but it
// meets a there, and moving past a takes its end past 32 bits, which is what is reported.
TEST(PlanMemory, CollisionsAreResolvedBeforeTheLimitIsChecked) {
    Graph g;
    const TensorId a = g.input("a", {4});   // 16 bytes
    const TensorId b = g.input("b", {60});  // 240 bytes
    const TensorId y = g.gelu("y", a);
    g.ops[0].inputs = {a, b};
    g.mark_output(y);
    const struct {
        std::uint32_t base, limit;
        const char* error;
    } cases[] = {
        {0xFFFFFF00u, 0xFFFFFF80u, "SRAM allocation failed: address overflow"},
        {0xFFFFFF00u, 0xFFFFFFFFu, "SRAM allocation failed: address overflow"},
        // Moved within 32 bits, b ends at 0xFFFFFF00: past this limit, and named for it.
        {0xFFFFFE00u, 0xFFFFFE80u, "SRAM allocation failed: tile 0 exceeds data limit allocating b"},
        {0xFFFFFE00u, 0xFFFFFF10u, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compile_error(g, CompilerOptions{1, c.base, c.limit}), c.error)
            << std::hex << c.base << " " << c.limit;
    }
}

// A tensor of 300 KiB lies on tiles 0 to 299: each tile keeps its own shares and its own peak,
// tile 256 as much as tile 0.
TEST(PlanMemory, TileNumbersPastOneByte) {
    Graph g;
    const TensorId x = g.input("x", {300 * 256});
    g.mark_output(g.gelu("y", x));
    const CompilerOptions options{1000, kBase, memory_map::kDataLimit};
    const Schedule s = compile(g, options);
    ASSERT_EQ(s.allocations.size(), 600u);
    for (std::size_t i = 0; i < s.allocations.size(); ++i) {
        const Allocation& a = s.allocations[i];
        EXPECT_EQ(a.tensor.value, i / 300) << i;
        EXPECT_EQ(a.tile, i % 300) << i;
        EXPECT_EQ(a.address, kBase + a.tensor.value * kKib) << i;
    }
    expect_first_fit(s.allocations, s.layouts, options);
    ASSERT_EQ(s.peak_sram.size(), 300u);
    std::uint16_t tile = 0;
    for (const auto& [key, peak] : s.peak_sram) {
        EXPECT_EQ(key, tile++);
        EXPECT_EQ(peak, 2 * kKib) << "tile " << key;
    }
}

TEST(PlanMemory, SharesAreRoundedUpToTheStep) {
    Graph g;
    const TensorId a = g.input("a", {5});   // 20 bytes
    const TensorId b = g.input("b", {9});   // 36 bytes
    const TensorId c = g.input("c", {515}); // 2060 bytes on 3 tiles: 687 each
    const TensorId y = g.gelu("y", a);
    g.ops[0].inputs = {a, b, c};
    g.mark_output(y);
    const Schedule s = compile(g, CompilerOptions{3, kBase, memory_map::kDataLimit});
    std::vector<std::uint32_t> sizes;
    for (const Allocation& al : s.allocations) sizes.push_back(al.size);
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{32, 48, 688, 688, 688, 32}));
    EXPECT_EQ(s.allocations[1].address, kBase + 32);
    EXPECT_EQ(s.allocations[2].address, kBase + 80);
    EXPECT_EQ(s.peak_sram.at(0), 800u);
    EXPECT_EQ(s.peak_sram.at(2), 688u);
}

}  // namespace
}  // namespace vqu::compiler
