/*
 * Renders an error and the chain reached through source() into one report, then writes it to
 * standard error. render_report gathers every cause first, because numbering depends on how many
 * there are, and append_indented keeps each cause's indentation on its later lines. write_report
 * turns any exception into a fixed out-of-memory line.
 */
#include "report.hpp"

#include <unistd.h>

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vqu/support/file.hpp"

namespace vqu::cli {

namespace {

// Appends `text` after `first_prefix`, putting `continuation` before each of its later lines.
void append_indented(std::string& out, std::string_view first_prefix, std::string_view continuation,
                     std::string_view text) {
    out += first_prefix;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        // On the last line end is npos, so end - start is huge; substr clamps the count to what
        // remains and copies that line whole.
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
            // With several causes, index 0 renders as "    0: ", seven columns, which the
            // seven-blank continuation matches.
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
    try {
        try_write_all(STDERR_FILENO, render_report(error));
    } catch (...) {
        // Rendering needs memory; without it the run still says why it failed.
        try_write_all(STDERR_FILENO, "Error: out of memory\n");
    }
}

}  // namespace vqu::cli
