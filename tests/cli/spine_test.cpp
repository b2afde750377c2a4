// What every run shares, seen from outside: which stream each kind of output goes to, the exit
// status, the command span and the start and completion lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "cli_runner.hpp"

namespace vqu::testing {
namespace {

// The about line that top-level help starts with; help runs expect it as a prefix of standard
// output, and the run with no words expects it on standard error instead.
const std::string kAbout = "Independent Ostrel VQU compiler and runtime\n";

// The start line as lines_of returns it, compared with a run's first line; the command name sits
// in the command span, so a different span or message fails the comparison.
std::string starting(const std::string& command) {
    return " INFO command{command=\"" + command + "\"}: starting command";
}

// Used where the expected text may be surrounded by other output, such as the SDK tools' lines on
// standard error.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs that end in the parser: nothing is logged, and only the stream the table names is written.
TEST(Streams, ParserOutcomes) {
    TempDir dir;
    // One parser run: status 0 for help and version, 2 for a refused line; out_begins is checked
    // as a prefix, err_begins only as a substring.
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string out_begins;  // empty: nothing on standard output
        std::string err_begins;  // empty: nothing on standard error
    };
    // Traced through args.cpp: "a=b=5" splits at the first '=', so the value "b=5" fails on 'b';
    // "a==5" leaves the value "=5"; "0X10" is read as decimal because only a lowercase "0x"
    // selects hexadecimal. With no words at all, the top-level help goes to standard error with
    // status 2.
    const Case cases[] = {
        {{"--help"}, {}, 0, kAbout, ""},
        {{"-h"}, {}, 0, kAbout, ""},
        {{"help"}, {}, 0, kAbout, ""},
        {{"help", "load"}, {}, 0, "Usage: vqu-cli load ", ""},
        {{"object-link", "--help"}, {}, 0, "Usage: vqu-cli object-link ", ""},
        {{"--version"}, {}, 0, "vqu-cli 0.1.0\n", ""},
        {{"-V"}, {}, 0, "vqu-cli 0.1.0\n", ""},
        {{}, {}, 2, "", kAbout},
        {{"encoder-plna"}, {}, 2, "", "the subcommand 'encoder-plna' wasn't recognized"},
        {{"encoder-plan", "-o", dir / "plan.json", "--tiles", "65536"}, {}, 2, "", "--tiles"},
        {{"encoder-plan", "-o", dir / "plan.json", "--tiles", "-1"}, {}, 2, "", "--tiles"},
        {{"package-inspect", ""}, {}, 2, "", "PACKAGE"},
        {{"kernel-compile", "k.cpp", dir.path()}, {}, 2, "", "--sdk"},
        {{"object-link", "a.o", "-o", dir / "img", "--entry", "e", "--base", "0X10"}, {}, 2, "", "--base"},
        {{"object-link", "a.o", "-o", dir / "img", "--entry", "e", "--symbol", "a=b=5"},
         {},
         2,
         "",
         "'a=b=5' for --symbol: invalid digit found in string"},
        {{"object-link", "a.o", "-o", dir / "img", "--entry", "e", "--symbol", "a==5"},
         {},
         2,
         "",
         "'a==5' for --symbol: invalid digit found in string"},
        {{"load", "p", "b"}, {}, 2, "", "CONFIGURATION"},
    };
    for (const Case& c : cases) {
        std::string shown;
        // The words joined with spaces, added to each failure so the failing case can be told
        // apart.
        for (const std::string& a : c.args) shown += a + " ";
        const CliResult r = run_cli(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << shown << r.err;
        if (c.out_begins.empty())
            EXPECT_EQ(r.out, "") << shown;
        else
            EXPECT_EQ(r.out.rfind(c.out_begins, 0), 0u) << shown << r.out;
        if (c.err_begins.empty())
            EXPECT_EQ(r.err, "") << shown;
        else
            EXPECT_TRUE(contains(r.err, c.err_begins)) << shown << r.err;
        // A run that ends in the parser never reaches the logged command, so no start line appears
        // on either stream.
        EXPECT_FALSE(contains(r.out + r.err, "starting command")) << shown;
    }
}

// The usage line names the last path component of argv[0], so this expects the runner to start the
// program under a file named vqu-cli.
TEST(Streams, HelpNamesTheFileItWasStartedUnder) {
    const CliResult r = run_cli({"--help"});
    EXPECT_TRUE(contains(r.out, "Usage: vqu-cli SUBCOMMAND")) << r.out;
}

// Command lines that the parser accepts reach their subcommand, which fails on the missing inputs:
// the start is logged, the completion is not, the report is on standard error, the status is 1.
TEST(Streams, AcceptedLinesReachTheSubcommand) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    };
    // Each line passes the parser but fails in its subcommand: 65536 and 0 tiles are accepted for
    // these subcommands, KELMAR_SDK_ENABLED stands in for --sdk, the words after "--" go to the
    // kernel compiler, and --symbol may repeat a name.
    const Case cases[] = {
        {{"package-runtime-fixture", dir / "missing.o", "-o", dir / "app.vqu", "--tiles", "65536"}, {}},
        {{"package-runtime-fixture", dir / "missing.o", "-o", dir / "app.vqu", "--tiles", "0"}, {}},
        {{"encoder-plan", "-o", dir / "plan.json", "--tiles", "0"}, {}},
        {{"kernel-compile", dir / "k.cpp", dir / "out"}, {{"KELMAR_SDK_ENABLED", dir / "no-sdk"}}},
        {{"kernel-compile", dir / "k.cpp", dir / "out", "--sdk", dir / "no-sdk", "--", "-DX=1", "-g"}, {}},
        {{"object-link", dir / "a.o", "-o", dir / "img", "--entry", "e", "--symbol", "x=1", "--symbol", "x=2"}, {}},
        {{"package-inspect", dir / "missing.vqu"}, {}},
    };
    for (const Case& c : cases) {
        const CliResult r = run_cli(c.args, c.env);
        // The first word is the subcommand, the same name the start line carries in its span.
        const std::string command = c.args[0];
        EXPECT_EQ(r.status, 1) << command << "\n" << r.out << r.err;
        const std::vector<std::string> lines = lines_of(r.out);
        // ASSERT returns from the whole test, so the later cases are not run when one writes
        // nothing to standard output; front() on an empty vector would be undefined.
        ASSERT_FALSE(lines.empty()) << command;
        EXPECT_EQ(lines.front(), starting(command));
        EXPECT_FALSE(contains(r.out, "command completed")) << command;
        // The SDK's tools share standard error, so the report need not be all there is.
        EXPECT_TRUE(contains(r.err, "Error: ")) << command << ": " << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        // The report carries no terminal escape codes.
        EXPECT_FALSE(contains(r.err, "\x1b")) << command;
    }
}

