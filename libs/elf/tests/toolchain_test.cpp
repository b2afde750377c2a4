/*
 * Tests the SDK toolchain driver. `run` starts one tool process and maps its exit status or launch
 * failure to `ElfError` kinds. `Toolchain::compile` runs `kelc` and then two `kel-objdump` steps.
 * `KernelArtifact` reports a digest and symbol summary of the object. The compile tests use
 * scripted SDK tools from `sdk_standin_dir`. These log each invocation, write the object from
 * `VQU_SDK_OBJECT` and fail on request through `VQU_SDK_FAIL`. That lets the tests check
 * arguments, order, logging and which output files survive each failure.
 */
#include "vqu/elf/toolchain.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tool_process.hpp"
#include "vqu/elf/error.hpp"
#include "vqu/support/file.hpp"
#include "vqu/support/memory_map.hpp"
#include "vqu/support/text.hpp"
#include "vqu/testing/fixture.hpp"
#include "vqu/testing/log_capture.hpp"
#include "vqu/testing/scoped_env.hpp"
#include "vqu/testing/sdk_standin.hpp"
#include "vqu/testing/slurp.hpp"
#include "vqu/testing/temp_dir.hpp"

namespace vqu::elf {
namespace {

namespace fs = std::filesystem;

// Computed once during static initialisation and shared by every test.
const std::string kSdk = vqu::testing::sdk_standin_dir();
const std::string kKernel = vqu::testing::inspect_fixture_path("kernel");

using vqu::testing::broken_sdk;
using vqu::testing::ScopedEnv;
using vqu::testing::slurp;
using vqu::testing::TempDir;

// Runs `f` and returns the `ElfError` it throws. If nothing is thrown, it records a failure and
// returns an empty link error so the caller's checks can still run. Other exception types pass
// through.
template <typename F>
ElfError error_of(F&& f) {
    try {
        f();
    } catch (const ElfError& error) {
        return error;
    }
    ADD_FAILURE() << "no error";
    return ElfError::link("");
}

TEST(Toolchain, FromSdkNamesTheToolsUnderBin) {
    // With and without a trailing slash, the tool paths come out with a single separator.
    for (const std::string sdk : {"/opt/sdk", "/opt/sdk/"}) {
        const Toolchain toolchain = Toolchain::from_sdk(sdk);
        EXPECT_EQ(toolchain.kelc, "/opt/sdk/bin/kelc");
        EXPECT_EQ(toolchain.kel_objdump, "/opt/sdk/bin/kel-objdump");
        EXPECT_EQ(toolchain.target, memory_map::kTarget);
    }
}

// The shell's `kill $$` signals the shell itself, so the process ends by signal rather than by an
// exit code.
TEST(Run, SucceedsOnlyOnExitCodeZero) {
    EXPECT_NO_THROW(run(ToolCommand{"/bin/sh", {"-c", "exit 0"}}, "tool"));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"exit 1", "tool failed: tool exited with exit status: 1"},
        {"exit 255", "tool failed: tool exited with exit status: 255"},
        {"kill -s TERM $$", "tool failed: tool exited with signal: 15 (SIGTERM)"},
        {"kill -s KILL $$", "tool failed: tool exited with signal: 9 (SIGKILL)"},
    };
    for (const auto& [script, message] : cases) {
        SCOPED_TRACE(script);
        const ToolCommand command{"/bin/sh", {"-c", script}};
        const ElfError error = error_of([&] { run(command, "tool"); });
        EXPECT_EQ(error.kind(), ElfError::Kind::Tool);
        EXPECT_EQ(error.what(), message);
        EXPECT_EQ(error.source(), nullptr);
    }
}

TEST(Run, ReportsACoreDump) {
    // A status as waitpid gives it for SIGABRT with a core left behind.
    EXPECT_EQ(exit_status_text(SIGABRT | 0x80), "signal: 6 (SIGABRT) (core dumped)");
}

