/*
 * Tests plan_json, which writes a Schedule as indented JSON text. One case compares the whole text
 * of a hand-built schedule; the rest parse it back and check single members. Those members are
 * sharding names, empty containers, key order, and schedules compiled from the default encoder
 * graph under default and changed options. The last case checks how a refusal by the JSON library
 * is reported.
 */
#include "vqu/compiler/plan_file.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vqu/compiler/compile.hpp"
#include "vqu/compiler/encoder.hpp"
#include "vqu/support/json_error.hpp"

namespace vqu::compiler {
namespace {

// Parsing into ordered_json keeps members in the order the writer emitted them, so the key-order
// checks below test the writer and not the parser.
nlohmann::ordered_json parsed_plan(const Schedule& schedule) {
    return nlohmann::ordered_json::parse(plan_json(schedule));
}

// Tile numbers past one byte, steps other than 16 and operands out of order, so that every number
// shows as it is held.
TEST(PlanFile, EveryRecordInFieldOrder) {
    Schedule s;
    // Tile 257 needs more than one byte, so a narrow type somewhere on the write path would show
    // up as a wrong number.
    s.layouts = {Layout{TensorId{0}, {0, 257}, Sharding::Rows, 16}, Layout{TensorId{1}, {0}, Sharding::Heads, 64}};
    s.phases = {
        Exchange{{Transfer{0, 257, TensorId{0}, 1024}}},
        Compute{OpId{0}, {KernelCommand{257, TensorId{1}, {TensorId{1}, TensorId{0}},
                                        SpecializationKey{"gelu", {2, 256}, 6, "tail", 32}}}},
    };
    // The address is given in hex here and must appear in decimal (335872) in the text.
    s.allocations = {Allocation{TensorId{0}, 257, 0x52000, 1024, 0, 2}};
    s.tile_count = 300;
    // Inserted as 10, 9, 257 but expected as 9, 10, 257: numeric order, not the string order "10",
    // "257", "9".
    s.peak_sram = {{10, 1024}, {9, 16}, {257, 2048}};
    // Raw literal with two-space indentation and no trailing newline; the comparison is byte for
    // byte, so any change of indent or field order fails here.
    const std::string expected = R"({
  "layouts": [
    {
      "tensor": 0,
      "tiles": [
        0,
        257
      ],
      "sharding": "Rows",
      "alignment": 16
    },
    {
      "tensor": 1,
      "tiles": [
        0
      ],
      "sharding": "Heads",
      "alignment": 64
    }
  ],
  "phases": [
    {
      "Exchange": {
        "transfers": [
          {
            "source_tile": 0,
            "destination_tile": 257,
            "tensor": 0,
            "bytes": 1024
          }
        ]
      }
    },
    {
      "Compute": {
        "op": 0,
        "commands": [
          {
            "tile": 257,
            "output": 1,
            "inputs": [
              1,
              0
            ],
            "specialization": {
              "operation": "gelu",
              "shape": [
                2,
                256
              ],
              "worker_count": 6,
              "role": "tail",
              "alignment": 32
            }
          }
        ]
      }
    }
  ],
  "allocations": [
    {
      "tensor": 0,
      "tile": 257,
      "address": 335872,
      "size": 1024,
      "live_from": 0,
      "live_until": 2
    }
  ],
  "tile_count": 300,
  "peak_sram": {
    "9": 16,
    "10": 1024,
    "257": 2048
  }
})";
    EXPECT_EQ(plan_json(s), expected);
}

TEST(PlanFile, ShardingNamesAndEmptyLists) {
    Schedule s;
    s.layouts = {Layout{TensorId{0}, {0}, Sharding::Replicated, 16}, Layout{TensorId{1}, {0}, Sharding::Columns, 16}};
    // A default Exchange still writes its transfers array, as empty, and untouched allocations and
    // peak_sram still appear, as [] and {}.
    s.phases = {Exchange{}};
    const nlohmann::ordered_json j = parsed_plan(s);
    EXPECT_EQ(j["layouts"][0]["sharding"], "Replicated");
    EXPECT_EQ(j["layouts"][1]["sharding"], "Columns");
    EXPECT_EQ(j["phases"][0].dump(), R"({"Exchange":{"transfers":[]}})");
    EXPECT_EQ(j["allocations"].dump(), "[]");
    EXPECT_EQ(j["peak_sram"].dump(), "{}");
}

