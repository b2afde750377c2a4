// device-probe and load where no card answers: a node that does not exist, and the input files
// that load reads before it blocks signals or touches the device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_runner.hpp"

namespace vqu::testing {
namespace {

// Path of a built fixture in the build tree; the name carries its subdirectory and extension, as
// in "link/runtime.o".
std::string fixture(const std::string& name) { return build_dir() + "/testing/fixtures/" + name; }

bool mentions(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

TEST(DeviceProbe, MissingNodeFailsWithTheOpenErrorTwice) {
    const CliResult r = run_cli({"device-probe", "--device", "/nonexistent/vqu0"});
    EXPECT_EQ(r.status, 1);
    // The OS error appears twice: in the top-level message and again as its cause.
    EXPECT_EQ(r.err,
              "Error: open VQU device: No such file or directory (os error 2)\n\nCaused by:\n"
              "    No such file or directory (os error 2)\n");
    const std::vector<std::string> lines = lines_of(r.out);
    // Only two log lines reach standard output, the second being the open attempt; the failure
    // itself shows only on standard error.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[1], " INFO command{command=\"device-probe\"}: opening VQU device path=\"/nonexistent/vqu0\"");
    // No attach result is printed when the device never opened.
    EXPECT_FALSE(mentions(r.out, "attach=PASS"));
}

TEST(DeviceProbe, NodesThatAreNoCard) {
    // /dev/null opens read-write but cannot be mapped; a directory cannot be opened for writing.
    const struct {
        std::string path;
        std::string err;
    } cases[] = {
        {"/dev/null", "Error: map configuration BAR: No such device (os error 19)\n\nCaused by:\n"
                      "    No such device (os error 19)\n"},
        {"/tmp", "Error: open VQU device: Is a directory (os error 21)\n\nCaused by:\n"
                 "    Is a directory (os error 21)\n"},
    };
    // Each case checks the status, the report and the absence of a pass line, not the log lines.
    for (const auto& c : cases) {
        const CliResult r = run_cli({"device-probe", "--device", c.path});
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(mentions(r.out, "attach=PASS"));
    }
}

TEST(Load, InputFilesAreReadBeforeTheDeviceIsOpened) {
    TempDir dir;
    const std::string package = dir / "app.vqu";
    // A valid package is built with the CLI itself, so that in each case only the file under test
    // is missing or broken.
    ASSERT_EQ(run_cli({"package-runtime-fixture", fixture("link/runtime.o"), "-o", package, "--tiles", "64"}).status, 0);
    // The length is given explicitly because the embedded NULs would otherwise end the string
    // early.
    write_text(dir / "card.cfg", std::string("VQUCFG1\0\0\0\0\0", 12));
    write_text(dir / "broken.vqu", "not a package");
    const std::string boot = fixture("boot/boot.o");
    const std::string enoent = "No such file or directory (os error 2)";
    // The cases break the inputs in order: all three missing, a package that does not parse, a
    // missing bootloader, a missing configuration; the files before the broken one are valid.
    const struct {
        std::vector<std::string> paths;
        std::string err;
    } cases[] = {
        {{dir / "missing.vqu", dir / "missing.o", dir / "missing.cfg"}, "Error: " + enoent + "\n"},
        {{dir / "broken.vqu", boot, dir / "card.cfg"}, ""},
        {{package, dir / "missing.o", dir / "card.cfg"}, "Error: " + enoent + "\n"},
        {{package, boot, dir / "missing.cfg"}, "Error: " + enoent + "\n"},
    };
    for (const auto& c : cases) {
        // The node would be reported missing if the run got as far as opening it.
        const CliResult r = run_cli({"load", c.paths[0], c.paths[1], c.paths[2], "--device", dir / "vqu0"});
        EXPECT_EQ(r.status, 1) << c.paths[0];
        // An empty expected report stands for the broken package, whose parse error is matched
        // only by its prefix.
        if (c.err.empty())
            EXPECT_EQ(r.err.rfind("Error: Cap'n Proto error: ", 0), 0u) << r.err;
        else
            EXPECT_EQ(r.err, c.err);
        // Neither the open log line nor the load step appears, so the run stopped before the
        // device.
        EXPECT_FALSE(mentions(r.out, "opening VQU device")) << r.out;
        EXPECT_FALSE(mentions(r.out, "directLoad")) << r.out;
    }
}

// With every input valid the run reaches the device and fails on the missing node, with the same
// report as device-probe.
TEST(Load, MissingNodeAfterTheFilesAreRead) {
    TempDir dir;
    const std::string package = dir / "app.vqu";
    ASSERT_EQ(run_cli({"package-runtime-fixture", fixture("link/runtime.o"), "-o", package, "--tiles", "64"}).status, 0);
    write_text(dir / "card.cfg", std::string("VQUCFG1\0\0\0\0\0", 12));
    const CliResult r = run_cli({"load", package, fixture("boot/boot.o"), dir / "card.cfg", "--device", dir / "vqu0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: open VQU device: No such file or directory (os error 2)\n\nCaused by:\n"
              "    No such file or directory (os error 2)\n");
    // The logged path is exactly the one given after --device.
    EXPECT_TRUE(mentions(r.out, "opening VQU device path=\"" + dir / "vqu0" + "\"")) << r.out;
}

}  // namespace
}  // namespace vqu::testing
