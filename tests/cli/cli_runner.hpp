// Runs the built vqu-cli as a user would: a clean environment, standard output and standard error
// captured separately, the exit status as the shell sees it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vqu::testing {

struct CliResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
    long peak_kib = 0;  // the largest resident set the run reached, in KiB
};

// Runs vqu-cli with `args`. The environment holds only PATH, NO_COLOR=1 and `env`
// (an empty value in `env` removes that variable).
CliResult run_cli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

// Path of the built executable, of the source tree and of the build tree.
std::string cli_path();
std::string source_dir();
std::string build_dir();

// A fresh directory under /tmp, removed when the object is destroyed.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The whole content of a file, empty when it cannot be read.
std::string file_text(const std::string& path);

// Creates or truncates the file with `bytes` as its whole content.
void write_text(const std::string& path, const std::string& bytes);

// True when something (a file, a directory, a dangling link) stands at `path`.
bool path_exists(const std::string& path);

// Log lines of the text form with their time stamps removed, result lines unchanged.
std::vector<std::string> lines_of(const std::string& text);
std::string strip_timestamp(const std::string& line);

}  // namespace vqu::testing
