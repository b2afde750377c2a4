/*
 * Tests the compile steps one by one: layout choice, share bytes, worker count, operation names
 * and transfer checks. Then runs full compiles on small graphs and the default encoder and checks
 * the resulting phases, transfers, kernel commands, allocations, peak SRAM and log events. Log
 * lines are captured in JSON form and parsed, then filtered by message so that field types can be
 * compared. Failures are compared through the text that compile_error returns, which is empty when
 * compiling succeeds.
 */
#include "vqu/compiler/compile.hpp"

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "compile_steps.hpp"
#include "error_text.hpp"
#include "vqu/compiler/encoder.hpp"
#include "vqu/compiler/error.hpp"
#include "vqu/support/memory_map.hpp"
#include "vqu/testing/log_capture.hpp"

namespace vqu::compiler {
namespace {

using memory_map::kDataBase;
using memory_map::kDataLimit;

using vqu::testing::LogCapture;

// The compiler's events are read in the JSON form, whose fields keep their types: counts must be
// numbers.
constexpr log::Format kJson = log::Format::Json;

// Each captured line must be one JSON object; a line that is not JSON makes parse throw and fails
// the test.
std::vector<nlohmann::json> parsed(const LogCapture& log) {
    std::vector<nlohmann::json> out;
    for (const std::string& line : log.lines()) out.push_back(nlohmann::json::parse(line));
    return out;
}

// Every event with this message, in order.
std::vector<nlohmann::json> events(const LogCapture& log, std::string_view message) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& line : parsed(log)) {
        if (line["fields"]["message"] == message) out.push_back(line);
    }
    return out;
}

// Every tensor gets id 5, so the tests can check that a layout keeps the id of the tensor it was
// made for.
Tensor make_tensor(Shape shape, TensorKind kind = TensorKind::Intermediate) {
    return Tensor{TensorId{5}, "t", DType::F32, std::move(shape), kind, std::nullopt};
}

// Tiles 0 to n − 1, the set a layout of n tiles is expected to use.
std::vector<std::uint16_t> first_tiles(std::size_t n) {
    std::vector<std::uint16_t> tiles;
    for (std::size_t i = 0; i < n; ++i) tiles.push_back(static_cast<std::uint16_t>(i));
    return tiles;
}

// at and std::get throw when the index or the phase kind is wrong, so a bad expectation fails the
// test instead of reading past the data.
const Compute& compute_at(const Schedule& s, std::size_t phase) { return std::get<Compute>(s.phases.at(phase)); }
const Exchange& exchange_at(const Schedule& s, std::size_t phase) { return std::get<Exchange>(s.phases.at(phase)); }

// A tile per started KiB of F32 data, at least one, capped by the tile count. {257} is 1028 bytes,
// so 2 tiles. {64, 256} is 65536 bytes, so 64. {65, 256} would need 65 but only 3 exist.
TEST(ChooseLayout, OneTilePerStartedKibCapped) {
    const struct {
        Shape shape;
        std::uint16_t tile_count;
        std::size_t tiles;
    } cases[] = {
        {{1}, 64, 1},
        {{256}, 64, 1},          // exactly 1 KiB
        {{257}, 64, 2},          // one element past
        {{8, 32}, 64, 1},
        {{64, 256}, 64, 64},     // 64 KiB
        {{64, 256}, 63, 63},
        {{64, 256}, 65535, 64},  // more tiles than the tensor can use
        {{4096, 4096}, 64, 64},  // 64 MiB
        {{4096, 4096}, 65535, 65535},
        {{65, 256}, 3, 3},
        {{256}, 1, 1},
        {{0}, 64, 1},            // no bytes at all still take a tile
    };
    for (const auto& c : cases) {
        const Layout layout = choose_layout(make_tensor(c.shape), c.tile_count);
        EXPECT_EQ(layout.tiles, first_tiles(c.tiles)) << c.shape[0] << " on " << c.tile_count;
        EXPECT_EQ(layout.alignment, 16u);
        EXPECT_EQ(layout.tensor.value, 5u);
    }
}

