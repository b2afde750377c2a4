// package-inspect as a user runs it: on packages written by our writer, on packages changed with
// the real capnp tool, and on files that are not packages at all.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "cli_runner.hpp"

namespace vqu::testing {
namespace {

using json = nlohmann::ordered_json;

std::string fixture(const std::string& name) { return build_dir() + "/testing/packages/" + name; }
std::string schema() { return source_dir() + "/libs/package/schema/application.capnp"; }

// Runs `command` through /bin/sh; true when it exits with status 0.
bool shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string span(const std::string& text) { return " INFO command{command=\"package-inspect\"}: " + text; }

// Each case checks the whole output: the result line is printed bare, with no log prefix, between
// the "application package read" line and "command completed".
TEST(PackageInspect, PrintsTheCounts) {
    struct Case {
        const char* package;
        const char* read_line;
        const char* result;
    };
    const Case cases[] = {
        {"fixture.vqu", "application package read tiles=3 blobs=1 compiler=0.1.0",
         "compiler=0.1.0 tiles=3 blobs=1 uncompressedBytes=4096 inputs=0 outputs=0 weights=0 entries=1"},
        // One blob stored compressed, one raw: the count is of decoded bytes.
        {"full.vqu", "application package read tiles=2 blobs=2 compiler=0.1.0-full",
         "compiler=0.1.0-full tiles=2 blobs=2 uncompressedBytes=700 inputs=2 outputs=1 weights=3 entries=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.package);
        const CliResult r = run_cli({"package-inspect", fixture(c.package)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{span("starting command"),
                                                              span("reading application package"),
                                                              span(c.read_line), c.result,
                                                              span("command completed")}));
    }
}

// A missing file gives a one-line report with no "Caused by" chain, and the log stops after
// "starting command", before "reading application package".
TEST(PackageInspect, MissingFileIsOneLine) {
    TempDir dir;
    const CliResult r = run_cli({"package-inspect", dir / "missing.vqu"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{span("starting command")}));
}

TEST(PackageInspect, ReportsWhatIsWrongWithAPackage) {
    // All cases are skipped when capnp is absent, even the last two, which write their bytes
    // without it.
    if (!shell("command -v capnp > /dev/null")) GTEST_SKIP() << "capnp is not installed";
    TempDir dir;
    // The raw bytes of full.vqu are kept for the "cut short" case, which writes only its first
    // half.
    const std::string package = slurp(fixture("full.vqu"));
    // The package is converted to JSON once, and each case changes a copy of that base; the single
    // quotes around the paths hold only while the paths contain no quote character.
    const std::string convert = "capnp convert binary:json '" + schema() + "' Application < '" + fixture("full.vqu") +
                                "' > '" + dir / "full.json" + "'";
    ASSERT_TRUE(shell(convert));
    // ordered_json keeps the fields in the order capnp wrote them, so a dump of an unchanged copy
    // keeps that order.
    const json base = json::parse(slurp(dir / "full.json"));

    struct Case {
        const char* name;
        std::function<void(json&)> change;  // through capnp convert; or none
        std::string bytes;                  // the file itself when there is no change
        std::string report;
    };
    // capnp's message for codec 2 appears twice in the report: once as the error and once as its
    // cause.
    const std::string enum_text = "Enum value or union discriminant 2 was not present in the schema.";
    // The cases edit full.vqu's fields: address 0x4B000 in the first entry of tiles is reported
    // for tile 3, and a changed flags value is caught by the build digest rather than as a bad
    // segment. The uncompressedSize is written as the string "10" because capnp's JSON gives
    // 64-bit integers as strings.
    const Case cases[] = {
        {"segment below the window", [](json& m) { m["tiles"][0]["segments"][0]["address"] = 0x4B000; }, "",
         "Error: invalid package: invalid segment on tile 3\n"},
        {"flags changed", [](json& m) { m["tiles"][1]["segments"][0]["flags"] = 6; }, "",
         "Error: invalid package: build digest mismatch\n"},
        // A name from the file is shown escaped in the report.
        {"binding names with control characters",
         [](json& m) { m["inputs"][0]["name"] = m["inputs"][1]["name"] = "t\a[2J\nError: forged\xC2\x9B"; }, "",
         "Error: invalid package: empty or duplicate binding \"t\\u{7}[2J\\nError: forged\\u{9b}\"\n"},
        {"other target", [](json& m) { m["target"] = "vqu20"; }, "", "Error: invalid package: incompatible package header\n"},
        {"unknown codec", [](json& m) { m["blobs"][0]["codec"] = 2; }, "",
         "Error: unknown schema enum value: " + enum_text + "\n\nCaused by:\n    " + enum_text + "\n"},
        {"zstd size too small", [](json& m) { m["blobs"][0]["uncompressedSize"] = "10"; }, "",
         "Error: I/O error: Destination buffer is too small\n\nCaused by:\n    Destination buffer is too small\n"},
        {"empty file", nullptr, "", "Error: Cap'n Proto error: premature EOF\n\nCaused by:\n    premature EOF\n"},
        {"cut short", nullptr, package.substr(0, package.size() / 2),
         "Error: Cap'n Proto error: premature EOF\n\nCaused by:\n    premature EOF\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case writes the same path, replacing the previous case's file.
        const std::string path = dir / "changed.vqu";
        // A changed case goes through JSON and back through capnp, so the file is still a
        // well-formed message. A case without a change writes its bytes as they stand, and an
        // empty string gives an empty file.
        if (c.change) {
            json message = base;
            c.change(message);
            write_text(dir / "changed.json", message.dump());
            ASSERT_TRUE(shell("capnp convert json:binary '" + schema() + "' Application < '" + dir / "changed.json" +
                              "' > '" + path + "'"));
        } else {
            write_text(path, c.bytes);
        }
        const CliResult r = run_cli({"package-inspect", path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.report);
        // Whatever goes wrong, the log begins with "starting command" and ends at "reading
        // application package", so no read line or result line follows a failure.
        const std::vector<std::string> lines = lines_of(r.out);
        EXPECT_EQ(lines.front(), span("starting command"));
        EXPECT_EQ(lines.back(), span("reading application package"));
    }
}

// A directory fails inside the Cap'n Proto read with the OS error for a directory (21), and that
// error also appears as the cause.
TEST(PackageInspect, DirectoryIsNotAPackage) {
    TempDir dir;
    const CliResult r = run_cli({"package-inspect", dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: Cap'n Proto error: Is a directory (os error 21)\n\nCaused by:\n    Is a directory (os error 21)\n");
}

}  // namespace
}  // namespace vqu::testing
