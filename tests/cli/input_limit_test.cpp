// Inputs that never end, or that claim to be vast, are refused at the limit of their kind, fast
// and without taking more memory than that limit: /dev/zero and a sparse file of 64 GiB in place
// of each file that a subcommand reads whole.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_runner.hpp"
#include "vqu/testing/sdk_standin.hpp"

namespace vqu::testing {
namespace {

const std::string kObjectLimit = "67108864 bytes, the most an object file may hold";

struct Input {
    std::string name;
    // The command line, with `input` in the place under test; `dir` holds whatever else it needs.
    std::function<std::vector<std::string>(const std::string& dir, const std::string& input)> args;
    // The report, given the path shown for the input.
    std::function<std::string(const std::string& shown)> report;
    // The input is not named on the command line but lies at this path in `dir` (kernel-compile's
    // object, which the SDK's tools leave there): it is made a link to the input.
    std::string placed;
};

std::string package_in(const std::string& dir) {
    const std::string package = dir + "/app.vqu";
    run_cli({"package-runtime-fixture", link_fixture("runtime"), "-o", package, "--tiles", "64"}, {{"VQU_LOG", "off"}});
    return package;
}

std::string configuration_in(const std::string& dir) {
    const std::string configuration = dir + "/card.cfg";
    write_text(configuration, std::string("VQUCFG1\0\0\0\0\0", 12));
    return configuration;
}

const std::vector<Input> kInputs = {
    {"object-inspect", [](const std::string&, const std::string& in) { return std::vector<std::string>{"object-inspect", in}; },
     [](const std::string& shown) { return "Error: read " + shown + "\n\nCaused by:\n    " + shown + " is larger than " + kObjectLimit + "\n"; },
     ""},
    {"object-link",
     [](const std::string& dir, const std::string& in) {
         return std::vector<std::string>{"object-link", link_fixture("runtime"), in, "-o", dir + "/image.bin", "--entry",
                                         "vqu_stack_start"};
     },
     [](const std::string& shown) { return "Error: read " + shown + "\n\nCaused by:\n    " + shown + " is larger than " + kObjectLimit + "\n"; },
     ""},
    {"package-runtime-fixture",
     [](const std::string& dir, const std::string& in) {
         return std::vector<std::string>{"package-runtime-fixture", in, "-o", dir + "/out.vqu", "--tiles", "64"};
     },
     [](const std::string& shown) { return "Error: " + shown + " is larger than " + kObjectLimit + "\n"; },
     ""},
    {"kernel-compile",
     [](const std::string& dir, const std::string&) {
         write_text(dir + "/add.cpp", "kernel source\n");
         return std::vector<std::string>{"kernel-compile", dir + "/add.cpp", dir + "/out", "--sdk",
                                         sdk_standin_dir()};
     },
     [](const std::string& shown) {
         const std::string text = shown + " is larger than " + kObjectLimit;
         return "Error: I/O error: " + text + "\n\nCaused by:\n    " + text + "\n";
     },
     "out/add.o"},
    {"load bootloader",
     [](const std::string& dir, const std::string& in) {
         return std::vector<std::string>{"load", package_in(dir), in, configuration_in(dir), "--device", dir + "/vqu0"};
     },
     [](const std::string& shown) {
         return "Error: " + shown + " is larger than 1048576 bytes, the most a bootloader file may hold\n";
     },
     ""},
    {"load configuration",
     [](const std::string& dir, const std::string& in) {
         return std::vector<std::string>{"load", package_in(dir), boot_fixture("boot"), in, "--device", dir + "/vqu0"};
     },
     [](const std::string& shown) {
         return "Error: " + shown + " is larger than 16777216 bytes, the most a configuration image may hold\n";
     },
     ""},
    // The package reader reads what the file's segment table announces and no more: all zeros
    // announce one empty segment.
    {"load package",
     [](const std::string& dir, const std::string& in) {
         return std::vector<std::string>{"load", in, boot_fixture("boot"), configuration_in(dir), "--device",
                                         dir + "/vqu0"};
     },
     [](const std::string&) {
         return "Error: Cap'n Proto error: Message did not contain a root pointer.\n\nCaused by:\n"
                "    Message did not contain a root pointer.\n";
     },
     ""},
    {"package-inspect", [](const std::string&, const std::string& in) { return std::vector<std::string>{"package-inspect", in}; },
     [](const std::string&) {
         return "Error: Cap'n Proto error: Message did not contain a root pointer.\n\nCaused by:\n"
                "    Message did not contain a root pointer.\n";
     },
     ""},
};

TEST(InputLimits, EndlessAndVastInputsAreRefusedAtTheirLimit) {
    for (const Input& input : kInputs) {
        for (const bool endless : {true, false}) {
            // The SDK's tools write the object afresh through the link: a device stays endless, a
            // file does not.
            if (!endless && !input.placed.empty()) continue;
            SCOPED_TRACE(input.name + (endless ? " from /dev/zero" : " from a sparse file of 64 GiB"));
            TempDir dir;
            std::string source = "/dev/zero";
            if (!endless) {
                source = dir / "vast";
                std::ofstream(source).close();
                std::filesystem::resize_file(source, std::uintmax_t{64} << 30);
            }
            std::string given = source;
            std::string shown = source;
            if (!input.placed.empty()) {
                shown = dir / input.placed;
                std::filesystem::create_directories(std::filesystem::path(shown).parent_path());
                std::filesystem::create_symlink(source, shown);
            }
            CliOptions options;
            options.env = {{"VQU_LOG", "off"}, {"VQU_SDK_OBJECT", inspect_fixture("kernel")}};
#ifndef VQU_SANITIZED
            // Should a read run away after all, it ends in a report instead of taking the machine.
            options.address_space_limit = rlim_t{512} << 20;
#endif
            const auto start = std::chrono::steady_clock::now();
            const CliResult r = run_cli_with(input.args(dir.path(), given), options);
            const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, input.report(shown));
            EXPECT_LT(seconds, 5.0);
#ifndef VQU_SANITIZED
            // The largest limit, 64 MiB, and the program itself.
            EXPECT_LT(r.max_rss_kb, 96 * 1024) << "KiB resident at the peak";
#endif
        }
    }
}

}  // namespace
}  // namespace vqu::testing