// Rank-2 weights are split by columns and other rank-2 tensors by rows; rank 3 or more uses heads,
// and rank 0 or 1 is replicated.
TEST(ChooseLayout, ShardingByKindAndRank) {
    const struct {
        Shape shape;
        TensorKind kind;
        Sharding sharding;
    } cases[] = {
        {{64, 64}, TensorKind::Weight, Sharding::Columns},
        {{64, 64}, TensorKind::Input, Sharding::Rows},
        {{64, 64}, TensorKind::Intermediate, Sharding::Rows},
        {{64, 64}, TensorKind::Output, Sharding::Rows},
        {{2, 3, 4}, TensorKind::Weight, Sharding::Heads},
        {{2, 3, 4, 5}, TensorKind::Input, Sharding::Heads},
        {{64}, TensorKind::Input, Sharding::Replicated},
        {{64}, TensorKind::Weight, Sharding::Replicated},
        {{}, TensorKind::Intermediate, Sharding::Replicated},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_layout(make_tensor(c.shape, c.kind), 64).sharding, c.sharding)
            << c.shape.size() << " " << static_cast<int>(c.kind);
    }
}

TEST(ChooseLayout, NoTilesIsRejected) {
    EXPECT_THROW(choose_layout(make_tensor({4}), 0), CompileError);
}

// Bytes are divided by the tile count and rounded up: 257 elements are 1028 bytes, so 514 per tile
// on 2 tiles; 20 bytes on 3 tiles gives 7. A default Layout has no tiles and is rejected.
TEST(LocalBytes, RoundsUp) {
    const Layout two{TensorId{5}, {0, 1}, Sharding::Rows, 16};
    const Layout three{TensorId{5}, {0, 1, 2}, Sharding::Rows, 16};
    EXPECT_EQ(local_bytes(make_tensor({257}), two), 514u);
    EXPECT_EQ(local_bytes(make_tensor({3}), two), 6u);
    EXPECT_EQ(local_bytes(make_tensor({5}), three), 7u);
    EXPECT_EQ(local_bytes(make_tensor({64, 256}), choose_layout(make_tensor({64, 256}), 64)), 1024u);
    EXPECT_THROW(local_bytes(make_tensor({5}), Layout{}), CompileError);
}

// Results under 96 elements get 1 worker; 96 or more get 6, as {32, 64} with 2048 elements does.
TEST(WorkerCount, Threshold) {
    EXPECT_EQ(worker_count(make_tensor({95})), 1);
    EXPECT_EQ(worker_count(make_tensor({96})), 6);
    EXPECT_EQ(worker_count(make_tensor({1})), 1);
    EXPECT_EQ(worker_count(make_tensor({32, 64})), 6);
}

TEST(OperationName, EveryKind) {
    const std::vector<std::pair<OpKind, std::string>> names = {
        {MatMul{}, "matmul"},          {Add{}, "add"},         {Mul{}, "mul"},
        {Reshape{{1}}, "reshape"},     {Transpose{{0}}, "transpose"}, {LayerNorm{1e-5f}, "layer_norm"},
        {Softmax{0}, "softmax"},       {Gelu{}, "gelu"},
    };
    for (const auto& [kind, name] : names) EXPECT_EQ(operation_name(kind), name);
}

