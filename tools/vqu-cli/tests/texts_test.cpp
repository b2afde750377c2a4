// The parser's own texts, byte for byte: every help, the version and the usage errors, each with
// its status. tests/texts/<case>.txt holds "status: N", then "stdout:" and what went to standard
// output, then "stderr:" and what went to standard error.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "args.hpp"
#include "vqu/testing/scoped_env.hpp"
#include "vqu/testing/slurp.hpp"

namespace vqu::cli {
namespace {

// Several command lines may share one expected text: a subcommand's help is the same however it
// is asked for.
struct Case {
    // Stem of the expected-text file under VQU_CLI_TEXTS, shared by every command line that should
    // print the same thing.
    std::string file;
    // Arguments after the program name; texts_of supplies argv[0].
    std::vector<std::string> words;
};

std::vector<Case> cases() {
    std::vector<Case> all = {
        {"no-arguments", {}},
        {"help", {"--help"}},
        {"help", {"-h"}},
        {"help", {"help"}},
        {"help-help", {"help", "help"}},
        {"help-help", {"help", "--help"}},
        {"help-with-a-value", {"--help=x"}},
        {"version", {"--version"}},
        {"version", {"-V"}},
        {"version-on-a-subcommand", {"encoder-reference", "--version"}},
        {"help-of-an-unknown-subcommand", {"help", "lode"}},
        {"unknown-subcommand", {"encoder-plna"}},
        {"unknown-option", {"--bogus"}},
        {"unknown-subcommand-option", {"object-inspect", "-x"}},
        {"misspelt-option", {"object-link", "a.o", "-o", "i", "--entyr", "e"}},
        {"extra-value", {"encoder-reference", "load"}},
        {"only-the-mark", {"--"}},
        {"kernel-compile-without-sdk", {"kernel-compile", "a.cpp", "out"}},
        {"kernel-compile-empty-sdk-option", {"kernel-compile", "a.cpp", "out", "--sdk", ""}},
        {"kernel-compile-extra-value", {"kernel-compile", "a.cpp", "out", "x", "--sdk", "s"}},
        {"kernel-compile-flag-before-the-mark", {"kernel-compile", "a.cpp", "out", "--sdk", "s", "-DWIDTH=4"}},
        {"kernel-compile-flag-not-utf8", {"kernel-compile", "a.cpp", "out", "--sdk", "s", "--", "-D\xff"}},
        {"object-link-base-not-hex", {"object-link", "a.o", "-o", "i", "--entry", "e", "--base", "4c000"}},
        {"object-link-symbol-without-equals", {"object-link", "a.o", "-o", "i", "--entry", "e", "--symbol", "x"}},
        {"object-link-output-without-value", {"object-link", "a.o", "--entry", "e", "-o"}},
        {"encoder-plan-tiles-too-large", {"encoder-plan", "-o", "p", "--tiles", "65536"}},
        {"encoder-plan-tiles-twice", {"encoder-plan", "-o", "p", "--tiles", "1", "--tiles", "2"}},
        {"package-inspect-empty-path", {"package-inspect", ""}},
        {"device-probe-device-not-utf8", {"device-probe", "--device", "\xff"}},
    };
    // Each subcommand gets four ways of asking for its help, all compared with <name>-help.txt,
    // plus a run with no further arguments. The fourth form shows that --help is honoured ahead of
    // an extra value before it and an unknown option after it.
    for (const char* name : {"kernel-compile", "object-inspect", "object-link", "encoder-plan", "encoder-reference",
                             "package-inspect", "package-runtime-fixture", "device-probe", "load"}) {
        for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
                 {name, "--help"}, {name, "-h"}, {"help", name}, {name, "a", "--help", "--bogus"}})
            all.push_back({std::string(name) + "-help", words});
        all.push_back({std::string(name) + "-without-values", {name}});
    }
    return all;
}

std::string texts_of(std::vector<std::string> words) {
    // argv[0] is a fixed path, so the expected files never depend on where the test binary runs.
    words.insert(words.begin(), "/usr/local/bin/vqu-cli");
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    // As with main's argv, the array ends in a null pointer that argc does not count.
    argv.push_back(nullptr);
    std::ostringstream out, err;
    const auto result = parse_arguments(static_cast<int>(words.size()), argv.data(), out, err);
    // A result holding an int is the status the parser asks to exit with; any other result means
    // the words parsed into a command, which is recorded as -1.
    const int status = std::holds_alternative<int>(result) ? std::get<int>(result) : -1;
    // The layout matches the files: the status line, then stdout and stderr, each after its label,
    // with the captured text appended verbatim.
    return "status: " + std::to_string(status) + "\nstdout:\n" + out.str() + "stderr:\n" + err.str();
}

TEST(CommandLineTexts, ByteForByte) {
    // ScopedEnv sets KELMAR_SDK_ENABLED to nullptr for this test's scope, so the texts don't
    // depend on that variable in the caller's environment.
    const vqu::testing::ScopedEnv sdk("KELMAR_SDK_ENABLED", nullptr);
    for (const Case& c : cases()) {
        // Several cases share one file, so the trace names the words of the command line that
        // failed.
        SCOPED_TRACE(::testing::PrintToString(c.words));
        const std::string path = std::string(VQU_CLI_TEXTS) + "/" + c.file + ".txt";
        const std::string texts = texts_of(c.words);
        EXPECT_EQ(texts, vqu::testing::slurp(path));
        // Help lines end where their text ends.
        EXPECT_EQ(texts.find(" \n"), std::string::npos);
    }
}

}  // namespace
}  // namespace vqu::cli
