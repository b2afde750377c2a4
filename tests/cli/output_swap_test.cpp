// A partial output is discarded through the descriptor that was written, never by its path: the
// path may be swapped for a link to another file at any moment, and that file must not be emptied
// or removed. The run is traced system call by system call, and after the write that fails the path
// is swapped at each stop in turn, so every gap between two calls of the discarding is tried. What
// takes the path before the discarding starts is no longer the written file, and stays.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli_runner.hpp"

namespace vqu::testing {
namespace {

// Runs vqu-cli traced under a file-size limit that fails its output write, and after that write
// calls `swap` at the system call stop numbered `swap_at` (0 is the failed write itself, before
// anything of the discarding has run). Returns whether the swap happened, that is, whether the run
// got that far; `status` gets the exit status.
bool run_swapping(const std::vector<std::string>& args, const std::function<void()>& swap, int swap_at,
                  int& status) {
    std::vector<std::string> strings = {cli_path()};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string quiet = "VQU_LOG=off";
    char* envp[] = {quiet.data(), nullptr};

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
        const struct rlimit limit = {10 * 1024, 10 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 || ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
        ::signal(SIGXFSZ, SIG_DFL);
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);  // stopped at the exec
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    std::uint64_t entered = 0;
    int after_failure = -1;  // stops since the failed write; -1 before it
    bool swapped = false;
    int signal = 0;
    for (;;) {
        ::ptrace(PTRACE_SYSCALL, pid, nullptr, signal);
        signal = 0;
        if (::waitpid(pid, &wstatus, 0) < 0) throw std::runtime_error("waitpid failed");
        if (WIFEXITED(wstatus) || WIFSIGNALED(wstatus)) break;
        if (WSTOPSIG(wstatus) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(wstatus);  // not ours: delivered as it came
            continue;
        }
        struct __ptrace_syscall_info info {};
        ::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info);
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            entered = info.entry.nr;
            continue;
        }
        if (info.op != PTRACE_SYSCALL_INFO_EXIT) continue;
        if (after_failure < 0 && entered == SYS_write && info.exit.rval == -EFBIG) after_failure = 0;
        if (after_failure < 0) continue;
        if (after_failure++ == swap_at) {
            swap();
            swapped = true;
        }
    }
    status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return swapped;
}

// Puts what stands at `from` in the place of `to` in one step, as rename(2) does.
void rename_over(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) throw std::runtime_error("rename failed");
}

std::vector<std::string> link_into(const std::string& out) {
    // A 638,960-byte image, far past the limit.
    return {"object-link", link_fixture("runtime_large"), "-o", out, "--entry", "vqu_stack_start"};
}

bool can_trace() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : 1);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

TEST(PartialOutput, APathSwappedForALinkLeavesTheLinksTargetAlone) {
    if (!can_trace()) GTEST_SKIP() << "this process may not trace its children";
    const std::string victim_content = "another file, which the run was never asked to write";
    for (const bool existing : {false, true}) {
        bool reached_the_end = false;
        for (int swap_at = 0; swap_at < 200 && !reached_the_end; ++swap_at) {
            SCOPED_TRACE((existing ? "over an earlier file, swapped at stop " : "into a new file, swapped at stop ") +
                         std::to_string(swap_at));
            TempDir dir;
            const std::string out = dir / "image.bin";
            const std::string victim = dir / "victim";
            const std::string link = dir / "link";
            write_text(victim, victim_content);
            if (existing) write_text(out, "an earlier image");
            ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
            int status = -1;
            reached_the_end = !run_swapping(link_into(out), [&] { rename_over(link, out); }, swap_at, status);
            EXPECT_EQ(status, 1);
            EXPECT_EQ(slurp(victim), victim_content);
        }
        EXPECT_TRUE(reached_the_end) << "the run never ended within the stops tried";
    }
}

// Whatever takes the path between the failed write and the discarding is not the written file, even
// when it leads there: another file put in its place, or a link to a second name of the written file.
// It stays, and only the written file's content goes.
TEST(PartialOutput, WhatTakesThePathBeforeTheDiscardingStays) {
    if (!can_trace()) GTEST_SKIP() << "this process may not trace its children";
    namespace fs = std::filesystem;
    const std::string other_content = "another file, which the run was never asked to write";
    struct Case {
        std::string name;
        std::function<void(const TempDir&, const std::string& out)> swap;
        std::function<void(const TempDir&, const std::string& out)> check;
    };
    const Case cases[] = {
        {"another file",
         [&](const TempDir& dir, const std::string& out) {
             write_text(dir / "other", other_content);
             rename_over(dir / "other", out);
         },
         [&](const TempDir&, const std::string& out) {
             ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(out)));
             EXPECT_EQ(slurp(out), other_content);
         }},
        {"a link to a second name of the written file",
         [](const TempDir& dir, const std::string& out) {
             fs::create_hard_link(out, dir / "second");
             fs::create_symlink(dir / "second", dir / "link");
             rename_over(dir / "link", out);
         },
         [](const TempDir& dir, const std::string& out) {
             EXPECT_TRUE(fs::is_symlink(out));
             EXPECT_EQ(slurp(dir / "second"), "");
         }},
    };
    for (const Case& c : cases) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(c.name + (existing ? " over an earlier file" : " into a new file"));
            TempDir dir;
            const std::string out = dir / "image.bin";
            if (existing) write_text(out, "an earlier image");
            int status = -1;
            ASSERT_TRUE(run_swapping(link_into(out), [&] { c.swap(dir, out); }, 0, status));
            EXPECT_EQ(status, 1);
            c.check(dir, out);
        }
    }
}

}  // namespace
}  // namespace vqu::testing