// Transfers read as source, destination, tensor and bytes. They are checked in list order and the
// first fault found is the one thrown. A self-send or zero bytes is invalid, and two sends with
// the same destination and tensor collide. The last two cases show that the order of the entries
// decides which message is thrown.
TEST(ValidateTransfers, FirstFailureWins) {
    const TensorId a{1}, b{2};
    const struct {
        const char* what;
        std::vector<Transfer> transfers;
        const char* message;
    } cases[] = {
        {"empty", {}, nullptr},
        {"distinct", {{0, 1, a, 4}, {0, 2, a, 4}, {0, 1, b, 4}}, nullptr},
        {"self send", {{3, 3, a, 4}}, "invalid graph: invalid exchange transfer"},
        {"zero bytes", {{0, 1, a, 0}}, "invalid graph: invalid exchange transfer"},
        {"two sends to one region", {{0, 1, a, 4}, {2, 1, a, 4}},
         "invalid graph: multiple sends target one tensor region in an epoch"},
        {"duplicate before invalid", {{0, 1, a, 4}, {0, 1, a, 4}, {1, 1, a, 4}},
         "invalid graph: multiple sends target one tensor region in an epoch"},
        {"invalid before duplicate", {{0, 1, a, 4}, {1, 1, a, 4}, {0, 1, a, 4}},
         "invalid graph: invalid exchange transfer"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            validate_transfers(c.transfers);
        } catch (const CompileError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.message ? c.message : "") << c.what;
    }
}

// x [4, 256] sits on 4 tiles, w [256, 512] on 64 and their product [4, 512] on 8.
Graph widening_graph() {
    Graph g;
    const TensorId x = g.input("x", {4, 256});
    const TensorId w = g.weight("w", {256, 512});
    g.mark_output(g.matmul("y", x, w));
    return g;
}

TEST(Compile, ExchangeWhereTheResultSpreadsWider) {
    // x is 4 KiB on tiles 0–3 and y is 8 KiB on tiles 0–7, so each 1 KiB share of x goes from tile
    // i to tile i + 4 before the 8-tile compute.
    const Schedule s = compile(widening_graph(), CompilerOptions{});
    ASSERT_EQ(s.phases.size(), 2u);
    const std::vector<Transfer> expected = {
        {0, 4, TensorId{0}, 1024}, {1, 5, TensorId{0}, 1024}, {2, 6, TensorId{0}, 1024}, {3, 7, TensorId{0}, 1024}};
    EXPECT_EQ(exchange_at(s, 0).transfers, expected);
    EXPECT_EQ(compute_at(s, 1).commands.size(), 8u);
}

// All three tensors are 1 KiB and sit on tile 0, so a Rows operand next to a Columns operand still
// needs no exchange.
TEST(Compile, ShardingAloneNeedsNoTransfers) {
    Graph g;
    const TensorId x = g.input("x", {16, 16});
    const TensorId w = g.weight("w", {16, 16});
    g.mark_output(g.add("y", x, w));
    const Schedule s = compile(g, CompilerOptions{});
    EXPECT_EQ(s.layouts[1].sharding, Sharding::Columns);
    ASSERT_EQ(s.phases.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Compute>(s.phases[0]));
}

TEST(Compile, LargeSharesThatStayInPlaceAreNotSent) {
    // Both operands fill every tile with 4 GiB shares and differ only in sharding: nothing moves,
    // so the exchange step has nothing to refuse and the planner reports the oversized share.
    // Compiling never touches the tensor data.
    Graph g;
    const Shape huge = {std::size_t{1} << 16, std::size_t{1} << 16};
    const TensorId x = g.input("x", huge);
    const TensorId w = g.weight("w", huge);
    g.mark_output(g.add("y", x, w));
    // 2^32 elements of 4 bytes over 4 tiles is 2^32 bytes per share, which no longer fits in 32
    // bits.
    EXPECT_EQ(compile_error(g, CompilerOptions{4, 0, 0xFFFFFFFFu}), "SRAM allocation failed: address overflow");
}

TEST(Compile, OperandNamedTwiceCollidesInItsExchange) {
    Graph g = widening_graph();
    // Naming x twice makes its exchange send each share twice to the same tile and tensor, which
    // is reported as a collision.
    g.ops[0].inputs = {TensorId{0}, TensorId{0}};
    EXPECT_EQ(compile_error(g, CompilerOptions{}), "invalid graph: multiple sends target one tensor region in an epoch");
}

