// The spine of vqu-cli: install the log subscriber, parse the command line, run the one chosen
// subcommand inside the "command" span, and turn the outcome into the exit status. Results and log
// lines both go to standard output through unbuffered writes, so they keep the order they were
// written in; standard error carries only the parser's complaints and the final error report. A
// write to standard output that fails, of a result line or of a log line, fails the run.
#include <signal.h>

#include <memory>
#include <new>
#include <string_view>

#include "args.hpp"
#include "output.hpp"
#include "report.hpp"
#include "subcommands.hpp"
#include "vqu/log/log.hpp"
#include "vqu/support/error.hpp"
#include "vqu/support/standard_output.hpp"

namespace vqu::cli {
namespace {

constexpr std::string_view kLogTarget = "vqu_stack";

void ignore_signal(int) {}

// A write past the file-size limit must fail as a write (EFBIG), reported like any other, and not
// kill the run with a torn file and no report. The signal is caught by a handler that does
// nothing rather than ignored: a caught signal is back at its default action in the programs this
// one starts (the SDK's tools), where an ignored one would stay ignored. A run started with the
// signal ignored keeps it ignored, for its tools too.
void survive_file_size_limit() {
    struct sigaction current {};
    if (::sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGXFSZ, &action, nullptr);
}

// Runs the subcommand inside the span; returns the error it failed with, after the span is closed.
std::shared_ptr<const vqu::Error> run_in_span(Command command) {
    const std::string_view name = command_name(command);
    log::Span span(kLogTarget, log::Level::Info, "command", {log::text("command", name)});
    VQU_LOG_INFO(kLogTarget, "starting command");
    try {
        run_command(std::move(command));
    } catch (const vqu::Error& error) {
        return error.share();
    } catch (const std::bad_alloc&) {
        return std::make_shared<vqu::Error>("out of memory");
    } catch (const std::exception& error) {
        // Every layer throws vqu::Error; anything else is still a failed run, not a crash.
        return std::make_shared<vqu::Error>(error.what());
    }
    VQU_LOG_INFO(kLogTarget, "command completed");
    return nullptr;
}

int run(int argc, char** argv) {
    // Before anything is written.
    survive_file_size_limit();
    vqu::standard_output::claim();
    log::install(log::options_from_env());
    auto parsed = parse_arguments(argc, argv);
    std::shared_ptr<const vqu::Error> failure;
    try {
        if (const int* status = std::get_if<int>(&parsed)) {
            // Help and the version are output too: a run that could not write them has failed.
            if (*status != 0) return *status;
        } else {
            failure = run_in_span(std::move(std::get<Arguments>(parsed).command));
        }
        if (failure == nullptr) failure = close_standard_output();
    } catch (const std::bad_alloc&) {
        // Raised while opening the span or logging, outside the subcommand's own handler.
        write_report(vqu::Error("out of memory"));
        return 1;
    }
    if (failure == nullptr) return 0;
    write_report(*failure);
    return 1;
}

}  // namespace
}  // namespace vqu::cli

int main(int argc, char** argv) { return vqu::cli::run(argc, argv); }
