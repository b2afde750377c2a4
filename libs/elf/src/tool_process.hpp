// Running the SDK's tools: one child process at a time, to its end. Private to the library; the
// toolchain driver is its user, and the tests reach it here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vqu::elf {

// A child process to run: the program's path (not searched for), its arguments after argv[0],
// and a descriptor to become its standard output, or -1 to share the program's.
struct ToolCommand {
    std::string program;
    std::vector<std::string> arguments;
    int standard_output = -1;
};

// Runs the command to its end with the program's environment, working directory, standard input
// and standard error. Throws ElfError: Io when it cannot be started or waited for, Tool with
// "<name> exited with <status>" when it does not exit with code 0.
void run(const ToolCommand& command, std::string_view name);

// The text of a wait status: "exit status: N", or "signal: N (SIGNAME)" for a process a signal
// ended, with " (core dumped)" when it left a core.
std::string exit_status_text(int wait_status);

}  // namespace vqu::elf