TEST(Compile, OptionsAreCheckedAfterTheGraph) {
    const Graph good = widening_graph();
    Graph no_outputs = good;
    no_outputs.outputs.clear();
    const struct {
        const char* what;
        const Graph* graph;
        CompilerOptions options;
        const char* message;
    } cases[] = {
        {"no tiles", &good, {0, kDataBase, kDataLimit}, "invalid graph: invalid compiler options"},
        {"empty data window", &good, {64, kDataBase, kDataBase}, "invalid graph: invalid compiler options"},
        {"inverted data window", &good, {64, kDataLimit, kDataBase}, "invalid graph: invalid compiler options"},
        {"validation first", &no_outputs, {0, kDataBase, kDataBase}, "invalid graph: graph has no outputs"},
    };
    for (const auto& c : cases) {
        LogCapture log("trace", kJson);
        EXPECT_EQ(compile_error(*c.graph, c.options), c.message) << c.what;
        // The first event comes before any check.
        const auto compiling = events(log, "compiling graph");
        ASSERT_EQ(compiling.size(), 1u) << c.what;
        EXPECT_EQ(compiling[0]["level"], "INFO");
        EXPECT_EQ(compiling[0]["fields"]["operations"], 1);
        EXPECT_EQ(compiling[0]["fields"]["tensors"], 3);
        EXPECT_EQ(compiling[0]["fields"]["tiles"], c.options.tile_count);
        EXPECT_TRUE(events(log, "graph compilation completed").empty());
    }
}

TEST(Compile, DefaultEncoderPhases) {
    const Graph g = encoder_graph(EncoderConfig{});
    LogCapture log("trace", kJson);
    const Schedule s = compile(g, CompilerOptions{});
    // 15 operations plus the two exchanges checked below give 17 phases.
    ASSERT_EQ(s.phases.size(), 17u);
    EXPECT_EQ(s.layouts.size(), 22u);
    EXPECT_EQ(s.tile_count, 64);

    // Attention softmax (tensor 13, 4 tiles) spreads to the 8 tiles of the context.
    std::vector<Transfer> softmax;
    for (std::uint16_t d = 4; d < 8; ++d) softmax.push_back({static_cast<std::uint16_t>(d - 4), d, TensorId{13}, 1024});
    EXPECT_EQ(exchange_at(s, 7).transfers, softmax);
    // norm2 (tensor 17, 8 tiles) spreads to the 32 tiles of ffn_up.
    std::vector<Transfer> norm2;
    // Tiles 8–31 each receive the share on tile d mod 8, so each source tile sends three times.
    for (std::uint16_t d = 8; d < 32; ++d) norm2.push_back({static_cast<std::uint16_t>(d % 8), d, TensorId{17}, 1024});
    EXPECT_EQ(exchange_at(s, 12).transfers, norm2);

    std::size_t commands = 0, tails = 0, op = 0;
    for (std::size_t p = 0; p < s.phases.size(); ++p) {
        // The exchange phases are skipped so that each remaining phase can be matched to the next
        // operation in graph order.
        if (p == 7 || p == 12) continue;
        const Compute& c = compute_at(s, p);
        const Op& expected_op = g.ops[op++];
        EXPECT_EQ(c.op, expected_op.id);
        const std::size_t tiles =
            (expected_op.name == "attention_scores" || expected_op.name == "attention_softmax") ? 4
            : (expected_op.name == "ffn_up" || expected_op.name == "ffn_gelu")                  ? 32
                                                                                                 : 8;
        ASSERT_EQ(c.commands.size(), tiles) << expected_op.name;
        for (std::size_t t = 0; t < tiles; ++t) {
            const KernelCommand& k = c.commands[t];
            EXPECT_EQ(k.tile, t);
            EXPECT_EQ(k.output, expected_op.output);
            EXPECT_EQ(k.inputs, expected_op.inputs);
            // Each tile gets one command with 6 workers and alignment 16; only the last tile's
            // role is tail.
            const SpecializationKey key{operation_name(expected_op.kind), g.tensors[expected_op.output.value].shape, 6,
                                        t + 1 == tiles ? "tail" : "body", 16};
            EXPECT_EQ(k.specialization, key) << expected_op.name << " tile " << t;
            tails += k.specialization.role == "tail";
        }
        commands += tiles;
    }
    EXPECT_EQ(op, 15u);
    // Two 4-tile, two 32-tile and eleven 8-tile operations: 8 + 64 + 88 = 160 commands, with one
    // tail per operation.
    EXPECT_EQ(commands, 160u);
    EXPECT_EQ(tails, 15u);

    const auto completed = events(log, "graph compilation completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0]["level"], "INFO");
    EXPECT_EQ(completed[0]["fields"]["phases"], 17);
    EXPECT_EQ(completed[0]["fields"]["allocations"], 360);
    EXPECT_EQ(completed[0]["fields"]["peak_bytes"], 9 * 1024);
    const auto planned = events(log, "planned tile SRAM");
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0]["level"], "DEBUG");
    EXPECT_EQ(planned[0]["fields"]["peak_bytes"], 9 * 1024);
    // The order of the three events.
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(parsed(log)[1]["fields"]["message"], "planned tile SRAM");
}

