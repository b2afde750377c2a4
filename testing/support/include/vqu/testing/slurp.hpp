// Reading back what a test or the code under test wrote.
#pragma once

#include <string>

namespace vqu::testing {

// The whole content of the file at `path`, byte for byte. A file that cannot be read throws
// std::runtime_error naming the path and the reason, so the test fails there instead of comparing
// against an empty text: a missing output is not the same as an empty one.
std::string slurp(const std::string& path);

}  // namespace vqu::testing
