#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "cli_runner.hpp"
#include "vqu/testing/sdk_standin.hpp"

namespace vqu::testing {
namespace {

namespace fs = std::filesystem;

// Prefix of every driver log line on standard output, including its leading space and trailing ":
// ". The expected lines append the message to it.
const std::string kSpan = R"( INFO command{command="kernel-compile"}: )";

std::string sdk_dir() { return sdk_standin_dir(); }

// The digest as sha256sum computes it.
std::string sha256sum(const std::string& path) {
    // The path is single-quoted for the shell, and pclose is the deleter, so the pipe is closed on
    // every return.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("sha256sum '" + path + "'").c_str(), "r"), pclose);
    // 65 zeroed bytes, so the 64 hex digits read below still end in a terminating NUL.
    char digest[65] = {};
    // Only the first 64 characters are read, which drops the file name that sha256sum prints after
    // the digest. A failed popen or a short read returns text that can never equal a digest, so
    // the comparison fails visibly.
    if (!pipe || std::fread(digest, 1, 64, pipe.get()) != 64) return "sha256sum failed";
    return digest;
}

// A working directory with one kernel source, and the stand-in SDK's settings: where it logs its
// invocations, which object it "compiles" every source into and what it is to fail at.
struct Workspace {
    TempDir dir;
    // Members are initialized in declaration order, so dir must stay declared before source, which
    // is built from it.
    std::string source = dir / "src/add.cpp";
    std::map<std::string, std::string> env;