// A chain whose first link fits one tile and the rest two: tile 0 holds one share more than tile 1,
// yet first fit packs it tighter, so the highest peak is tile 1's.
Graph peak_off_tile_zero() {
    Graph g;
    const TensorId t0 = g.input("t0", {256});  // 1 KiB: tile 0
    const TensorId t1 = g.gelu("t1", t0);
    const TensorId t2 = g.gelu("t2", t1);
    const TensorId t3 = g.gelu("t3", t2);
    // The shapes are set directly after building, so each share size can be chosen freely.
    g.tensors[t1.value].shape = {384};  // 768-byte shares on tiles 0 and 1
    g.tensors[t2.value].shape = {384};
    g.tensors[t3.value].shape = {512};  // 1 KiB shares on tiles 0 and 1
    g.mark_output(t3);
    return g;
}

TEST(Compile, PeakOfTheFullestTileWhereverItIs) {
    const Graph g = peak_off_tile_zero();
    const CompilerOptions options{8, 0x52008, kDataLimit};
    LogCapture log("trace", kJson);
    const Schedule s = compile(g, options);
    // t0 is sent to tile 1 before t1 is made: four phases, the output alive past all of them.
    ASSERT_EQ(s.phases.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<Exchange>(s.phases[0]));
    std::vector<std::tuple<std::size_t, std::uint16_t, std::uint32_t, std::size_t, std::size_t>> plan;
    for (const Allocation& a : s.allocations)
        plan.emplace_back(a.tensor.value, a.tile, a.address - options.data_base, a.live_from, a.live_until);
    // Addresses are relative to base 0x52008, which is not 16-aligned. t1 on tile 0 collides with
    // t0 (0–1024, live 0–1), and base + 1024 rounds up to offset 1032. On tile 1, t2 passes t1
    // (0–768), and base + 768 rounds to 776.
    const decltype(plan) expected = {
        {0, 0, 0, 0, 1},                                   // t0
        {1, 0, 1032, 1, 2},    {1, 1, 0, 1, 2},            // t1
        {2, 0, 0, 2, 3},       {2, 1, 776, 2, 3},          // t2
        {3, 0, 776, 3, 4},     {3, 1, 1544, 3, 4},         // t3
    };
    EXPECT_EQ(plan, expected);
    // Tile 0 ends at 1800 (1032 + 768 and 776 + 1024); tile 1 ends at 1544 + 1024 = 2568.
    const std::map<std::uint16_t, std::uint32_t> peaks = {{0, 1800}, {1, 2568}};
    EXPECT_EQ(s.peak_sram, peaks);
    const auto completed = events(log, "graph compilation completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0]["fields"]["phases"], 4);
    EXPECT_EQ(completed[0]["fields"]["allocations"], 7);
    EXPECT_EQ(completed[0]["fields"]["peak_bytes"], 2568);
    const auto planned = events(log, "planned tile SRAM");
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0]["fields"]["peak_bytes"], 2568);

    // Room for tile 0 but not for tile 1: the failure names tile 1.
    EXPECT_EQ(compile_error(g, CompilerOptions{8, 0x52008, 0x52008 + 2567}),
              "SRAM allocation failed: tile 1 exceeds data limit allocating t3");
    EXPECT_EQ(compile_error(g, CompilerOptions{8, 0x52008, 0x52008 + 2568}), "");
}

