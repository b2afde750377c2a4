// Running out of memory after start-up is a failed run like any other: status 1 and a report,
// never an abort, and no plan file unless it is whole. The address-space limit is swept page by
// page from the smallest at which the program starts at all to past the smallest at which the
// plan is written, which takes it through every allocation of compiling and serialising the plan.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "cli_runner.hpp"

namespace vqu::testing {
namespace {

constexpr rlim_t kPage = 4096;

CliResult run_limited(const std::vector<std::string>& args, rlim_t limit) {
    CliOptions options;
    options.env = {{"VQU_LOG", "off"}};
    options.address_space_limit = limit;
    return run_cli_with(args, options);
}

// The smallest page-aligned limit in [low, high] at which `succeeds` holds, given that it fails at
// `low` and holds at `high` and, in between, holds from some limit on.
rlim_t smallest(rlim_t low, rlim_t high, const std::function<bool(rlim_t)>& succeeds) {
    while (high - low > kPage) {
        const rlim_t middle = (low + (high - low) / 2) / kPage * kPage;
        (succeeds(middle) ? high : low) = middle;
    }
    return high;
}

TEST(MemoryLimit, ThePlanNeverEndsInAnAbort) {
#ifdef VQU_SANITIZED
    GTEST_SKIP() << "a sanitized build reserves terabytes of address space and cannot run under a limit";
#endif
    TempDir dir;
    const std::string plan = dir / "plan.json";
    const std::vector<std::string> args = {"encoder-plan", "-o", plan, "--tiles", "64"};
    ASSERT_EQ(run_cli({"encoder-plan", "-o", dir / "whole.json", "--tiles", "64"}, {{"VQU_LOG", "off"}}).status, 0);
    const std::string whole = slurp(dir / "whole.json");

    const rlim_t low = 1024 * kPage;        // 4 MiB: the dynamic loader cannot even map the libraries
    const rlim_t high = 64 * 1024 * kPage;  // 256 MiB: plenty
    ASSERT_NE(run_limited({"--version"}, low).status, 0);
    const rlim_t start = smallest(low, high, [](rlim_t limit) { return run_limited({"--version"}, limit).status == 0; });
    const rlim_t enough = smallest(start, high, [&](rlim_t limit) {
        const bool written = run_limited(args, limit).status == 0;
        std::remove(plan.c_str());
        return written;
    });
    RecordProperty("sweep_start_bytes", std::to_string(start));
    RecordProperty("sweep_enough_bytes", std::to_string(enough));

    int failed = 0;
    for (rlim_t limit = start; limit <= enough + 16 * kPage; limit += kPage) {
        SCOPED_TRACE("address-space limit " + std::to_string(limit));
        const CliResult r = run_limited(args, limit);
        ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
        if (r.status == 1) {
            ++failed;
            EXPECT_EQ(r.err, "Error: out of memory\n");
            EXPECT_FALSE(path_exists(plan));
        } else {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(slurp(plan), whole);
        }
        std::remove(plan.c_str());
    }
    // The sweep went through the window in which the run fails, and not merely past it.
    EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace vqu::testing
