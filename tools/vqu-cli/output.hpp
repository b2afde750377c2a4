// The end of standard output, which result lines (print_line) and log lines share.
#pragma once

#include <memory>

#include "vqu/support/error.hpp"

namespace vqu::cli {

// Closes standard output and returns the failure of any write to it during the run, or of the
// close itself; null when everything was written. A run whose output was lost has not succeeded.
std::shared_ptr<const vqu::Error> close_standard_output();

}  // namespace vqu::cli
