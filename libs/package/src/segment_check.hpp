// The segment rule that validation and tile image building share, so that building an image never
// trusts a segment that validation would have refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vqu/package/application.hpp"

namespace vqu::package {

// Throws PackageError::Invalid: "segment address overflow" when address + memory_size leaves 32
// bits, else "invalid segment on tile {physical_tile}" when the segment leaves the tile memory
// window, holds more file bytes than memory bytes, or names bytes outside an existing blob.
void check_segment(const Segment& segment, std::uint32_t physical_tile, const std::vector<Blob>& blobs);

}  // namespace vqu::package