// The worker count follows the whole result, not an operand: 96 elements made from 12 and 8, and
// one element made from 200.
TEST(Compile, WorkerCountOfTheResult) {
    Graph g;
    const TensorId a = g.input("a", {12, 1});
    const TensorId b = g.input("b", {1, 8});
    const TensorId c = g.input("c", {1, 200});
    const TensorId w = g.weight("w", {200, 1});
    // [12, 1] × [1, 8] gives 96 elements and 6 workers; [1, 200] × [200, 1] gives one element and
    // 1 worker, even though its operands are large.
    g.mark_output(g.matmul("wide", a, b));
    g.mark_output(g.matmul("narrow", c, w));
    const Schedule s = compile(g, CompilerOptions{});
    ASSERT_EQ(s.phases.size(), 2u);
    EXPECT_EQ(compute_at(s, 0).commands.at(0).specialization.worker_count, 6);
    EXPECT_EQ(compute_at(s, 1).commands.at(0).specialization.worker_count, 1);
}

TEST(Compile, OneTile) {
    const Graph g = encoder_graph(EncoderConfig{});
    // On a single tile there is nothing to exchange, so each phase is one operation in graph
    // order, and its only command is the tail.
    const Schedule s = compile(g, CompilerOptions{1, kDataBase, kDataLimit});
    for (const Layout& layout : s.layouts) EXPECT_EQ(layout.tiles, std::vector<std::uint16_t>{0});
    ASSERT_EQ(s.phases.size(), 15u);
    for (std::size_t p = 0; p < 15; ++p) {
        const Compute& c = compute_at(s, p);
        EXPECT_EQ(c.op.value, p);
        ASSERT_EQ(c.commands.size(), 1u);
        EXPECT_EQ(c.commands[0].specialization.role, "tail");
    }
}

TEST(Compile, TilesBeyondTheWorkloadChangeOnlyTheCount) {
    const Graph g = encoder_graph(EncoderConfig{});
    const Schedule at64 = compile(g, CompilerOptions{});
    // The encoder's layouts stay within 64 tiles here, so adding tiles changes nothing but the
    // reported count.
    for (const std::uint16_t tiles : {65, 1000, 65535}) {
        const Schedule s = compile(g, CompilerOptions{tiles, kDataBase, kDataLimit});
        EXPECT_EQ(s.tile_count, tiles);
        EXPECT_EQ(s.layouts, at64.layouts);
        EXPECT_EQ(s.phases, at64.phases);
        EXPECT_EQ(s.allocations, at64.allocations);
        EXPECT_EQ(s.peak_sram, at64.peak_sram);
    }
}

TEST(Compile, SameInputSameSchedule) {
    const Graph g = encoder_graph(EncoderConfig{});
    // Two compiles of the same graph must produce equal phases and allocations.
    const Schedule a = compile(g, CompilerOptions{});
    const Schedule b = compile(g, CompilerOptions{});
    EXPECT_EQ(a.phases, b.phases);
    EXPECT_EQ(a.allocations, b.allocations);
}

}  // namespace
}  // namespace vqu::compiler
