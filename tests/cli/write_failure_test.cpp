// Writes that fail: standard output on a full device or closed, output files on a file system
// without room, and a tile count too large for the package message. None of them may end in
// status 0, and none may leave a file that looks whole.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli_runner.hpp"

namespace vqu::testing {
namespace {

const std::string kNoSpace = "No space left on device (os error 28)";
const std::string kBadDescriptor = "Bad file descriptor (os error 9)";

std::string stdout_report(const std::string& os_error) {
    return "Error: write standard output\n\nCaused by:\n    " + os_error + "\n";
}

bool is_char_device(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

// A directory with 64 KiB of room: a tmpfs of that size when this process may mount one (writes
// past it fail with ENOSPC); otherwise a plain directory, and the child may not grow any file past
// 64 KiB (writes past it fail with EFBIG).
class SmallDisk {
public:
    SmallDisk() : mounted_(::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=64k") == 0) {}
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }

    std::string operator/(const std::string& name) const { return dir_ / name; }
    CliOptions options() const {
        CliOptions options;
        options.env = {{"VQU_LOG", "off"}};
        if (!mounted_) options.file_size_limit = 64 * 1024;
        return options;
    }
    std::string os_error() const { return mounted_ ? kNoSpace : "File too large (os error 27)"; }

private:
    TempDir dir_;
    bool mounted_;
};

// Every subcommand that succeeds here, given a directory for its outputs.
struct Subcommand {
    std::string name;
    std::function<std::vector<std::string>(const TempDir&)> args;
};

std::vector<std::string> package_in(const TempDir& dir) {
    const std::string package = dir / "input.vqu";
    run_cli({"package-runtime-fixture", link_fixture("runtime"), "-o", package, "--tiles", "2"}, {{"VQU_LOG", "off"}});
    return {"package-inspect", package};
}

const std::vector<Subcommand> kSubcommands = {
    {"encoder-reference", [](const TempDir&) { return std::vector<std::string>{"encoder-reference"}; }},
    {"encoder-plan", [](const TempDir& d) { return std::vector<std::string>{"encoder-plan", "-o", d / "plan.json"}; }},
    {"object-inspect",
     [](const TempDir&) { return std::vector<std::string>{"object-inspect", inspect_fixture("kernel")}; }},
    {"object-link",
     [](const TempDir& d) {
         return std::vector<std::string>{"object-link", link_fixture("runtime"), "-o", d / "image.bin", "--entry",
                                         "vqu_stack_start"};
     }},
    {"package-runtime-fixture",
     [](const TempDir& d) {
         return std::vector<std::string>{"package-runtime-fixture", link_fixture("runtime"), "-o", d / "out.vqu", "--tiles",
                                         "2"};
     }},
    {"package-inspect", package_in},
};

// With the log lines (whose first write fails) and without them (the result line's write fails),
// into a full device and into a closed descriptor.
TEST(StandardOutput, AFailedWriteFailsEverySubcommand) {
    struct Stream {
        std::string name;
        bool closed;
        std::string os_error;
    };
    const std::vector<Stream> streams = {{"/dev/full", false, kNoSpace}, {"closed", true, kBadDescriptor}};
    const std::vector<std::map<std::string, std::string>> logs = {{}, {{"VQU_LOG", "off"}}};
    for (const Subcommand& subcommand : kSubcommands) {
        for (const Stream& stream : streams) {
            for (const auto& env : logs) {
                SCOPED_TRACE(subcommand.name + " into " + stream.name + (env.empty() ? " with" : " without") +
                             " log lines");
                TempDir dir;
                CliOptions options{env, std::nullopt, stream.closed, std::nullopt};
                if (!stream.closed) options.stdout_path = stream.name;
                const CliResult r = run_cli_with(subcommand.args(dir), options);
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, stdout_report(stream.os_error));
            }
        }
    }
}

// Help and the version are output as much as result lines are.
TEST(StandardOutput, HelpAndVersionThatCannotBeWrittenFail) {
    const std::vector<std::vector<std::string>> runs = {{"--version"}, {"--help"}, {"help", "object-link"}};
    for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(args[0]);
        const CliResult full = run_cli_with(args, CliOptions{{}, std::string("/dev/full"), false, std::nullopt});
        EXPECT_EQ(full.status, 1);
        EXPECT_EQ(full.err, stdout_report(kNoSpace));
        const CliResult closed = run_cli_with(args, CliOptions{{}, std::nullopt, true, std::nullopt});
        EXPECT_EQ(closed.status, 1);
        EXPECT_EQ(closed.err, stdout_report(kBadDescriptor));
        const CliResult written = run_cli(args);
        EXPECT_EQ(written.status, 0);
        EXPECT_NE(written.out, "");
    }
}

TEST(StandardOutput, SucceedsWhenEverythingIsWritten) {
    TempDir dir;
    const CliResult r = run_cli_with({"encoder-reference"}, CliOptions{{}, dir / "out", false, std::nullopt});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines_of(slurp(dir / "out")).size(), 3u);
}

