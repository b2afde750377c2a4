// Names and paths from outside (symbol names in objects, paths and values on the command line)
// reach the terminal and scripts only as text: in the error report, in text log lines and in
// result lines, a character that a terminal acts on is shown escaped, so that each line printed is
// one the program wrote. Names without such characters are shown as they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_runner.hpp"
#include "vqu/testing/sdk_standin.hpp"

namespace vqu::testing {
namespace {

namespace fs = std::filesystem;

// One hostile text and what every output shows of it: the text quoted, with these escapes inside.
struct Hostile {
    std::string label;  // the suffix of its entry symbol e_* in the outside_names object
    std::string raw;
    std::string escaped;  // between the quotes
};

const std::vector<Hostile>& hostile_texts() {
    static const std::vector<Hostile> texts = {
        {"esc", "\x1b]0;owned\x07\x1b[2J", R"(\u{1b}]0;owned\u{7}\u{1b}[2J)"},
        {"nl", "x\nError: forged line", R"(x\nError: forged line)"},
        {"c1", "c1\xC2\x9B" "2J", R"(c1\u{9b}2J)"},
        {"bad", "bad\xFF\x1b[2J", "bad\xEF\xBF\xBD\\u{1b}[2J"},
    };
    return texts;
}

std::string quoted(const std::string& inner) { return "\"" + inner + "\""; }

// The outside_names object with the byte that is not UTF-8 put in place of its marker.
std::string outside_names_object(const TempDir& dir) {
    std::string bytes = slurp(link_fixture("outside_names"));
    for (std::size_t at = bytes.find("bad~\x1b"); at != std::string::npos; at = bytes.find("bad~\x1b", at))
        bytes[at + 3] = '\xFF';
    const std::string path = dir / "outside_names.o";
    write_text(path, bytes);
    return path;
}

std::string span(const std::string& command, const std::string& text) {
    return " INFO command{command=\"" + command + "\"}: " + text;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(text))
        if (line.find(needle) != std::string::npos) found.push_back(line);
    return found;
}

TEST(OutsideText, TheReportShowsNamesAndPathsEscaped) {
    TempDir dir;
    const std::string object = outside_names_object(dir);
    for (const Hostile& h : hostile_texts()) {
        SCOPED_TRACE(h.label);
        // A symbol name from an object file. The linker takes only names that are UTF-8.
        CliResult r = run_cli({"object-link", object, "-o", dir / "image.bin", "--entry", "e_" + h.label});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, h.label == "bad" ? "Error: object error: string is not valid UTF-8\n\nCaused by:\n"
                                            "    string is not valid UTF-8\n"
                                          : "Error: link error: undefined symbol " + quoted("u" + h.escaped) + "\n");
        // A path from the command line, in the context of a read that failed.
        const std::string missing = dir / h.raw;
        r = run_cli({"object-link", missing, "-o", dir / "image.bin", "--entry", "e"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: read " + quoted(dir.path() + "/" + h.escaped) +
                             "\n\nCaused by:\n    No such file or directory (os error 2)\n");
        EXPECT_FALSE(path_exists(dir / "image.bin"));
        // A path in a cause's text: a file too large to be an object.
        const std::string vast = dir / (h.raw + ".vast");
        std::ofstream(vast).close();
        fs::resize_file(vast, std::uintmax_t{64} << 30);
        r = run_cli({"object-inspect", vast});
        const std::string shown = quoted(dir.path() + "/" + h.escaped + ".vast");
        EXPECT_EQ(r.err, "Error: read " + shown + "\n\nCaused by:\n    " + shown +
                             " is larger than 67108864 bytes, the most an object file may hold\n");
    }
    // The linker's other messages that name a symbol from an object: two placed locals of one
    // name, a global defined twice, an entry whose section is never placed.
    const struct {
        std::vector<std::string> words;
        std::string message;
    } links[] = {
        {{object, "--entry", "e_locals"}, R"(duplicate symbol "l\u{1b}[2J")"},
        {{object, object, "--entry", "e_esc"}, R"(duplicate symbol "g\u{1b}[2J")"},
        {{object, "--entry", "g\x1b[2J"}, R"(missing entry symbol "g\u{1b}[2J")"},
    };
    for (const auto& link : links) {
        std::vector<std::string> words = {"object-link", "-o", dir / "image.bin"};
        words.insert(words.end(), link.words.begin(), link.words.end());
        const CliResult r = run_cli(words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: link error: " + link.message + "\n");
    }
}

// The entry symbol is text, so only the texts that are UTF-8 can be given.
TEST(OutsideText, AnEntryFromTheCommandLineInTheLogLineAndTheReport) {
    TempDir dir;
    for (const Hostile& h : hostile_texts()) {
        if (h.label == "bad") continue;
        SCOPED_TRACE(h.label);
        const CliResult r = run_cli({"object-link", link_fixture("runtime"), "-o", dir / "image.bin", "--entry", h.raw},
                                    {{"VQU_LOG", "debug"}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: link error: missing entry symbol " + quoted(h.escaped) + "\n");
        const std::vector<std::string> expected = {
            span("object-link", "starting command"),
            span("object-link", "linking tile image objects=1 base=0x4c000 entry=" + quoted(h.escaped)),
        };
        EXPECT_EQ(lines_of(r.out), expected);
    }
}

TEST(OutsideText, ResultLinesShowPathsEscaped) {
    TempDir dir;
    for (const Hostile& h : hostile_texts()) {
        SCOPED_TRACE(h.label);
        const std::string plan = dir / h.raw;
        CliResult r = run_cli({"encoder-plan", "-o", plan, "--tiles", "4"}, {{"VQU_LOG", "off"}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "ops=15 tensors=22 phases=15 allocations=88 tiles=4 output=" +
                             quoted(dir.path() + "/" + h.escaped) + "\n");
        // The file itself is made at the path as given.
        EXPECT_TRUE(fs::is_regular_file(plan));
        const std::string package = dir / (h.raw + ".vqu");
        r = run_cli({"package-runtime-fixture", link_fixture("runtime"), "-o", package, "--tiles", "1"},
                    {{"VQU_LOG", "off"}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out,
                  "tiles=1 linkedBytes=64 blobs=1 output=" + quoted(dir.path() + "/" + h.escaped + ".vqu") + "\n");
        EXPECT_TRUE(fs::is_regular_file(package));
    }
}

// kernel-compile names its artifacts after the source, so a hostile source name reaches the log
// line, the artifact paths and, through the compiled object, the defined symbols.
TEST(OutsideText, KernelCompileShowsItsSourceArtifactsAndSymbolsEscaped) {
    TempDir dir;
    const std::string object = outside_names_object(dir);
    for (const Hostile& h : hostile_texts()) {
        SCOPED_TRACE(h.label);
        const std::string source = dir / (h.raw + ".cpp");
        write_text(source, "kernel source\n");
        const std::string out = dir / "out";
        const CliResult r = run_cli({"kernel-compile", source, out, "--sdk", sdk_standin_dir()},
                                    {{"VQU_SDK_OBJECT", object}});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto artifact = [&](const std::string& extension) { return quoted(out + "/" + h.escaped + extension); };
        EXPECT_EQ(lines_with(r.out, "compiling kernel"),
                  std::vector<std::string>{span("kernel-compile", "compiling kernel source=" +
                                                                  quoted(dir.path() + "/" + h.escaped + ".cpp") +
                                                                  " name=" + quoted(h.escaped) + " target=vqu21")});
        const std::string created =
            span("kernel-compile", "kernel artifact created object=" + artifact(".o") + " metadata=" + artifact(".json"));
        EXPECT_EQ(lines_with(r.out, "object="), (std::vector<std::string>{created, "object=" + artifact(".o")}));
        EXPECT_EQ(lines_with(r.out, "metadata="), (std::vector<std::string>{created, "metadata=" + artifact(".json")}));
        // Inspection leaves out a name that is not UTF-8 (dbad).
        EXPECT_EQ(lines_with(r.out, "defined="),
                  std::vector<std::string>{"defined=" + quoted(R"(d\u{1b}]0;owned\u{7}\u{1b}[2J)") + "," +
                                           quoted(R"(dc1\u{9b}2J)") + "," + quoted(R"(dx\nError: forged line)") +
                                           ",e_bad,e_c1,e_esc,e_locals,e_nl," + quoted(R"(g\u{1b}[2J)") + "," +
                                           quoted(R"(l\u{1b}[2J)") + "," + quoted(R"(l\u{1b}[2J)")});
    }
}

// A package's texts come from its file: its compiler version reaches the log line and the result.
TEST(OutsideText, PackageInspectShowsTheCompilerVersionEscaped) {
    const CliResult r = run_cli({"package-inspect", build_dir() + "/testing/packages/named.vqu"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string version = quoted(R"(0.1.0\u{1b}]0;owned\u{7}\ntiles=99 \u{9b})");
    const std::vector<std::string> expected = {
        span("package-inspect", "starting command"),
        span("package-inspect", "reading application package"),
        span("package-inspect", "application package read tiles=3 blobs=1 compiler=" + version),
        "compiler=" + version + " tiles=3 blobs=1 uncompressedBytes=4096 inputs=0 outputs=0 weights=0 entries=1",
        span("package-inspect", "command completed"),
    };
    EXPECT_EQ(lines_of(r.out), expected);
}

}  // namespace
}  // namespace vqu::testing
