// A partial output is discarded through the descriptor that was written, never by its path: the
// path may be swapped for a link to another file at any moment, and that file must not be emptied
// or removed. The run is traced system call by system call, and after the write that fails the path
// is swapped at each stop in turn, so every gap between two calls of the discarding is tried.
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
#include <string>
#include <vector>

#include "cli_runner.hpp"

namespace vqu::testing {
namespace {

// Runs vqu-cli traced under a file-size limit that fails its output write, and after that write
// renames `swap_in` over `path` at the system call stop numbered `swap_at` (0 is the failed write
// itself). Returns whether the swap happened, that is, whether the run got that far; `status` gets
// the exit status.
bool run_swapping(const std::vector<std::string>& args, const std::string& swap_in, const std::string& path,
                  int swap_at, int& status) {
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
            if (std::rename(swap_in.c_str(), path.c_str()) != 0) throw std::runtime_error("rename failed");
            swapped = true;
        }
    }
    status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return swapped;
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
            // A 638,960-byte image, far past the limit.
            reached_the_end = !run_swapping(
                {"object-link", link_fixture("runtime_large"), "-o", out, "--entry", "vqu_stack_start"}, link, out,
                swap_at, status);
            EXPECT_EQ(status, 1);
            EXPECT_EQ(slurp(victim), victim_content);
        }
        EXPECT_TRUE(reached_the_end) << "the run never ended within the stops tried";
    }
}

}  // namespace
}  // namespace vqu::testing
