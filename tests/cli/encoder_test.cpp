/*
 * Runs encoder-plan and encoder-reference and checks their log lines, their summary line and the
 * JSON plan written. A parameterized suite varies --tiles and compares the counts in the log, the
 * summary and the file against one table. Further tests compare plans across tile counts, read the
 * file with jq when it is installed, and cover a zero tile count, unwritable outputs and an output
 * path that is not UTF-8.
 */
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_runner.hpp"

namespace vqu::testing {
namespace {

// Runs a shell command line and returns its standard output.
std::string shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // A shell that cannot be started yields empty text, the same as a command that prints nothing.
    if (pipe == nullptr) return out;
    char buffer[4096];
    // fread returns zero at end of file or on error, and either ends the loop.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Expected plan figures for one --tiles value.
struct PlanCase {
    const char* tiles;  // nullptr: no --tiles option
    std::size_t phases;
    std::size_t allocations;
    // Members of peak_sram, which stop growing at 64 even when more tiles are asked for.
    std::size_t peak_entries;
    // The tile_count logged and written, which follows the option past 64, as 100 and 65535 show.
    int tile_count;
    // The peak_bytes figure from the log: 221184 for one tile, falling to 9216 at 64 tiles and
    // above.
    std::size_t peak_bytes;
};

// Names the case in test listings, which would otherwise show the record's raw bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << (c.tiles ? std::string("tiles_") + c.tiles : "default"); }

class EncoderPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(EncoderPlan, WritesThePlanAndItsCounts) {
    const PlanCase& c = GetParam();
    TempDir dir;
    const std::string plan = dir / "plan.json";
    std::vector<std::string> args = {"encoder-plan", "--output", plan};
    // The default case omits the option, and its expected row matches the one for 64.
    if (c.tiles != nullptr) args.insert(args.end(), {"--tiles", c.tiles});
    const CliResult r = run_cli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string tiles = std::to_string(c.tile_count);
    // The whole expected standard output: four log lines plus the unprefixed summary line, in
    // order.
    const std::vector<std::string> expected = {
        R"( INFO command{command="encoder-plan"}: starting command)",
        R"( INFO command{command="encoder-plan"}: compiling graph operations=15 tensors=22 tiles=)" + tiles,
        R"( INFO command{command="encoder-plan"}: graph compilation completed phases=)" + std::to_string(c.phases) +
            " allocations=" + std::to_string(c.allocations) + " peak_bytes=" + std::to_string(c.peak_bytes),
        "ops=15 tensors=22 phases=" + std::to_string(c.phases) + " allocations=" + std::to_string(c.allocations) +
            " tiles=" + tiles + " output=" + plan,
        R"( INFO command{command="encoder-plan"}: command completed)",
    };
    EXPECT_EQ(lines_of(r.out), expected);

