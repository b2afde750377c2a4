#include "cli_runner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "vqu/testing/file_size_limit.hpp"

namespace vqu::testing {

std::string cli_path() { return VQU_CLI_PATH; }
std::string source_dir() { return VQU_SOURCE_DIR; }
std::string build_dir() { return VQU_BUILD_DIR; }

std::string link_fixture(const std::string& name) { return std::string(VQU_FIXTURE_DIR) + "/link/" + name + ".o"; }
std::string inspect_fixture(const std::string& name) {
    return std::string(VQU_FIXTURE_DIR) + "/inspect/" + name + ".o";
}

CliResult run_cli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    return run_cli_with(args, CliOptions{env, std::nullopt, false, std::nullopt});
}

CliResult run_cli_with(const std::vector<std::string>& args, const CliOptions& options) {
    const std::map<std::string, std::string>& env = options.env;
    TempDir dir;
    const std::string out_path = dir / "stdout";
    const std::string err_path = dir / "stderr";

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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.close_stdout)
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdout_path.value_or(out_path).c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int rc;
    {
        // Held only around the spawn: the child inherits the limit, this process's own writes do not
        // feel it.
        std::optional<FileSizeLimit> limit;
        if (options.file_size_limit) limit.emplace(*options.file_size_limit);
        rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + cli_path());
    int wstatus = 0;
    struct rusage usage {};
    while (wait4(pid, &wstatus, 0, &usage) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    CliResult result;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (!options.close_stdout && !options.stdout_path) result.out = slurp(out_path);
    result.err = slurp(err_path);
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
