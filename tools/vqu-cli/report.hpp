// The error report a failed run leaves on standard error: the error's text after "Error: ", then,
// when it has causes, an empty line, "Caused by:" and one line per cause from the direct cause
// inward. A single cause is indented by four blanks; several are numbered from 0, right-aligned in
// five columns. Continuation lines of a multi-line text keep the cause's indentation.
#pragma once

#include <string>

#include "vqu/support/error.hpp"

namespace vqu::cli {

// The whole report, ending in a line end.
std::string render_report(const vqu::Error& error);

// Writes the report to standard error. A failed write is ignored: the run fails either way.
void write_report(const vqu::Error& error) noexcept;

}  // namespace vqu::cli