// The package file opened while standard output is closed must not take its descriptor and
// receive the writer's log lines.
TEST(StandardOutput, AClosedOneKeepsLogLinesOutOfTheOutputFile) {
    TempDir dir;
    const std::string package = dir / "out.vqu";
    const CliResult r =
        run_cli_with({"package-runtime-fixture", link_fixture("runtime"), "-o", package, "--tiles", "3"},
                     CliOptions{{{"VQU_LOG", "vqu_package=trace"}}, std::nullopt, true, std::nullopt});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, stdout_report(kBadDescriptor));
    const CliResult inspect = run_cli({"package-inspect", package}, {{"VQU_LOG", "off"}});
    EXPECT_EQ(inspect.status, 0) << inspect.err;
    EXPECT_EQ(inspect.out,
              "compiler=0.1.0 tiles=3 blobs=1 uncompressedBytes=64 inputs=0 outputs=0 weights=0 entries=1\n");
}

// The subcommand's own failure is what the report tells, whatever became of standard output.
TEST(StandardOutput, TheSubcommandsOwnFailureIsReported) {
    TempDir dir;
    const CliResult r = run_cli_with({"package-inspect", dir / "missing.vqu"},
                                     CliOptions{{}, std::string("/dev/full"), false, std::nullopt});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
}

// The plan and the raw image leave nothing behind when they cannot be written whole; an image
// written earlier is gone too, since a truncated one could not be told from it.
TEST(OutputFiles, APartialImageOrPlanIsRemoved) {
    const std::vector<std::pair<std::string, std::function<std::vector<std::string>(const std::string&)>>> cases = {
        {"encoder-plan", [](const std::string& out) { return std::vector<std::string>{"encoder-plan", "-o", out}; }},
        {"object-link",
         [](const std::string& out) {
             // A 638,960-byte image.
             return std::vector<std::string>{"object-link", link_fixture("runtime_large"), "-o", out, "--entry",
                                             "vqu_stack_start"};
         }},
    };
    for (const auto& [name, args] : cases) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(name + (existing ? " over an earlier file" : " into a new file"));
            const SmallDisk disk;
            const std::string out = disk / "out";
            if (existing) write_text(out, "an earlier, whole output");
            const CliResult r = run_cli_with(args(out), disk.options());
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Error: " + disk.os_error() + "\n");
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(path_exists(out));
        }
    }
}

TEST(OutputFiles, ThroughALinkTheTargetIsEmptiedAndTheLinkKept) {
    const SmallDisk disk;
    const std::string target = disk / "image.bin";
    const std::string link = disk / "link.bin";
    write_text(target, "an earlier, whole image");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const CliResult r = run_cli_with(
        {"object-link", link_fixture("runtime_large"), "-o", link, "--entry", "vqu_stack_start"}, disk.options());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + disk.os_error() + "\n");
    EXPECT_TRUE(path_exists(link));
    EXPECT_EQ(slurp(target), "");
}

TEST(OutputFiles, ADeviceNamedAsOutputIsLeftAlone) {
    if (!is_char_device("/dev/full")) GTEST_SKIP() << "/dev/full is absent";
    const std::vector<std::vector<std::string>> runs = {
        {"object-link", link_fixture("runtime"), "-o", "/dev/full", "--entry", "vqu_stack_start"},
        {"encoder-plan", "-o", "/dev/full"},
    };
    for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(args[0]);
        const CliResult r = run_cli(args, {{"VQU_LOG", "off"}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: " + kNoSpace + "\n");
        EXPECT_TRUE(is_char_device("/dev/full"));
    }
}

// The fixture's package file stays behind when writing fails, partly written.
TEST(OutputFiles, TheFixturePackageStaysBehind) {
    const SmallDisk disk;
    const std::string package = disk / "out.vqu";
    // About 8 words a tile: far more than the disk holds.
    const CliResult r =
        run_cli_with({"package-runtime-fixture", link_fixture("runtime"), "-o", package, "--tiles", "4000"}, disk.options());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Cap'n Proto error: " + disk.os_error() + "\n\nCaused by:\n    " + disk.os_error() + "\n");
    EXPECT_TRUE(path_exists(package));
}

// 20 million tiles cannot fit in the message: refused as write() refuses it (the file created
// empty, the same report) without building the tiles first, which took 2.5 GB.
TEST(TileCount, TooManyForTheMessageIsRefusedBeforeTheTilesAreBuilt) {
    struct Case {
        std::string object;
        std::string report;
    };
    const std::vector<Case> cases = {
        {"runtime", "Error: invalid package: package message exceeds the reader's limit of 8388607 words\n"},
        // A tile that breaks a rule is still reported before the size, as write() validates first.
        {"runtime_large", "Error: invalid package: invalid segment on tile 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        TempDir dir;
        const std::string package = dir / "out.vqu";
        const CliResult r = run_cli_with({"package-runtime-fixture", link_fixture(c.object), "-o", package, "--tiles",
                                          "20000000"},
                                         CliOptions{{{"VQU_LOG", "off"}}, std::nullopt, false, std::nullopt});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.report);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(path_exists(package));
        EXPECT_EQ(slurp(package), "");
        EXPECT_LT(r.max_rss_kb, 256 * 1024) << "KiB resident at the peak";
    }
}

}  // namespace
}  // namespace vqu::testing
