/*
 * Checks that --version prints only the name and version line, nothing on standard error, status
 * 0.
 */
#include <gtest/gtest.h>

#include "cli_runner.hpp"

namespace vqu::testing {
namespace {

TEST(Spine, VersionLine) {
    const CliResult r = run_cli({"--version"});
    EXPECT_EQ(r.out, "vqu-cli 0.1.0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace vqu::testing