// The file is written without execute permission, so starting it fails with EACCES even though it
// starts with a valid `#!` line. The `OsError` must be kept as the source, with its errno.
TEST(Run, ToolsThatCannotStartAreInputOutputErrors) {
    TempDir dir;
    write_file(dir / "plain", std::vector<std::uint8_t>{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'});
    const std::vector<std::pair<std::string, int>> cases = {{dir / "missing", ENOENT}, {dir / "plain", EACCES}};
    for (const auto& [program, code] : cases) {
        SCOPED_TRACE(program);
        const ToolCommand command{program, {}};
        const ElfError error = error_of([&] { run(command, "tool"); });
        EXPECT_EQ(error.kind(), ElfError::Kind::Io);
        EXPECT_EQ(error.what(), "I/O error: " + OsError(code).message());
        const auto* cause = dynamic_cast<const OsError*>(error.source().get());
        ASSERT_NE(cause, nullptr);
        EXPECT_EQ(cause->code(), code);
    }
}

// `"sh"` becomes `$0` of `sh -c`, so only the three following arguments are printed. The space,
// the empty string and the leading dash must each arrive as one argument.
TEST(Run, PassesArgumentsAndRedirectsStandardOutput) {
    TempDir dir;
    FileDescriptor out = open_file(dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
    run(ToolCommand{"/bin/sh", {"-c", "printf '[%s]' \"$@\"", "sh", "a b", "", "-x"}, out.get()}, "tool");
    out.close();
    EXPECT_EQ(slurp(dir / "out"), "[a b][][-x]");
}

// A scratch SDK for one test: the stand-in tools, a log of their invocations and the object that
// kelc "compiles" every source into.
struct SdkRun {
    // Declared first because members are initialised in declaration order, and the two environment
    // members build their values from `dir`.
    TempDir dir;
    ScopedEnv log{"VQU_SDK_LOG", dir / "tools.log"};
    ScopedEnv object{"VQU_SDK_OBJECT", kKernel};

    SdkRun() {
        std::ofstream(dir / "k.cpp") << "kernel source\n";
    }
    std::string invocations() const { return slurp(dir / "tools.log"); }
    // The log file exists only once some tool has written to it, so this tells whether any tool
    // was started.
    bool tools_ran() const { return fs::exists(dir / "tools.log"); }
};

// Each log line is the tool's name followed by its arguments in brackets. Extra flags go between
// `-O2` and the source. Both `kel-objdump` steps read the `.gp` output of `kelc`.
TEST(Compile, RunsTheToolsWithTheirArgumentsInOrder) {
    SdkRun sdk;
    const Toolchain toolchain = Toolchain::from_sdk(kSdk);
    const std::vector<std::string> flags = {"-DX=1", "-g"};
    const KernelArtifact artifact = toolchain.compile(sdk.dir / "k.cpp", sdk.dir / "out", "k", flags);

    EXPECT_EQ(artifact.gp, sdk.dir / "out/k.gp");
    EXPECT_EQ(artifact.object, sdk.dir / "out/k.o");
    EXPECT_EQ(artifact.metadata, sdk.dir / "out/k.json");
    EXPECT_EQ(sdk.invocations(),
              "kelc [--target] [vqu21] [-O2] [-DX=1] [-g] [" + sdk.dir / "k.cpp" + "] [-o] [" + artifact.gp + "]\n" +
                  "kel-objdump [extract] [vqu21] [" + artifact.gp + "]\n" +
                  "kel-objdump [metadata] [vqu21] [" + artifact.gp + "]\n");
    EXPECT_EQ(slurp(artifact.object), slurp(kKernel));
    EXPECT_EQ(slurp(artifact.metadata), "{\"target\":\"vqu21\",\"kernel\":\"k.cpp\"}\n");
    EXPECT_EQ(artifact.inspect().defined_symbols,
              (std::vector<std::string>{"helper", "scratch", "table", "vqu_kernel_add"}));
}

// Names containing a quote, a backslash or a line end would be split or changed by a shell. Each
// name is also checked in the metadata JSON, which is parsed rather than compared as text.
TEST(Compile, SourcePathsReachTheToolsUnchanged) {
    // No shell stands between the driver and the tools, so quotes, blanks, backslashes and line
    // ends in a path arrive as they are; the stand-in compiler records the source's file name.
    for (const std::string file : {"plain.cpp", "two words.cpp", "q\"uote\\d.cpp", "line\nend.cpp", "tail\n"}) {
        SCOPED_TRACE(file);
        SdkRun sdk;
        std::ofstream(sdk.dir / file) << "kernel source\n";
        const KernelArtifact artifact = Toolchain::from_sdk(kSdk).compile(sdk.dir / file, sdk.dir / "out", "k", {});
        EXPECT_EQ(slurp(artifact.object), slurp(kKernel));
        const auto metadata = nlohmann::json::parse(slurp(artifact.metadata));
        EXPECT_EQ(metadata["kernel"], file);
        EXPECT_EQ(metadata["target"], "vqu21");
    }
}

// The output directory `a/b/c` does not exist beforehand, so `compile` must create all of its
// levels.
TEST(Compile, WithoutFlagsTheCompilerGetsSixArguments) {
    SdkRun sdk;
    Toolchain::from_sdk(kSdk).compile(sdk.dir / "k.cpp", sdk.dir / "a/b/c", "n", {});
    std::istringstream lines(sdk.invocations());
    std::string first;
    std::getline(lines, first);
    EXPECT_EQ(first, "kelc [--target] [vqu21] [-O2] [" + sdk.dir / "k.cpp" + "] [-o] [" + sdk.dir / "a/b/c/n.gp" + "]");
}

// The log quotes and escapes the artifact name but prints paths bare. The name with quotes is also
// used as-is in the output file names.
TEST(Compile, LogsBeforeAndAfter) {
    SdkRun sdk;
    std::vector<std::string> lines;
    {
        const vqu::testing::LogCapture log("info");
        Toolchain::from_sdk(kSdk).compile(sdk.dir / "k.cpp", sdk.dir / "out", "k \"1\"", {});
        lines = log.lines();
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "INFO compiling kernel source=" + sdk.dir / "k.cpp" + " name=\"k \\\"1\\\"\" target=vqu21");
    EXPECT_EQ(lines[1], "INFO kernel artifact created object=" + sdk.dir / "out/k \"1\".o" +
                            " metadata=" + sdk.dir / "out/k \"1\".json");
}

struct Failure {
    std::string request;  // VQU_SDK_FAIL
    std::string message;
    bool gp, object, metadata;  // which files exist afterwards
};

// Read across the rows: the object file exists as soon as extraction starts, and the metadata file
// as soon as its step starts. In the `garbage` case all three files exist, so the object's ELF
// check comes after the metadata step and turns into a link error, not a tool error.
TEST(Compile, ToolFailuresEndTheCompileAndLeaveTheirFiles) {
    const std::vector<Failure> cases = {
        {"kelc:exit=2", "tool failed: kelc exited with exit status: 2", false, false, false},
        {"kelc:signal=KILL", "tool failed: kelc exited with signal: 9 (SIGKILL)", false, false, false},
        {"extract:exit=3", "tool failed: kel-objdump extract exited with exit status: 3", true, true, false},
        {"extract:signal=TERM", "tool failed: kel-objdump extract exited with signal: 15 (SIGTERM)", true, true,
         false},
        {"metadata:exit=1", "tool failed: kel-objdump metadata exited with exit status: 1", true, true, true},
        {"extract:garbage", "link error: kernel object is not little-endian ELF32", true, true, true},
    };
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.request);
        SdkRun sdk;
        ScopedEnv fail("VQU_SDK_FAIL", c.request);
        const ElfError error =
            error_of([&] { Toolchain::from_sdk(kSdk).compile(sdk.dir / "k.cpp", sdk.dir / "out", "k", {}); });
        EXPECT_EQ(error.what(), c.message);
        EXPECT_EQ(fs::exists(sdk.dir / "out/k.gp"), c.gp);
        EXPECT_EQ(fs::exists(sdk.dir / "out/k.o"), c.object);
        EXPECT_EQ(fs::exists(sdk.dir / "out/k.json"), c.metadata);
    }
}

TEST(Compile, ToolsThatCannotBeStarted) {
    struct Case {
        std::string tool;
        bool remove;
        int code;
        // A `kel-objdump` that cannot start still leaves an empty `.o`, because the output file is
        // created before the launch.
        bool object;  // whether the ".o" file was created before the failure
    };
    for (const Case& c : std::vector<Case>{{"kelc", true, ENOENT, false},
                                           {"kelc", false, EACCES, false},
                                           {"kel-objdump", true, ENOENT, true},
                                           {"kel-objdump", false, EACCES, true}}) {
        SCOPED_TRACE(c.tool + (c.remove ? " missing" : " not executable"));
        SdkRun sdk;
        // Returns an SDK root in which `c.tool` is either deleted (`remove`) or present but not
        // executable.
        const std::string root = broken_sdk(sdk.dir, c.tool, c.remove);
        const ElfError error =
            error_of([&] { Toolchain::from_sdk(root).compile(sdk.dir / "k.cpp", sdk.dir / "out", "k", {}); });
        EXPECT_EQ(error.kind(), ElfError::Kind::Io);
        EXPECT_EQ(error.what(), "I/O error: " + OsError(c.code).message());
        EXPECT_EQ(fs::exists(sdk.dir / "out/k.o"), c.object);
        if (c.object) {
            EXPECT_EQ(fs::file_size(sdk.dir / "out/k.o"), 0u);
        }
        EXPECT_FALSE(fs::exists(sdk.dir / "out/k.json"));
    }
}

TEST(Compile, OutputDirectoryThatCannotBeCreated) {
    SdkRun sdk;
    // A regular file stands where the output directory's parent should be, so creating the
    // directory fails with ENOTDIR before any tool runs.
    std::ofstream(sdk.dir / "file") << "in the way";
    const ElfError error =
        error_of([&] { Toolchain::from_sdk(kSdk).compile(sdk.dir / "k.cpp", sdk.dir / "file/out", "k", {}); });
    EXPECT_EQ(error.kind(), ElfError::Kind::Io);
    EXPECT_EQ(error.what(), "I/O error: " + OsError(ENOTDIR).message());
    EXPECT_FALSE(sdk.tools_ran());
}

TEST(Compile, RecompilingTruncatesTheOutputs) {
    SdkRun sdk;
    const Toolchain toolchain = Toolchain::from_sdk(kSdk);
    fs::create_directories(sdk.dir / "out");
    // Larger than the new object and metadata, so any leftover bytes would show up if the outputs
    // were not truncated.
    std::ofstream(sdk.dir / "out/k.o") << std::string(4096, 'x');
    std::ofstream(sdk.dir / "out/k.json") << std::string(4096, 'x');
    const KernelArtifact artifact = toolchain.compile(sdk.dir / "k.cpp", sdk.dir / "out", "k", {});
    EXPECT_EQ(slurp(artifact.object), slurp(kKernel));
    EXPECT_EQ(slurp(artifact.metadata), "{\"target\":\"vqu21\",\"kernel\":\"k.cpp\"}\n");
}

TEST(Compile, ArtifactCarriesTheObjectItChecked) {
    // The summary and digest asked for after compiling are of the object the compile read and
    // checked, not of whatever the file holds later: the file is read once.
    SdkRun sdk;
    const KernelArtifact artifact = Toolchain::from_sdk(kSdk).compile(sdk.dir / "k.cpp", sdk.dir / "out", "k", {});
    // Built from the paths alone, so it reads the object file each time it is asked.
    const KernelArtifact from_paths{artifact.gp, artifact.object, artifact.metadata};
    // Taken before the overwrite, so it is the digest of the object as compiled.
    const std::array<std::uint8_t, 32> digest = from_paths.digest();
    std::ofstream(artifact.object, std::ios::trunc) << "overwritten";
    EXPECT_EQ(artifact.digest(), digest);
    EXPECT_EQ(artifact.inspect().defined_symbols,
              (std::vector<std::string>{"helper", "scratch", "table", "vqu_kernel_add"}));
    EXPECT_NE(from_paths.digest(), digest);
}

// Hashes a file with zero bytes and one holding `abc`, and compares each against a fixed lowercase
// hex digest from `to_hex`.
TEST(KernelArtifact, DigestIsSha256OfTheObject) {
    TempDir dir;
    write_file(dir / "empty.o", {});
    const KernelArtifact empty{"", dir / "empty.o", ""};
    EXPECT_EQ(to_hex(empty.digest()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    write_file(dir / "abc.o", std::vector<std::uint8_t>{'a', 'b', 'c'});
    const KernelArtifact abc{"", dir / "abc.o", ""};
    EXPECT_EQ(to_hex(abc.digest()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(KernelArtifact, UnreadableObjectIsAnInputOutputError) {
    TempDir dir;
    const KernelArtifact artifact{"", dir / "missing.o", ""};
    // Both calls read the object, so a missing file must fail the same way from either one.
    for (const auto& call : std::vector<std::function<void()>>{[&] { artifact.digest(); }, [&] { artifact.inspect(); }}) {
        const ElfError error = error_of(call);
        EXPECT_EQ(error.kind(), ElfError::Kind::Io);
        EXPECT_EQ(error.what(), "I/O error: " + OsError(ENOENT).message());
    }
}

}  // namespace
}  // namespace vqu::elf
