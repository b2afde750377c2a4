// SHA-256 digests as the package uses them: vqu::Digest, shown as 64 lowercase hexadecimal digits.
#pragma once

#include <string>

#include "vqu/support/sha256.hpp"

namespace vqu::package {

// Two characters per byte in byte order, high half first, from "0123456789abcdef".
std::string hex_digest(const Digest& digest);

}  // namespace vqu::package