    explicit Workspace(const std::string& object = "kernel", const std::string& fail = "") {
        fs::create_directories(dir / "src");
        std::ofstream(source) << "kernel source\n";
        env = {{"VQU_SDK_LOG", dir / "tools.log"}, {"VQU_SDK_OBJECT", inspect_fixture(object)}};
        if (!fail.empty()) env["VQU_SDK_FAIL"] = fail;
    }
    // One line per tool invocation, with each argument in brackets, in the order the tools ran.
    std::string tools() const { return slurp(dir / "tools.log"); }
};

TEST(KernelCompile, CompilesAndReportsTheArtifact) {
    Workspace ws;
    // The nested output directory does not exist beforehand, so this run also checks that the
    // command creates it.
    const std::string out = ws.dir / "out/nested";
    const CliResult r =
        run_cli({"kernel-compile", ws.source, out, "--sdk", sdk_dir(), "--", "-DX=1", "-g"}, ws.env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The compiler's own output lands between the driver's log lines, and the results follow.
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{
                                   kSpan + "starting command",
                                   kSpan + "compiling kernel source=" + ws.source + " name=\"add\" target=vqu21",
                                   "kelc: compiled " + ws.source + " for vqu21",
                                   kSpan + "kernel artifact created object=" + out + "/add.o metadata=" + out +
                                       "/add.json",
                                   "object=" + out + "/add.o",
                                   "metadata=" + out + "/add.json",
                                   "sha256=" + sha256sum(out + "/add.o"),
                                   "defined=helper,scratch,table,vqu_kernel_add",
                                   "relocations=[1, 4, 5, 17]",
                                   kSpan + "command completed",
                               }));
    // The flags after "--" reach kelc between -O2 and the source, and both dump calls read the .gp
    // that kelc wrote.
    EXPECT_EQ(ws.tools(), "kelc [--target] [vqu21] [-O2] [-DX=1] [-g] [" + ws.source + "] [-o] [" + out +
                              "/add.gp]\n" + "kel-objdump [extract] [vqu21] [" + out + "/add.gp]\n" +
                              "kel-objdump [metadata] [vqu21] [" + out + "/add.gp]\n");
    EXPECT_TRUE(fs::exists(out + "/add.gp"));
    EXPECT_EQ(slurp(out + "/add.o"), slurp(inspect_fixture("kernel")));
    // The metadata names the kernel by the source's file name, extension included, not by its
    // stem.
    EXPECT_EQ(slurp(out + "/add.json"), "{\"target\":\"vqu21\",\"kernel\":\"add.cpp\"}\n");
}

TEST(KernelCompile, FlagsAreTakenOnlyAfterTheSeparator) {
    struct Case {
        std::vector<std::string> tail;
        std::string flags;  // as the compiler sees them, between "-O2" and the source
    };
    // With no separator, or with a bare "--", no flags are passed. Words after "--" that look like
    // options of the command itself, such as --name, go to the compiler verbatim.
    for (const Case& c : std::vector<Case>{{{}, ""}, {{"--"}, ""}, {{"--", "--name", "-x"}, "[--name] [-x] "}}) {
        SCOPED_TRACE(c.flags);
        Workspace ws;
        std::vector<std::string> args = {"kernel-compile", ws.source, ws.dir / "out", "--sdk", sdk_dir()};
        args.insert(args.end(), c.tail.begin(), c.tail.end());
        const CliResult r = run_cli(args, ws.env);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string tools = ws.tools();
        // Only the first log line, the kelc call, is compared. If the log had no newline, find
        // would return npos and substr would take the whole text.
        EXPECT_EQ(tools.substr(0, tools.find('\n')), "kelc [--target] [vqu21] [-O2] " + c.flags + "[" + ws.source +
                                                         "] [-o] [" + ws.dir / "out/add.gp]");
    }
}

TEST(KernelCompile, KernelNameFromTheOptionOrTheSourceFileStem) {
    struct Case {
        std::string source;  // under the workspace
        std::optional<std::string> name;
        std::string stem;
    };
    // The stem is the last path component with only its final extension removed: "a.b.c" gives
    // "a.b". A leading dot alone is not an extension (".k"), a trailing "/." resolves to the
    // directory "sub", and the byte 0xff becomes the UTF-8 replacement character EF BF BD.
    const std::vector<Case> cases = {
        {"src/add.cpp", std::nullopt, "add"},
        {"src/add.cpp", "k", "k"},
        // An empty name is a name: it is not replaced by the stem.
        {"src/add.cpp", "", ""},
        {"src/a.b.c", std::nullopt, "a.b"},
        {"src/.k", std::nullopt, ".k"},
        {"src/.hidden.cpp", std::nullopt, ".hidden"},
        {"src/k.", std::nullopt, "k"},
        {"src/plain", std::nullopt, "plain"},
        {"src/sub/./", std::nullopt, "sub"},
        {"src/k\xff.cpp", std::nullopt, "k\xef\xbf\xbd"},
        // No file component: the artifacts are named by their extensions alone.
        {"src/..", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        Workspace ws;
        fs::create_directories(ws.dir / "src/sub");
        // Sources ending in "/" or ".." name directories that already exist, so no file is written
        // for them.
        if (!c.source.ends_with("/") && !c.source.ends_with("..")) std::ofstream(ws.dir / c.source) << "source\n";
        std::vector<std::string> args = {"kernel-compile", ws.dir / c.source, ws.dir / "out", "--sdk", sdk_dir()};
        if (c.name) args.insert(args.end(), {"--name", *c.name});
        const CliResult r = run_cli(args, ws.env);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> lines = lines_of(r.out);
        ASSERT_GE(lines.size(), 6u);
        EXPECT_EQ(lines[4], "object=" + ws.dir / "out/" + c.stem + ".o");
        EXPECT_EQ(lines[5], "metadata=" + ws.dir / "out/" + c.stem + ".json");
        for (const char* extension : {".gp", ".o", ".json"})
            EXPECT_TRUE(fs::exists(ws.dir / "out/" + c.stem + extension)) << extension;
    }
}

// The output directory is used as its bytes; the result lines show it with those that are not UTF-8
// replaced.
TEST(KernelCompile, OutputDirectoryThatIsNotUtf8) {
    Workspace ws;
    // The raw byte 0xff makes the directory name invalid UTF-8.
    const std::string out = ws.dir / "out\xff";
    const CliResult r = run_cli({"kernel-compile", ws.source, out, "--sdk", sdk_dir()}, ws.env);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 6u);
    const std::string shown = ws.dir / "out\xef\xbf\xbd";
    EXPECT_EQ(lines[4], "object=" + shown + "/add.o");
    EXPECT_EQ(lines[5], "metadata=" + shown + "/add.json");
    for (const char* file : {"/add.gp", "/add.o", "/add.json"}) EXPECT_TRUE(fs::exists(out + file)) << file;
    // The files go only under the raw-byte path; the replaced spelling appears only in the printed
    // lines.
    EXPECT_FALSE(fs::exists(shown));
}

TEST(KernelCompile, SdkFromTheEnvironmentWhenNotGiven) {
    struct Case {
        std::optional<std::string> option;
        std::string variable;
        int status;
    };
    // With no --sdk option the variable is used, the option wins over a bad variable, and a
    // nonexistent SDK from the variable fails with an I/O error.
    const std::vector<Case> cases = {
        {std::nullopt, sdk_dir(), 0},
        {sdk_dir(), "/nonexistent/sdk", 0},
        {std::nullopt, "/nonexistent/sdk", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        Workspace ws;
        ws.env["KELMAR_SDK_ENABLED"] = c.variable;
        std::vector<std::string> args = {"kernel-compile", ws.source, ws.dir / "out"};
        if (c.option) args.insert(args.end(), {"--sdk", *c.option});
        const CliResult r = run_cli(args, ws.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 1) {
            EXPECT_EQ(r.err,
                      "Error: I/O error: No such file or directory (os error 2)\n\nCaused by:\n"
                      "    No such file or directory (os error 2)\n");
        }
    }
}

TEST(KernelCompile, ObjectWithoutDefinitions) {
    // The "bare" fixture has no defined symbols and no relocations.
    Workspace ws("bare");
    const CliResult r = run_cli({"kernel-compile", ws.source, ws.dir / "out", "--sdk", sdk_dir()}, ws.env);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    // The output has the same ten lines as a full run, with both lists empty.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[7], "defined=");
    EXPECT_EQ(lines[8], "relocations=[]");
}

TEST(KernelCompile, FailuresAreReportedAndLeaveTheirFiles) {
    const std::string missing = "No such file or directory (os error 2)";
    const std::string denied = "Permission denied (os error 13)";
    struct Case {
        std::string what;
        std::string fail;    // VQU_SDK_FAIL
        std::string broken;  // a tool of the SDK copy that is missing ("-" suffix) or not executable
        std::string err;
        bool compiled;                             // whether kelc's own line reached standard output
        std::optional<std::string> gp, object, metadata;  // files left behind: none, or their content
    };
    const std::string kernel = slurp(inspect_fixture("kernel"));
    const std::string packed = "KELGP 1\n{\"target\":\"vqu21\",\"kernel\":\"add.cpp\"}\n" + kernel;
    // When the compiler fails, no file is left. A failed extraction leaves the .gp and an empty
    // .o, and a failed metadata step leaves a full .o and an empty .json. Garbage from extraction
    // is rejected as a link error only after the metadata was written. A missing tool gives error
    // 2, and a tool that is not executable gives error 13.
    const std::vector<Case> cases = {
        {"compiler exits", "kelc:exit=2", "",
         "kelc: failing on request\nError: tool failed: kelc exited with exit status: 2\n", false, std::nullopt,
         std::nullopt, std::nullopt},
        {"compiler killed", "kelc:signal=KILL", "",
         "kelc: failing on request\nError: tool failed: kelc exited with signal: 9 (SIGKILL)\n", false,
         std::nullopt, std::nullopt, std::nullopt},
        {"extraction exits", "extract:exit=3", "",
         "kel-objdump extract: failing on request\n"
         "Error: tool failed: kel-objdump extract exited with exit status: 3\n",
         true, packed, "", std::nullopt},
        {"metadata killed", "metadata:signal=TERM", "",
         "kel-objdump metadata: failing on request\n"
         "Error: tool failed: kel-objdump metadata exited with signal: 15 (SIGTERM)\n",
         true, packed, kernel, ""},
        {"bad object", "extract:garbage", "", "Error: link error: kernel object is not little-endian ELF32\n", true,
         packed, "this is not a tile object\n", "{\"target\":\"vqu21\",\"kernel\":\"add.cpp\"}\n"},
        {"compiler missing", "", "kelc-", "Error: I/O error: " + missing + "\n\nCaused by:\n    " + missing + "\n",
         false, std::nullopt, std::nullopt, std::nullopt},
        {"compiler not executable", "", "kelc",
         "Error: I/O error: " + denied + "\n\nCaused by:\n    " + denied + "\n", false, std::nullopt, std::nullopt,
         std::nullopt},
        {"dump tool missing", "", "kel-objdump-",
         "Error: I/O error: " + missing + "\n\nCaused by:\n    " + missing + "\n", true, packed, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Workspace ws("kernel", c.fail);
        std::string sdk = sdk_dir();
        if (!c.broken.empty()) {
            // A trailing "-" means the tool is removed from the SDK copy; otherwise it is left
            // there but not executable.
            const bool remove = c.broken.ends_with("-");
            sdk = broken_sdk(ws.dir, remove ? c.broken.substr(0, c.broken.size() - 1) : c.broken, remove);
        }
        const std::string out = ws.dir / "out";
        const CliResult r = run_cli({"kernel-compile", ws.source, out, "--sdk", sdk}, ws.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        std::vector<std::string> expected = {kSpan + "starting command",
                                             kSpan + "compiling kernel source=" + ws.source +
                                                 " name=\"add\" target=vqu21"};
        if (c.compiled) expected.push_back("kelc: compiled " + ws.source + " for vqu21");
        EXPECT_EQ(lines_of(r.out), expected);
        // The output directory exists even when the first tool fails.
        EXPECT_TRUE(fs::is_directory(out));
        const std::vector<std::pair<std::string, std::optional<std::string>>> files = {
            {"add.gp", c.gp}, {"add.o", c.object}, {"add.json", c.metadata}};
        for (const auto& [file, content] : files) {
            // A nullopt expects the file to be absent; a value expects it to exist with exactly
            // that content.
            EXPECT_EQ(fs::exists(out + "/" + file), content.has_value()) << file;
            if (content) {
                EXPECT_EQ(slurp(out + "/" + file), *content) << file;
            }
        }
    }
}

// vqu-cli itself survives SIGXFSZ so that a write past the file-size limit is reported; the tools
// it starts get the signal as vqu-cli got it. The stand-in compiler sends it to itself.
TEST(KernelCompile, ToolsGetTheFileSizeSignalAsTheProgramGotIt) {
    // The program is started once with SIGXFSZ at its default disposition and once with it
    // ignored.
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "started with it ignored" : "started with it at its default");
        Workspace ws("kernel", "kelc:signal=XFSZ");
        CliOptions options;
        options.env = ws.env;
        options.file_size_signal_ignored = ignored;
        const CliResult r = run_cli_with({"kernel-compile", ws.source, ws.dir / "out", "--sdk", sdk_dir()}, options);
        EXPECT_EQ(r.status, 1);
        // Killed by the signal (with " (core dumped)" where the system keeps a core), or, with the
        // signal ignored, the stand-in's own exit.
        const std::string ended = ignored ? "exit status: 125\n" : "signal: 25 (SIGXFSZ)";
        EXPECT_TRUE(r.err.starts_with("kelc: failing on request\nError: tool failed: kelc exited with " + ended))
            << r.err;
    }
}

TEST(KernelCompile, OutputDirectoryInTheWayOfAFile) {
    Workspace ws;
    std::ofstream(ws.dir / "file") << "in the way\n";
    // The output path runs through a regular file, so creating the directory fails with error 20.
    const CliResult r = run_cli({"kernel-compile", ws.source, ws.dir / "file/out", "--sdk", sdk_dir()}, ws.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: I/O error: Not a directory (os error 20)\n\nCaused by:\n    Not a directory (os error 20)\n");
    // No tools.log means the command failed before any tool was started.
    EXPECT_FALSE(path_exists(ws.dir / "tools.log"));
}

}  // namespace
}  // namespace vqu::testing
