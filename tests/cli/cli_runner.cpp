#include "cli_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace vqu::testing {

std::string cli_path() { return VQU_CLI_PATH; }
std::string source_dir() { return VQU_SOURCE_DIR; }
std::string build_dir() { return VQU_BUILD_DIR; }

std::string link_fixture(const std::string& name) { return std::string(VQU_FIXTURE_DIR) + "/link/" + name + ".o"; }
std::string inspect_fixture(const std::string& name) {
    return std::string(VQU_FIXTURE_DIR) + "/inspect/" + name + ".o";
}
std::string boot_fixture(const std::string& name) { return std::string(VQU_FIXTURE_DIR) + "/boot/" + name + ".o"; }

namespace {

// Everything read from `fd` up to end-of-file.
std::string read_to_end(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("cannot read the standard error of " + cli_path());
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

CliResult run_cli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    CliOptions options;
    options.env = env;
    return run_cli_with(args, options);
}

CliResult run_cli_with(const std::vector<std::string>& args, const CliOptions& options) {
    const std::map<std::string, std::string>& env = options.env;
    TempDir dir;
    const std::string out_path = dir / "stdout";

    std::map<std::string, std::string> vars = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"NO_COLOR", "1"}};
    for (const auto& [k, v] : env) {
        if (v.empty())
            vars.erase(k);
        else
            vars[k] = v;
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings = {cli_path()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    const std::string stdout_target = options.stdout_path.value_or(out_path);
    // fork and exec rather than posix_spawn, so that the limits are set in the child alone: an
    // address-space limit held by this process even for a moment would fail its own allocations.
    // Between fork and exec the child makes only async-signal-safe calls.
    // Standard error comes back through a pipe, which no file-size limit applies to, so that the
    // report of a run without room for its files is still seen.
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    int out_pipe[2] = {-1, -1};
    if (options.reader_gone) {
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
        // The read end goes before the child starts: closed only after the fork, it could still
        // take an early write into the pipe's buffer, and the run would end without SIGPIPE.
        ::close(out_pipe[0]);
    }
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start " + cli_path());
    if (pid == 0) {
        const auto redirect = [](int fd, const char* path, int flags) {
            const int opened = ::open(path, flags, 0644);
            if (opened < 0 || ::dup2(opened, fd) < 0) ::_exit(127);
            if (opened != fd) ::close(opened);
        };
        redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
        if (options.close_stdout) {
            ::close(STDOUT_FILENO);
        }
        else if (options.reader_gone) {
            if (::dup2(out_pipe[1], STDOUT_FILENO) < 0) ::_exit(127);
        } else
            redirect(STDOUT_FILENO, stdout_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        if (::dup2(err_pipe[1], STDERR_FILENO) < 0) ::_exit(127);
        // The program is run as a shell would leave it: SIGXFSZ at its default action (which kills)
        // and nothing blocked, so that what it makes of a limit is its own doing.
        ::signal(SIGXFSZ, options.file_size_signal_ignored ? SIG_IGN : SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const auto limit = [](int resource, rlim_t bytes) {
            const struct rlimit value = {bytes, bytes};
            if (::setrlimit(resource, &value) != 0) ::_exit(127);
        };
        if (options.file_size_limit) limit(RLIMIT_FSIZE, *options.file_size_limit);
        if (options.address_space_limit) limit(RLIMIT_AS, *options.address_space_limit);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(err_pipe[1]);
    if (options.reader_gone) {
        // Only the child's copy of the write end stays, and nothing can read.
        ::close(out_pipe[1]);
    }
    CliResult result;
    result.err = read_to_end(err_pipe[0]);
    ::close(err_pipe[0]);
    int wstatus = 0;
    struct rusage usage {};
    while (wait4(pid, &wstatus, 0, &usage) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (!options.close_stdout && !options.reader_gone && !options.stdout_path) result.out = slurp(out_path);
    result.max_rss_kb = usage.ru_maxrss;
    return result;
}

void write_text(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

bool path_exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(strip_timestamp(line));
    return lines;
}

std::string strip_timestamp(const std::string& line) {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
    return std::regex_replace(line, stamp, "", std::regex_constants::format_first_only);
}

}  // namespace vqu::testing