TEST(Streams, FailureReportsTheMissingFile) {
    TempDir dir;
    const CliResult r = run_cli({"package-inspect", dir / "missing.vqu"});
    EXPECT_EQ(r.status, 1);
    // The whole report is a single line, with the operating system's message and number and no
    // cause chain.
    EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
}

TEST(Streams, SuccessLogsTheCompletion) {
    const CliResult r = run_cli({"encoder-reference"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = lines_of(r.out);
    // At least the start line, one result line and the completion line.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), starting("encoder-reference"));
    EXPECT_EQ(lines.back(), " INFO command{command=\"encoder-reference\"}: command completed");
}

TEST(Logging, TimeStampedTextLines) {
    // A path that cannot exist makes the run end right after its start line, which is all these
    // tests read.
    const CliResult r = run_cli({"package-inspect", "/nonexistent/app.vqu"});
    ASSERT_FALSE(r.out.empty());
    // Time stamp to the microsecond in UTC, two spaces, then the level; only the first line is
    // matched.
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO )"
                          R"(command\{command="package-inspect"\}: starting command)");
    EXPECT_TRUE(std::regex_match(r.out.substr(0, r.out.find('\n')), line)) << r.out;
}

TEST(Logging, JsonLinesCarryTheSpan) {
    const CliResult r =
        run_cli({"package-inspect", "/nonexistent/app.vqu"}, {{"VQU_LOG_FORMAT", "json"}, {"NO_COLOR", ""}});
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    // ordered_json keeps keys in insertion order, so this object and the key list below check the
    // order as well as the contents.
    const nlohmann::ordered_json span = {{"command", "package-inspect"}, {"name", "command"}};
    for (const std::string& text : lines) {
        EXPECT_FALSE(contains(text, "\x1b")) << text;
        const auto line = nlohmann::ordered_json::parse(text);
        std::vector<std::string> keys;
        for (const auto& [key, value] : line.items()) keys.push_back(key);
        // Exactly these five keys, in this order, with no others.
        EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "span", "spans"})) << text;
        EXPECT_TRUE(std::regex_match(line["timestamp"].get<std::string>(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
        EXPECT_EQ(line["span"], span);
        EXPECT_EQ(line["spans"], nlohmann::ordered_json::array({span}));
    }
    // Only the first line's level and message are fixed; every line's timestamp and span are
    // checked in the loop.
    const auto first = nlohmann::ordered_json::parse(lines.front());
    EXPECT_EQ(first["level"], "INFO");
    EXPECT_EQ(first["fields"], (nlohmann::ordered_json{{"message", "starting command"}}));
}

TEST(Logging, FormatVariableMustBeExactlyJson) {
    // Only the exact value "json" selects JSON; a different case, a trailing space or "text" all
    // give text lines.
    for (const char* value : {"JSON", "json ", "text"}) {
        const CliResult r = run_cli({"package-inspect", "/nonexistent/app.vqu"}, {{"VQU_LOG_FORMAT", value}});
        const std::vector<std::string> lines = lines_of(r.out);
        ASSERT_FALSE(lines.empty()) << value;
        EXPECT_EQ(lines.front(), starting("package-inspect")) << value;
    }
}

// NO_COLOR present, even when empty, turns colour on although output is captured; without it there
// is none, and standard error has no escapes either way.
TEST(Logging, ColourWithoutNoColorEvenIntoAFile) {
    const CliResult coloured = run_cli({"package-inspect", "/nonexistent/app.vqu"}, {{"NO_COLOR", ""}});
    EXPECT_TRUE(contains(coloured.out, "\x1b[")) << coloured.out;
    EXPECT_TRUE(contains(coloured.out, "starting command"));
    EXPECT_FALSE(contains(coloured.err, "\x1b"));
    const CliResult plain = run_cli({"package-inspect", "/nonexistent/app.vqu"});
    EXPECT_FALSE(contains(plain.out, "\x1b")) << plain.out;
}

TEST(Logging, FilterVariable) {
    struct Case {
        const char* value;
        bool start_shown;
    };
    const Case cases[] = {
        {"info", true}, {"not a filter!", true}, {"warn", false}, {"vqu_driver=debug", false},
        {"vqu_stack=off,info", false}, {"off", false}, {"vqu_stack", true},
    };
    for (const Case& c : cases) {
        for (const char* format : {"text", "json"}) {
            const CliResult r = run_cli({"package-inspect", "/nonexistent/app.vqu"},
                                        {{"VQU_LOG", c.value}, {"VQU_LOG_FORMAT", format}});
            // The filter changes what is logged, never the outcome.
            EXPECT_EQ(r.status, 1) << c.value;
            EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << c.value;
            EXPECT_EQ(contains(r.out, "starting command"), c.start_shown) << c.value << " " << format << "\n" << r.out;
            if (!c.start_shown) {
                // No line with a span may appear either, so hiding the start is not hiding just
                // one message.
                EXPECT_FALSE(contains(r.out, "\"span\"")) << c.value;
            }
        }
    }
}

}  // namespace
}  // namespace vqu::testing
