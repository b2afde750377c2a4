// Standard output carries the log lines and the result lines, one write each. Every such write
// goes through here so that a failure is never lost: the first failure is remembered, nothing is
// written after it (a later line that did fit would leave output with a hole in it that looks
// whole), and the front end ends the run with it.
#pragma once

#include <string_view>

namespace vqu::standard_output {

// Run once at start-up, before any file is opened. A closed standard output counts as a failed
// write (EBADF); its descriptor, and that of a closed standard error, is taken by /dev/null so that
// no file opened later becomes a standard stream and receives log lines or the error report.
void claim() noexcept;

// Writes all of `text` unless an earlier write failed; false when it is not written.
bool write(std::string_view text) noexcept;

// Closes standard output at the end of the run, so that a failure the system reports only at close
// is not lost; it is remembered like a failed write.
void close() noexcept;

// The errno of the first failure, or 0 when there was none.
int error() noexcept;

}  // namespace vqu::standard_output
