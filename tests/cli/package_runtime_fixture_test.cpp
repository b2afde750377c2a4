// package-runtime-fixture as a user runs it: one worker object linked at the application base and
// replicated over tiles, read back by the real capnp tool, zstd and sha256sum, and by our own
// package-inspect.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_runner.hpp"

namespace vqu::testing {
namespace {

using json = nlohmann::ordered_json;

std::string schema() { return source_dir() + "/libs/package/schema/application.capnp"; }

// status holds the command's exit status, or -1 when popen failed or the command did not exit
// normally; out holds all of its standard output.
struct Shell {
    int status = -1;
    std::string out;
};

Shell shell(const std::string& command) {
    Shell result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer;
    // Reading continues until fread returns 0, at end of output or on error; pclose then waits for
    // the command and returns its wait status.
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) result.out.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// This relies on the shell builtin command -v, which exits with 0 only when it finds the tool.
bool have(const std::string& tool) { return shell("command -v " + tool + " >/dev/null").status == 0; }

// Only the low 8 bits are used, high nibble first, in lowercase as sha256sum prints them: for
// example, 171 (0xab) gives "ab".
std::string hex_byte(int value) {
    const char* digits = "0123456789abcdef";
    return {digits[(value >> 4) & 15], digits[value & 15]};
}

std::string span_line(const std::string& text) { return " INFO command{command=\"package-runtime-fixture\"}: " + text; }

// The bytes come least significant first: for example, 0x4C038 gives 38 C0 04 00.
std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// The worker image linked at 0x4c014: the start routine (its loop's word address in a 19-bit
// field, the counters' image word offset in the split field, the counters' address plus 4), the
// loop, then the counters aligned to 16, zero-filled.
std::string worker_image() {
    // Worked values: 0x4C024/4 = 0x13009, so the first word is 0x10013009; (0x4C034-0x4C014)/4 = 8
    // gives 0x20000008. Five words make 20 bytes, and 12 zero bytes bring the counters to image
    // offset 32. The 32 counter bytes then make 64 bytes, the linkedBytes the command reports.
    return le32(0x10000000 | (0x4C024 / 4)) + le32(0x20000000 | ((0x4C034 - 0x4C014) / 4)) + le32(0x4C038) +
           le32(0x40000000) + le32(0x11111111) + std::string(12, '\0') + std::string(32, '\0');
}

// 311316 is 0x4C014, the link base and entry. Every tile gets the same 64-byte segment from blob
// 0, so one blob serves all tiles.
std::string tile_text(int tile) {
    return "(physicalTile = " + std::to_string(tile) +
           ", entryPoint = 311316, segments = [(address = 311316, memorySize = 64, blobIndex = 0, blobOffset = 0, "
           "fileSize = 64, flags = 5)], commandAddress = 0, diagnosticAddress = 335904)";
}

// Of the seven log lines, the fourth and fifth are not checked.
TEST(PackageRuntimeFixture, WritesOneBlobForEveryTile) {
    TempDir dir;
    const std::string package = dir / "worker.vqu";
    const CliResult r = run_cli({"package-runtime-fixture", link_fixture("runtime"), "-o", package, "--tiles", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[0], span_line("starting command"));
    EXPECT_EQ(lines[1], span_line("linking tile image objects=1 base=0x4c014 entry=vqu_stack_start"));
    EXPECT_EQ(lines[2], span_line("tile image linked bytes=64 symbols=3 entry=0x4c014"));
    EXPECT_EQ(lines[5], "tiles=3 linkedBytes=64 blobs=1 output=" + package);
    EXPECT_EQ(lines[6], span_line("command completed"));

    // package-inspect prints its result line second to last, just before "command completed"; it
    // counts the 64 decoded bytes of the one shared blob.
    const CliResult inspect = run_cli({"package-inspect", package});
    ASSERT_EQ(inspect.status, 0) << inspect.err;
    const std::vector<std::string> inspected = lines_of(inspect.out);
    ASSERT_GE(inspected.size(), 2u);
    EXPECT_EQ(inspected[inspected.size() - 2],
              "compiler=0.1.0 tiles=3 blobs=1 uncompressedBytes=64 inputs=0 outputs=0 weights=0 entries=1");
}

TEST(PackageRuntimeFixture, CapnpReadsTheTilesAndTheBlobIsTheLinkedImage) {
    if (!have("capnp")) GTEST_SKIP() << "capnp is not installed";
    TempDir dir;
    const std::string package = dir / "worker.vqu";
    ASSERT_EQ(run_cli({"package-runtime-fixture", link_fixture("runtime"), "-o", package, "--tiles", "3"}).status, 0);

    // With --short, capnp prints the message on one line, so the whole tile list, with
    // physicalTile 0 to 2, can be matched as a substring.
    const Shell decoded = shell("capnp decode --short '" + schema() + "' Application < '" + package + "'");
    ASSERT_EQ(decoded.status, 0);
    EXPECT_NE(decoded.out.find("tiles = [" + tile_text(0) + ", " + tile_text(1) + ", " + tile_text(2) + "]"),
              std::string::npos)
        << decoded.out;
    EXPECT_NE(decoded.out.find("entryPoints = [(name = \"worker-gang-test\", command = 0)]"), std::string::npos)
        << decoded.out;

    const Shell converted = shell("capnp convert binary:json '" + schema() + "' Application < '" + package + "'");
    ASSERT_EQ(converted.status, 0);
    const json root = json::parse(converted.out);
    ASSERT_EQ(root["blobs"].size(), 1u);
    const json& blob = root["blobs"][0];
    // uncompressedSize is compared with the string "64" because capnp's JSON writes 64-bit
    // integers as strings.
    EXPECT_EQ(blob["uncompressedSize"], "64");
    std::string data;
    for (const json& byte : blob["data"]) data.push_back(static_cast<char>(byte.get<int>()));
    // A field at its default value is absent from capnp's JSON, so a missing codec is read as raw.
    // Only a zstd blob is decompressed before it is compared with the image.
    if (blob.value("codec", "raw") == "zstd") {
        ASSERT_TRUE(have("zstd")) << "zstd is not installed";
        write_text(dir / "blob.zst", data);
        data = shell("zstd -d -c -q '" + dir / "blob.zst" + "'").out;
    }
    EXPECT_EQ(data, worker_image());

    // The recorded digest is that of the image, as sha256sum computes it.
    std::string digest;
    for (const json& byte : blob["sha256"]) digest += hex_byte(byte.get<int>());
    write_text(dir / "image.bin", worker_image());
    // sha256sum prints 64 lowercase hex digits before the file name, and only those digits are
    // compared.
    EXPECT_EQ(shell("sha256sum '" + dir / "image.bin" + "'").out.substr(0, 64), digest);
}

// With zero tiles the output file is created before the check fails, so it exists but is empty,
// and no result line starting "tiles=" is printed.
TEST(PackageRuntimeFixture, ZeroTilesLeavesAnEmptyFile) {
    TempDir dir;
    const std::string package = dir / "worker.vqu";
    const CliResult r = run_cli({"package-runtime-fixture", link_fixture("runtime"), "-o", package, "--tiles", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: invalid package: application has no tiles\n");
    ASSERT_TRUE(path_exists(package));
    EXPECT_EQ(slurp(package), "");
    for (const std::string& line : lines_of(r.out)) EXPECT_NE(line.rfind("tiles=", 0), 0u) << line;
}

// The large image does not fit in tile memory; the report names tile 0, and the file already
// created stays empty.
TEST(PackageRuntimeFixture, ImageLongerThanTileMemoryIsAnInvalidSegment) {
    TempDir dir;
    const std::string package = dir / "worker.vqu";
    const CliResult r = run_cli({"package-runtime-fixture", link_fixture("runtime_large"), "-o", package, "--tiles", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: invalid package: invalid segment on tile 0\n");
    EXPECT_EQ(slurp(package), "");
}

// Each case fails before the output is opened, either in the link, in reading a missing object, or
// because the output's directory is missing, so no file is left behind. The missing entry is
// reported unquoted.
TEST(PackageRuntimeFixture, FailuresBeforeTheFileIsCreated) {
    TempDir dir;
    struct Case {
        std::string object;
        std::string output;
        std::string error;
    };
    const Case cases[] = {
        {link_fixture("cases"), dir / "worker.vqu", "Error: link error: missing entry symbol vqu_stack_start\n"},
        {dir / "missing.o", dir / "worker.vqu", "Error: No such file or directory (os error 2)\n"},
        {link_fixture("runtime"), dir / "missing/worker.vqu", "Error: No such file or directory (os error 2)\n"},
    };
    for (const Case& c : cases) {
        const CliResult r = run_cli({"package-runtime-fixture", c.object, "-o", c.output, "--tiles", "3"});
        EXPECT_EQ(r.status, 1) << c.object;
        EXPECT_EQ(r.err, c.error) << c.object;
        EXPECT_FALSE(path_exists(c.output)) << c.object;
        for (const std::string& line : lines_of(r.out)) EXPECT_NE(line.rfind("tiles=", 0), 0u) << line;
    }
}

}  // namespace
}  // namespace vqu::testing
