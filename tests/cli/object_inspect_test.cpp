/*
 * Runs the object-inspect command on object fixtures and checks what it prints, byte for byte. On
 * success, standard output is the start log line, the pretty-printed JSON summary, then the
 * completion log line; the tests cut the JSON out from between the two log lines before comparing
 * it. On failure the status is 1, the report goes to standard error, and standard output holds
 * only the start line.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cli_runner.hpp"

namespace vqu::testing {
namespace {

// Whole lines as they appear in standard output, compared exactly, so any change to the log format
// breaks these tests.
const std::string kStart = R"( INFO command{command="object-inspect"}: starting command)";
const std::string kDone = R"( INFO command{command="object-inspect"}: command completed)";

TEST(ObjectInspect, PrintsTheSummaryAsPrettyJson) {
    const CliResult r = run_cli({"object-inspect", inspect_fixture("kernel")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), kStart);
    EXPECT_EQ(lines.back(), kDone);
    // Everything between the two log lines is the result, byte for byte.
    const std::size_t first = r.out.find('\n') + 1;
    // Searching back from size-2 skips the final newline and finds the one before the last line;
    // for "A\nJ\nB\n", first is 2 and last is 4, leaving "J\n", so the JSON's own trailing newline
    // is part of the match.
    const std::size_t last = r.out.rfind('\n', r.out.size() - 2) + 1;
    EXPECT_EQ(r.out.substr(first, last - first), R"({
  "architecture": "Brontar",
  "sections": [
    ".text",
    ".data",
    ".bss",
    ".rela.text",
    ".rel.data",
    ".symtab",
    ".strtab",
    ".shstrtab"
  ],
  "defined_symbols": [
    "helper",
    "scratch",
    "table",
    "vqu_kernel_add"
  ],
  "undefined_symbols": [
    "memcpy",
    "vqu_stack_start"
  ],
  "relocation_types": [
    1,
    4,
    5,
    17
  ]
}
)");
}

// A symbol table in no order comes out sorted by bytes, repeated names kept; the relocation types
// ascending, once each.
TEST(ObjectInspect, SortsSymbolsAndTypesByTheirBytes) {
    const CliResult r = run_cli({"object-inspect", inspect_fixture("unsorted")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The same cut as above; checking kDone confirms that the last line really is the completion
    // log.
    const std::size_t first = r.out.find('\n') + 1;
    const std::size_t last = r.out.rfind('\n', r.out.size() - 2) + 1;
    EXPECT_EQ(lines_of(r.out).back(), kDone);
    EXPECT_EQ(r.out.substr(first, last - first), R"({
  "architecture": "Brontar",
  "sections": [
    ".rel.text",
    ".text",
    ".data",
    ".rela.data",
    ".rela.text",
    ".crel.dyn",
    ".dynsym",
    ".dynstr",
    ".symtab",
    ".strtab",
    ".shstrtab"
  ],
  "defined_symbols": [
    "$weak",
    "Z",
    "_start",
    "b",
    "m_local",
    "m_local"
  ],
  "undefined_symbols": [
    "$u",
    "Ab",
    "B",
    "_x",
    "a",
    "a",
    "zeta_ref",
    ")" "\xc3\xa9t\xc3\xa9" R"("
  ],
  "relocation_types": [
    3,
    12,
    22,
    200,
    255
  ]
}
)");
}

TEST(ObjectInspect, EmptyListsAndUtf8NamesAreWrittenAsJson) {
    const CliResult bare = run_cli({"object-inspect", inspect_fixture("bare")});
    EXPECT_EQ(bare.status, 0);
    // Empty lists must print as [] on one line, with these three keys last and in this order.
    EXPECT_NE(bare.out.find("  \"defined_symbols\": [],\n  \"undefined_symbols\": [],\n  \"relocation_types\": []\n}\n"),
              std::string::npos)
        << bare.out;

    const CliResult r = run_cli({"object-inspect", inspect_fixture("symbols")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The summary is found by its braces rather than by line position, so this check does not
    // depend on the log lines; close+2 keeps the closing brace.
    const std::size_t open = r.out.find("{\n");
    const std::size_t close = r.out.find("\n}\n");
    ASSERT_NE(close, std::string::npos);
    const auto json = nlohmann::ordered_json::parse(r.out.substr(open, close + 2 - open));
    // Parsing must return the name as exactly the same UTF-8 bytes the object holds.
    EXPECT_EQ(json["defined_symbols"].back(), "\xc3\x84x");
    EXPECT_EQ(json["undefined_symbols"], (nlohmann::ordered_json{"$ref", "ext"}));
}

// The path is opened as its bytes, not as the text the reports show.
TEST(ObjectInspect, ReadsAnObjectWhosePathIsNotUtf8) {
    TempDir dir;
    // The 0xff byte makes the path invalid as UTF-8.
    const std::string path = dir / "kernel\xff.o";
    write_text(path, slurp(inspect_fixture("kernel")));
    const CliResult r = run_cli({"object-inspect", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\"vqu_kernel_add\""), std::string::npos) << r.out;
}

TEST(ObjectInspect, FailuresAndTheirReports) {
    TempDir dir;
    std::ofstream(dir / "text.o") << "not an object at all";
    {
        std::string bytes = slurp(inspect_fixture("kernel"));
        bytes.resize(bytes.size() - 1);  // cuts the section header table short
        std::ofstream(dir / "cut.o", std::ios::binary) << bytes;
    }
    struct Case {
        std::string path;
        std::string report;
    };
    // The second case shows that the report prints a non-UTF-8 path with the byte replaced by
    // U+FFFD, while the file is still looked up by its raw bytes.
    const std::vector<Case> cases = {
        {dir / "missing.o",
         "Error: read " + dir / "missing.o" + "\n\nCaused by:\n    No such file or directory (os error 2)\n"},
        {dir / "missing\xff.o",
         "Error: read " + dir / "missing\xef\xbf\xbd.o" + "\n\nCaused by:\n    No such file or directory (os error 2)\n"},
        {dir.path(), "Error: read " + dir.path() + "\n\nCaused by:\n    Is a directory (os error 21)\n"},
        {dir / "text.o", "Error: link error: kernel object is not little-endian ELF32\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const CliResult r = run_cli({"object-inspect", c.path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.report);
        // A failed run never logs the completion line.
        EXPECT_EQ(lines_of(r.out), std::vector<std::string>{kStart});
    }

    // The reader's own text appears in the error and again as its cause.
    const CliResult r = run_cli({"object-inspect", dir / "cut.o"});
    EXPECT_EQ(r.status, 1);
    const std::string prefix = "Error: object error: ";
    ASSERT_TRUE(r.err.starts_with(prefix)) << r.err;
    // Nothing fixes the reader's exact wording, so the test takes the text from the first line and
    // then requires the whole report to be that text repeated under "Caused by".
    const std::string reason = r.err.substr(prefix.size(), r.err.find('\n') - prefix.size());
    EXPECT_EQ(r.err, "Error: object error: " + reason + "\n\nCaused by:\n    " + reason + "\n");
}

}  // namespace
}  // namespace vqu::testing
