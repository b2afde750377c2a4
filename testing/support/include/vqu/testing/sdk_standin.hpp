// The stand-in SDK of testing/sdk, used in place from the source tree, and broken copies of it.
#pragma once

#include <string>

#include "vqu/testing/temp_dir.hpp"

namespace vqu::testing {

// The directory of the stand-in SDK (its bin/kelc and bin/kel-objdump).
std::string sdk_standin_dir();

// A copy of the stand-in SDK at `dir`/sdk in which `tool` (a file name under bin/) is missing when
// `remove` is set, or else cannot be executed; returns the copy's directory.
std::string broken_sdk(const TempDir& dir, const std::string& tool, bool remove);

}  // namespace vqu::testing
