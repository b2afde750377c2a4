// object-link as a user runs it: tile objects from the yaml2obj fixtures in, an image file and one
// summary line out, and the reports of each way it can fail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_runner.hpp"

namespace vqu::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

std::string span_line(const std::string& text) { return " INFO command{command=\"object-link\"}: " + text; }

TEST(ObjectLink, WritesTheImageAndLogsAroundTheSummaryLine) {
    TempDir dir;
    const std::string image = dir / "image.bin";
    const CliResult r = run_cli({"object-link", link_fixture("cases"), "-o", image, "--entry", "rela_entry"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Without --base the image starts at 0x4c000; the data section follows the code at offset 8.
    EXPECT_EQ(slurp(image), le32(0x4C000 + 16) + std::string(4, '\xEE') + "\x01\x02\x03\x04\x05\x06\x07\x08");
    const std::vector<std::string> expected = {
        span_line("starting command"),
        span_line("linking tile image objects=1 base=0x4c000 entry=rela_entry"),
        span_line("tile image linked bytes=16 symbols=2 entry=0x4c000"),
        "base=0x4c000 entry=0x4c000 bytes=16 symbols=2",
        span_line("command completed"),
    };
    EXPECT_EQ(lines_of(r.out), expected);
}

TEST(ObjectLink, LinksObjectsInOrderWithTheLastExternalOfANameWinning) {
    TempDir dir;
    const std::string image = dir / "image.bin";
    // An older, longer file at the output path is replaced whole.
    write_text(image, std::string(100, 'x'));
    const CliResult r = run_cli({"object-link", link_fixture("pair_a"), link_fixture("pair_b"), "-o", image, "--entry", "ext_user",
                                 "--base", "0x4c014", "--symbol", "shared=1", "--symbol", "shared=0x1234"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "base=0x4c014 entry=0x4c014 bytes=16 symbols=3");
    // pair_a's undefined reference takes the external; pair_b's own reference keeps its section.
    EXPECT_EQ(slurp(image), le32(0x1234) + le32(0x4C014 + 8) + le32(0x4C014 + 12) + "\x5A\x5A\x5A\x5A");
}

TEST(ObjectLink, UnreadableObjectNamesTheFileAndStopsThere) {
    TempDir dir;
    const std::string missing = dir / "missing.o";
    const CliResult r =
        run_cli({"object-link", link_fixture("cases"), missing, link_fixture("also-missing"), "-o", dir / "image.bin", "--entry",
                 "rela_entry"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: read " + missing + "\n\nCaused by:\n    No such file or directory (os error 2)\n");
    EXPECT_FALSE(path_exists(dir / "image.bin"));
}

TEST(ObjectLink, FailedLinkLeavesAnExistingImageAlone) {
    TempDir dir;
    const std::string image = dir / "image.bin";
    write_text(image, "old");
    const CliResult r = run_cli({"object-link", link_fixture("cases"), "-o", image, "--entry", "undef_entry"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: link error: undefined symbol nowhere\n");
    EXPECT_EQ(slurp(image), "old");
    const std::vector<std::string> expected = {
        span_line("starting command"),
        span_line("linking tile image objects=1 base=0x4c000 entry=undef_entry"),
    };
    EXPECT_EQ(lines_of(r.out), expected);
}

TEST(ObjectLink, ReportsReaderFailuresWithTheirCause) {
    TempDir dir;
    const CliResult r = run_cli({"object-link", link_fixture("bad_info"), "-o", dir / "image.bin", "--entry", "start"});
    EXPECT_EQ(r.status, 1);
    const std::string text = "relocation section applies to a section index out of range";
    EXPECT_EQ(r.err, "Error: object error: " + text + "\n\nCaused by:\n    " + text + "\n");
    EXPECT_FALSE(path_exists(dir / "image.bin"));
}

TEST(ObjectLink, UnwritableImageIsTheSystemErrorAlone) {
    TempDir dir;
    const CliResult r =
        run_cli({"object-link", link_fixture("cases"), "-o", dir / "no-such-dir/image.bin", "--entry", "rela_entry"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
}

TEST(ObjectLink, ImageRunningPastTheAddressSpaceIsALinkError) {
    TempDir dir;
    const CliResult r = run_cli({"object-link", link_fixture("huge"), "-o", dir / "image.bin", "--entry", "huge_entry"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: link error: image address overflow\n");
    EXPECT_FALSE(path_exists(dir / "image.bin"));
}

}  // namespace
}  // namespace vqu::testing
