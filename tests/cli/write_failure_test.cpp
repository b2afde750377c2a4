// Writes that fail: standard output on a full device, closed, or a pipe without a reader, output files on a file system
// without room, and a tile count too large for the package message. None of them may end in
// status 0, and none may leave a file that looks whole.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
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

using Env = std::map<std::string, std::string>;

CliOptions stdout_to(const std::string& path, const Env& env = {}) {
    CliOptions options;
    options.env = env;
    options.stdout_path = path;
    return options;
}

CliOptions stdout_closed(const Env& env = {}) {
    CliOptions options;
    options.env = env;
    options.close_stdout = true;
    return options;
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

    bool mounted() const { return mounted_; }
    std::string operator/(const std::string& name) const { return dir_ / name; }
    CliOptions options() const {
        CliOptions options;
        options.env = {{"VQU_LOG", "off"}};
        if (!mounted_) options.file_size_limit = 64 * 1024;
        return options;
    }
    std::string os_error() const { return mounted_ ? kNoSpace : "File too large (os error 27)"; }

    // Takes up all the room of the mounted disk, so that not even the first byte of a file fits.
    void fill() const {
        std::ofstream filler(dir_ / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
    }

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
                const CliOptions options = stream.closed ? stdout_closed(env) : stdout_to(stream.name, env);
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
        const CliResult full = run_cli_with(args, stdout_to("/dev/full"));
        EXPECT_EQ(full.status, 1);
        EXPECT_EQ(full.err, stdout_report(kNoSpace));
        const CliResult closed = run_cli_with(args, stdout_closed());
        EXPECT_EQ(closed.status, 1);
        EXPECT_EQ(closed.err, stdout_report(kBadDescriptor));
        const CliResult written = run_cli(args);
        EXPECT_EQ(written.status, 0);
        EXPECT_NE(written.out, "");
    }
}

// A reader that has gone (`vqu-cli ... | head -n 1` after head has exited) ends the run as it ends
// other Unix tools: by SIGPIPE, which a shell reports as status 141, with no report.
TEST(StandardOutput, AReaderThatHasGoneEndsTheRunBySigpipe) {
    CliOptions options;
    options.reader_gone = true;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"encoder-reference"}, {"--help"}, {"object-inspect", link_fixture("runtime")}}) {
        const CliResult r = run_cli_with(args, options);
        EXPECT_EQ(r.status, 128 + SIGPIPE) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
}

TEST(StandardOutput, SucceedsWhenEverythingIsWritten) {
    TempDir dir;
    const CliResult r = run_cli_with({"encoder-reference"}, stdout_to(dir / "out"));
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
                     stdout_closed({{"VQU_LOG", "vqu_package=trace"}}));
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
                                     stdout_to("/dev/full"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
}

// What an output runs into: a file-size limit (SIGXFSZ at its default action, which would kill the
// run), a file system without room, /dev/full named as the output, or a file whose close() fails,
// as a network file system reports a write it could not complete.
enum class Obstacle { FileSizeLimit, FullFileSystem, DevFull, FailingClose };

std::string obstacle_name(const ::testing::TestParamInfo<Obstacle>& info) {
    switch (info.param) {
        case Obstacle::FileSizeLimit: return "FileSizeLimit";
        case Obstacle::FullFileSystem: return "FullFileSystem";
        case Obstacle::DevFull: return "DevFull";
        case Obstacle::FailingClose: return "FailingClose";
    }
    return "";
}

// An output of a subcommand: a file it is told to write (-o), or its standard output redirected
// to a file as `subcommand > file` does.
struct Output {
    std::string name;
    std::function<std::vector<std::string>(const std::string&)> args;
    bool standard_output = false;
};

const std::vector<Output> kOutputs = {
    // A 638,960-byte image.
    {"object-link",
     [](const std::string& out) {
         return std::vector<std::string>{"object-link", link_fixture("runtime_large"), "-o", out, "--entry",
                                         "vqu_stack_start"};
     }},
    // A plan of about 127 KB.
    {"encoder-plan", [](const std::string& out) { return std::vector<std::string>{"encoder-plan", "-o", out}; }},
    {"encoder-reference > file", [](const std::string&) { return std::vector<std::string>{"encoder-reference"}; },
     true},
};

class FailedOutput : public ::testing::TestWithParam<Obstacle> {};

// Status 1, the report, and nothing that could pass for the output: a file this run created is
// gone, one that was there before is empty, and a device is left a device. Standard output
// redirected to a file gets nothing at all, so no result line can be torn.
TEST_P(FailedOutput, EndsInAReportAndLeavesNoPartialFile) {
    const Obstacle obstacle = GetParam();
    for (const Output& output : kOutputs) {
        for (const bool existing : {false, true}) {
            if (existing && (output.standard_output || obstacle == Obstacle::DevFull)) continue;
            // Standard output is closed once everything has been written to it: nothing to discard.
            if (output.standard_output && obstacle == Obstacle::FailingClose) continue;
            SCOPED_TRACE(output.name + (existing ? " over an earlier file" : ""));
            TempDir dir;
            std::optional<SmallDisk> disk;
            CliOptions options;
            options.env = {{"VQU_LOG", "off"}};
            std::string out = dir / "out";
            std::string os_error = kNoSpace;
            switch (obstacle) {
                case Obstacle::FileSizeLimit:
                    // Room for the log lines and none for a result line; a part of either file.
                    options.file_size_limit = output.standard_output ? 0 : 10 * 1024;
                    os_error = "File too large (os error 27)";
                    break;
                case Obstacle::FullFileSystem:
                    disk.emplace();
                    if (!disk->mounted()) GTEST_SKIP() << "this process may not mount a tmpfs";
                    out = *disk / "out";
                    if (output.standard_output) disk->fill();
                    break;
                case Obstacle::DevFull:
                    if (!is_char_device("/dev/full")) GTEST_SKIP() << "/dev/full is absent";
                    out = "/dev/full";
                    break;
                case Obstacle::FailingClose:
                    options.env["LD_PRELOAD"] = VQU_FAILING_CLOSE_PRELOAD;
                    options.env["VQU_FAILING_CLOSE"] = out;
                    os_error = "Input/output error (os error 5)";
                    break;
            }
            if (existing) write_text(out, "an earlier, whole output");
            if (output.standard_output) options.stdout_path = out;
            const CliResult r = run_cli_with(output.args(out), options);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, output.standard_output ? stdout_report(os_error) : "Error: " + os_error + "\n");
            if (obstacle == Obstacle::DevFull) {
                EXPECT_TRUE(is_char_device(out));
            } else if (existing || output.standard_output) {
                EXPECT_TRUE(path_exists(out));
                EXPECT_EQ(slurp(out), "");
            } else {
                EXPECT_FALSE(path_exists(out));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Obstacles, FailedOutput,
                         ::testing::Values(Obstacle::FileSizeLimit, Obstacle::FullFileSystem, Obstacle::DevFull,
                                           Obstacle::FailingClose),
                         obstacle_name);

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
        CliOptions quiet;
        quiet.env = {{"VQU_LOG", "off"}};
        const CliResult r = run_cli_with({"package-runtime-fixture", link_fixture(c.object), "-o", package, "--tiles",
                                          "20000000"},
                                         quiet);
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
