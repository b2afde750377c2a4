// Runs the built vqu-cli as a user would: a clean environment, standard output and standard error
// captured separately, the exit status as the shell sees it.
#pragma once

#include <sys/resource.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vqu/testing/slurp.hpp"
#include "vqu/testing/temp_dir.hpp"

namespace vqu::testing {

struct CliResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
    long max_rss_kb = 0;  // the child's peak resident memory
};

// How a run of run_cli_with() differs from run_cli(): where standard output goes, and the limits
// the child runs under.
struct CliOptions {
    std::map<std::string, std::string> env;
    // Standard output is written to this path (such as /dev/full) instead of being captured into
    // CliResult::out, which stays empty then, as it does when standard output is closed.
    std::optional<std::string> stdout_path;
    // Standard output is closed in the child.
    bool close_stdout = false;
    // Standard output is a pipe whose reader has gone before the child starts, as when the
    // command on the right of a shell pipe has already exited.
    bool reader_gone = false;
    // RLIMIT_FSIZE of the child. SIGXFSZ is left at its default action: the program must not die of it.
    std::optional<rlim_t> file_size_limit;
    // The child starts with SIGXFSZ ignored instead of at its default action.
    bool file_size_signal_ignored = false;
    // RLIMIT_AS of the child, in bytes.
    std::optional<rlim_t> address_space_limit;
};

// Runs vqu-cli with `args`. The environment holds only PATH, NO_COLOR=1 and `env`
// (an empty value in `env` removes that variable).
CliResult run_cli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
CliResult run_cli_with(const std::vector<std::string>& args, const CliOptions& options);

// Path of the built executable, of the source tree and of the build tree.
std::string cli_path();
std::string source_dir();
std::string build_dir();

// The objects that yaml2obj builds from testing/fixtures/link, testing/fixtures/inspect and
// testing/fixtures/boot (bootloader files).
std::string link_fixture(const std::string& name);
std::string inspect_fixture(const std::string& name);
std::string boot_fixture(const std::string& name);

// Creates or truncates the file with `bytes` as its whole content.
void write_text(const std::string& path, const std::string& bytes);

// True when something (a file, a directory, a dangling link) stands at `path`.
bool path_exists(const std::string& path);

// Log lines of the text form with their time stamps removed, result lines unchanged.
std::vector<std::string> lines_of(const std::string& text);
std::string strip_timestamp(const std::string& line);

}  // namespace vqu::testing