    const std::string text = slurp(plan);
    ASSERT_FALSE(text.empty());
    // A missing trailing line end means the output holds the serialized JSON alone.
    EXPECT_EQ(text.back(), '}');  // no line end after the closing brace
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
    // Re-serializing with two-space indent must reproduce the file exactly; ordered_json keeps
    // members in the order they were written, so the comparison also checks their order.
    EXPECT_EQ(j.dump(2), text);
    EXPECT_EQ(j["layouts"].size(), 22u);
    EXPECT_EQ(j["phases"].size(), c.phases);
    EXPECT_EQ(j["allocations"].size(), c.allocations);
    EXPECT_EQ(j["tile_count"], c.tile_count);
    EXPECT_EQ(j["peak_sram"].size(), c.peak_entries);
}

// Three and five tiles cut every layout short, so the shares and the peak differ from the default
// plan; with five the 4 KiB tensors stay on four tiles and one exchange remains.
INSTANTIATE_TEST_SUITE_P(Tiles, EncoderPlan,
                         ::testing::Values(PlanCase{"1", 15, 22, 1, 1, 221184}, PlanCase{"3", 15, 66, 3, 3, 73808},
                                           PlanCase{"5", 16, 108, 5, 5, 44304}, PlanCase{"64", 17, 360, 64, 64, 9216},
                                           PlanCase{nullptr, 17, 360, 64, 64, 9216},
                                           PlanCase{"100", 17, 360, 64, 100, 9216},
                                           PlanCase{"65535", 17, 360, 64, 65535, 9216}));

// Above 64 tiles the plan differs only in tile_count, and a rerun with the same options writes
// identical bytes.
TEST(EncoderPlanFile, ManyTilesDifferOnlyInTheCount) {
    TempDir dir;
    ASSERT_EQ(run_cli({"encoder-plan", "-o", dir / "64.json", "--tiles", "64"}).status, 0);
    ASSERT_EQ(run_cli({"encoder-plan", "-o", dir / "again.json", "--tiles", "64"}).status, 0);
    ASSERT_EQ(run_cli({"encoder-plan", "-o", dir / "max.json", "--tiles", "65535"}).status, 0);
    const std::string at64 = slurp(dir / "64.json");
    EXPECT_EQ(slurp(dir / "again.json"), at64);
    std::string max = slurp(dir / "max.json");
    // The trailing comma ties the match to the member itself.
    const std::string from = "\"tile_count\": 65535,";
    const std::size_t at = max.find(from);
    ASSERT_NE(at, std::string::npos);
    // After swapping the count, the 65535-tile plan must equal the 64-tile plan byte for byte.
    max.replace(at, from.size(), "\"tile_count\": 64,");
    EXPECT_EQ(max, at64);
}

TEST(EncoderPlanFile, CrossReadWithJq) {
    TempDir dir;
    const std::string plan = dir / "plan.json";
    ASSERT_EQ(run_cli({"encoder-plan", "-o", plan}).status, 0);
    // The skip comes after the plan is written, so the command is still checked when jq is absent.
    if (shell("command -v jq").empty()) GTEST_SKIP() << "jq is not installed";
    // Members of peak_sram in numeric tile order as written, not as text sorts them.
    EXPECT_EQ(shell("jq -c '.peak_sram | keys_unsorted | .[8:12]' " + plan), "[\"8\",\"9\",\"10\",\"11\"]\n");
    // Values at tiles 0, 8, 16 and 63 show peak_sram falling from 9216 to 2048.
    EXPECT_EQ(shell("jq -c '[.peak_sram[\"0\"], .peak_sram[\"8\"], .peak_sram[\"16\"], .peak_sram[\"63\"]]' " + plan),
              "[9216,6144,3072,2048]\n");
    EXPECT_EQ(shell("jq -c '.allocations[0]' " + plan),
              "{\"tensor\":0,\"tile\":0,\"address\":335872,\"size\":1024,\"live_from\":0,\"live_until\":10}\n");
    // jq -c prints compact JSON, so the expected text has no spaces.
    EXPECT_EQ(shell("jq -c '.phases[7].Exchange.transfers[0]' " + plan),
              "{\"source_tile\":0,\"destination_tile\":4,\"tensor\":13,\"bytes\":1024}\n");
    EXPECT_EQ(shell("jq -c '.phases[0].Compute.commands[7].specialization' " + plan),
              "{\"operation\":\"layer_norm\",\"shape\":[32,64],\"worker_count\":6,\"role\":\"tail\",\"alignment\":16}\n");
    EXPECT_EQ(shell("jq -c '[.layouts[1].sharding, .layouts[0].sharding, (.layouts[1].tiles | length)]' " + plan),
              "[\"Columns\",\"Rows\",16]\n");
}

// A zero tile count is rejected after the compile line is logged and before any file is created.
TEST(EncoderPlanErrors, ZeroTilesWritesNothing) {
    TempDir dir;
    const std::string plan = dir / "plan.json";
    const CliResult r = run_cli({"encoder-plan", "--output", plan, "--tiles", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: invalid graph: invalid compiler options\n");
    EXPECT_FALSE(path_exists(plan));
    const std::vector<std::string> lines = lines_of(r.out);
    // Only two log lines appear, the second being the compile attempt with tiles=0.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], R"( INFO command{command="encoder-plan"}: compiling graph operations=15 tensors=22 tiles=0)");
}

TEST(EncoderPlanErrors, UnwritableOutput) {
    TempDir dir;
    const struct {
        std::string path;
        const char* report;
    } cases[] = {
        {dir / "missing/plan.json", "Error: No such file or directory (os error 2)\n"},
        {dir.path(), "Error: Is a directory (os error 21)\n"},
    };
    // A missing parent directory and a directory given as the output each give the bare OS error.
    for (const auto& c : cases) {
        const CliResult r = run_cli({"encoder-plan", "--output", c.path});
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.err, c.report) << c.path;
        // No summary line is printed when the write fails.
        EXPECT_EQ(r.out.find("ops="), std::string::npos) << c.path;
    }
}

TEST(EncoderPlanErrors, InvalidUtf8PathIsShownReplaced) {
    TempDir dir;
    // The literal is split after \xff so that the following "a" is not read as part of the hex
    // escape.
    const std::string plan = dir / "pl\xff" "an.json";
    // With logging off, standard output holds only the summary line.
    const CliResult r = run_cli({"encoder-plan", "--output", plan, "--tiles", "1"}, {{"VQU_LOG", "off"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(path_exists(plan));
    // The file keeps the raw byte in its name, while the summary shows it as the UTF-8 replacement
    // character.
    EXPECT_EQ(r.out, "ops=15 tensors=22 phases=15 allocations=22 tiles=1 output=" + dir.path() + "/pl\xef\xbf\xbd" "an.json\n");
}

// Two separate runs must print the same result line; only its form is fixed here, not its numbers.
TEST(EncoderReference, SameLineEveryRun) {
    const CliResult first = run_cli({"encoder-reference"});
    const CliResult second = run_cli({"encoder-reference"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(first.err, "");
    const std::vector<std::string> lines = lines_of(first.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"( INFO command{command="encoder-reference"}: starting command)");
    EXPECT_EQ(lines[2], R"( INFO command{command="encoder-reference"}: command completed)");
    // Each number has an optional minus sign and exactly nine decimal places.
    static const std::regex form(R"(elements=2048 checksum=-?\d+\.\d{9} min=-?\d+\.\d{9} max=-?\d+\.\d{9})");
    EXPECT_TRUE(std::regex_match(lines[1], form)) << lines[1];
    EXPECT_EQ(lines_of(second.out)[1], lines[1]);
}

}  // namespace
}  // namespace vqu::testing