TEST(PlanFile, DefaultEncoderPeaksInTileOrder) {
    const nlohmann::ordered_json j = parsed_plan(compile(encoder_graph(EncoderConfig{}), CompilerOptions{}));
    std::size_t tile = 0;
    // Counting keys while walking them checks both that peaks are listed in ascending tile order
    // and that no tile is skipped.
    for (const auto& [key, value] : j["peak_sram"].items()) EXPECT_EQ(key, std::to_string(tile++));
    EXPECT_EQ(tile, 64u);
    EXPECT_EQ(j["peak_sram"]["0"], 9216);
    EXPECT_EQ(j["allocations"][0]["address"], 335872);
    std::string keys;
    for (const auto& [key, value] : j.items()) keys += key + " ";
    // The top-level member order is fixed, whatever the schedule holds.
    EXPECT_EQ(keys, "layouts phases allocations tile_count peak_sram ");
}

// Away from the defaults every number still comes out as it is in the schedule, in decimal, and
// the peak members stay in numeric tile order past tile 9.
TEST(PlanFile, UnalignedBaseAndOtherTileCount) {
    // The first option is the tile count, as the tile_count check below confirms.
    const Schedule s = compile(encoder_graph(EncoderConfig{}), CompilerOptions{12, 0x52008, 0x60000});
    const nlohmann::ordered_json j = parsed_plan(s);
    EXPECT_EQ(j["tile_count"], 12);
    // ASSERT rather than EXPECT, because the loop indexes both lists by the same position.
    ASSERT_EQ(j["allocations"].size(), s.allocations.size());
    for (std::size_t i = 0; i < s.allocations.size(); ++i) {
        const Allocation& a = s.allocations[i];
        const nlohmann::ordered_json expected = {{"tensor", a.tensor.value}, {"tile", a.tile},
                                                 {"address", a.address},     {"size", a.size},
                                                 {"live_from", a.live_from}, {"live_until", a.live_until}};
        EXPECT_EQ(j["allocations"][i], expected) << i;
    }
    EXPECT_EQ(j["allocations"][0]["address"], 335880);  // 0x52008
    EXPECT_EQ(j["allocations"][8]["address"], 336912);  // wq on tile 0, moved past the input: 0x52410
    std::string keys;
    for (const auto& [key, value] : j["peak_sram"].items()) {
        keys += key + " ";
        // Each written key is turned back into a tile number to look up the schedule's own peak,
        // so value and key are checked together.
        EXPECT_EQ(value, s.peak_sram.at(static_cast<std::uint16_t>(std::stoi(key)))) << key;
    }
    // Past tile 9 the keys would sort as "0 1 10 11 2 …" if ordered as strings.
    EXPECT_EQ(keys, "0 1 2 3 4 5 6 7 8 9 10 11 ");
}

// The writer's own refusal comes out as our error, with the writer's text and no cause.
TEST(PlanFile, TextThatIsNotUtf8IsAJsonError) {
    Schedule s;
    // The byte 0xFF at index 2 is not valid UTF-8, which the library rejects while writing.
    const SpecializationKey key{"ge\xfflu", {1}, 6, "tail", 16};
    s.phases = {Compute{OpId{0}, {KernelCommand{0, TensorId{0}, {}, key}}}};
    try {
        plan_json(s);
        ADD_FAILURE() << "written";
    } catch (const JsonError& error) {
        EXPECT_STREQ(error.what(), "[json.exception.type_error.316] invalid UTF-8 byte at index 2: 0xFF");
        // A null source means the error carries only the library's message and no wrapped cause.
        EXPECT_EQ(error.source(), nullptr);
    }
}

}  // namespace
}  // namespace vqu::compiler
