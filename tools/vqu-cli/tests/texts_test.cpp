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

struct Case {
    std::string id;
    std::vector<std::string> words;
};

std::vector<Case> cases() {
    std::vector<Case> all = {
        {"no-arguments", {}},
        {"help", {"--help"}},
        {"help-short", {"-h"}},
        {"help-subcommand", {"help"}},
        {"version", {"--version"}},
        {"version-short", {"-V"}},
        {"version-on-a-subcommand", {"encoder-reference", "--version"}},
        {"help-of-an-unknown-subcommand", {"help", "lode"}},
        {"unknown-subcommand", {"encoder-plna"}},
        {"unknown-option", {"--bogus"}},
        {"unknown-subcommand-option", {"device-probe", "--bogus"}},
        {"extra-value", {"encoder-reference", "load"}},
        {"only-the-mark", {"--"}},
        {"kernel-compile-without-sdk", {"kernel-compile", "a.cpp", "out"}},
        {"kernel-compile-empty-sdk-option", {"kernel-compile", "a.cpp", "out", "--sdk", ""}},
        {"kernel-compile-extra-value", {"kernel-compile", "a.cpp", "out", "x", "--sdk", "s"}},
        {"kernel-compile-extra-bracketed-values", {"kernel-compile", "a.cpp", "out", "[x,y]", "--sdk", "s"}},
        {"kernel-compile-extra-value-without-sdk", {"kernel-compile", "a.cpp", "out", "x"}},
        {"kernel-compile-flag-before-the-mark", {"kernel-compile", "a.cpp", "out", "--sdk", "s", "-g"}},
        {"kernel-compile-flag-not-utf8", {"kernel-compile", "a.cpp", "out", "--sdk", "s", "--", "-D\xff"}},
        {"kernel-compile-name-not-utf8", {"kernel-compile", "a.cpp", "out", "--sdk", "s", "--name", "\xff"}},
        {"object-inspect-two-objects", {"object-inspect", "a.o", "b.o"}},
        {"object-link-base-not-hex", {"object-link", "a.o", "-o", "i", "--entry", "e", "--base", "4c000"}},
        {"object-link-base-too-large", {"object-link", "a.o", "-o", "i", "--entry", "e", "--base", "0x100000000"}},
        {"object-link-symbol-without-equals", {"object-link", "a.o", "-o", "i", "--entry", "e", "--symbol", "x"}},
        {"object-link-symbol-without-name", {"object-link", "a.o", "-o", "i", "--entry", "e", "--symbol", "=1"}},
        {"object-link-symbol-bad-value", {"object-link", "a.o", "-o", "i", "--entry", "e", "--symbol", "a=b=c"}},
        {"object-link-empty-output", {"object-link", "a.o", "--output=", "--entry", "e"}},
        {"object-link-empty-object-after-the-mark", {"object-link", "a.o", "-o", "i", "--entry", "e", "--", ""}},
        {"object-link-output-without-value", {"object-link", "a.o", "--entry", "e", "-o"}},
        {"object-link-bracketed-base", {"object-link", "a.o", "-o", "i", "--entry", "e", "--base", "[1]"}},
        {"object-link-bracketed-symbol", {"object-link", "a.o", "-o", "i", "--entry", "e", "--symbol", "[a=1]"}},
        {"object-link-without-objects-before-the-mark", {"object-link", "-o", "i", "--entry", "e", "--"}},
        {"encoder-plan-tiles-too-large", {"encoder-plan", "-o", "p", "--tiles", "65536"}},
        {"encoder-plan-tiles-negative", {"encoder-plan", "-o", "p", "--tiles", "-1"}},
        {"encoder-plan-tiles-not-a-number", {"encoder-plan", "-o", "p", "--tiles", "0x10"}},
        {"encoder-plan-tiles-past-64-bits", {"encoder-plan", "-o", "p", "--tiles", "99999999999999999999"}},
        {"package-inspect-empty-path", {"package-inspect", ""}},
        {"package-runtime-fixture-tiles-too-large",
         {"package-runtime-fixture", "a.o", "-o", "p", "--tiles", "4294967296"}},
        {"load-final-mark-not-a-number", {"load", "p", "b", "c", "--final-mark", "x"}},
        {"device-probe-device-not-utf8", {"device-probe", "--device", "\xff"}},
    };
    for (const char* name : {"kernel-compile", "object-inspect", "object-link", "encoder-plan", "encoder-reference",
                             "package-inspect", "package-runtime-fixture", "device-probe", "load"}) {
        all.push_back({std::string(name) + "-help", {name, "--help"}});
        all.push_back({std::string("help-") + name, {"help", name}});
        all.push_back({std::string(name) + "-without-values", {name}});
    }
    return all;
}

std::string texts_of(std::vector<std::string> words) {
    words.insert(words.begin(), "/usr/local/bin/vqu-cli");
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    std::ostringstream out, err;
    const auto result = parse_arguments(static_cast<int>(words.size()), argv.data(), out, err);
    const int status = std::holds_alternative<int>(result) ? std::get<int>(result) : -1;
    return "status: " + std::to_string(status) + "\nstdout:\n" + out.str() + "stderr:\n" + err.str();
}

TEST(CommandLineTexts, ByteForByte) {
    const vqu::testing::ScopedEnv sdk("KELMAR_SDK_ENABLED", nullptr);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.id);
        const std::string path = std::string(VQU_CLI_TEXTS) + "/" + c.id + ".txt";
        EXPECT_EQ(texts_of(c.words), vqu::testing::slurp(path));
    }
}

}  // namespace
}  // namespace vqu::cli
