#include "report.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vqu::cli {

namespace {

// Appends `text` after `first_prefix`, putting `continuation` before each of its later lines.
void append_indented(std::string& out, std::string_view first_prefix, std::string_view continuation,
                     std::string_view text) {
    out += first_prefix;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        out += text.substr(start, end - start);
        if (end == std::string_view::npos) break;
        out.push_back('\n');
        out += continuation;
        start = end + 1;
    }
}

}  // namespace

std::string render_report(const vqu::Error& error) {
    std::string out = "Error: ";
    out += error.what();
    std::vector<const vqu::Error*> causes;
    for (const vqu::Error* cause = error.source().get(); cause != nullptr; cause = cause->source().get())
        causes.push_back(cause);
    if (!causes.empty()) {
        out += "\n\nCaused by:";
        for (std::size_t i = 0; i < causes.size(); ++i) {
            out.push_back('\n');
            if (causes.size() == 1)
                append_indented(out, "    ", "    ", causes[i]->what());
            else
                append_indented(out, fmt::format("{:>5}: ", i), "       ", causes[i]->what());
        }
    }
    out.push_back('\n');
    return out;
}

void write_report(const vqu::Error& error) noexcept {
    std::string report;
    try {
        report = render_report(error);
    } catch (...) {
        // Without memory for the report there is nothing better to say than its first word.
        static constexpr std::string_view kFallback = "Error: out of memory\n";
        [[maybe_unused]] const auto n = ::write(STDERR_FILENO, kFallback.data(), kFallback.size());
        return;
    }
    std::string_view rest = report;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace vqu::cli
