// The blob store and the rebuilding of one tile's memory image from its segments.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "segment_check.hpp"
#include "vqu/log/log.hpp"
#include "vqu/package/application.hpp"
#include "vqu/package/error.hpp"
#include "vqu/support/sha256.hpp"
#include "vqu/support/text.hpp"

namespace vqu::package {

std::size_t Application::add_blob(Bytes bytes) {
    const Digest digest = sha256(bytes);
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        if (blobs[i].digest == digest) return i;
    }
    blobs.push_back(Blob{digest, std::move(bytes)});
    return blobs.size() - 1;
}

Bytes Application::tile_image(std::uint32_t physical_tile) const {
    const auto tile = std::find_if(tiles.begin(), tiles.end(),
                                   [&](const TileImage& t) { return t.physical_tile == physical_tile; });
    if (tile == tiles.end()) throw PackageError::invalid(fmt::format("unknown tile {}", physical_tile));
    if (tile->segments.empty()) throw PackageError::invalid("tile has no loadable segments");

    // Checked here too, not only by validate(): the copies below must stay inside the blob and
    // the image whatever application they are given.
    for (const Segment& segment : tile->segments) check_segment(segment, physical_tile, blobs);

    std::uint32_t load_base = UINT32_MAX;
    for (const Segment& segment : tile->segments) load_base = std::min(load_base, segment.address);
    std::uint32_t image_size = 0;
    for (const Segment& segment : tile->segments)
        image_size = std::max(image_size, segment.address - load_base + segment.memory_size);

    Bytes image(image_size, 0);
    VQU_LOG_TRACE(kLogTarget, "reconstructing tile image", log::number("physical_tile", physical_tile),
                  log::display("load_base", hex_address(load_base)), log::number("image_bytes", image.size()));
    for (const Segment& segment : tile->segments) {
        if (segment.file_size == 0) continue;
        std::memcpy(image.data() + (segment.address - load_base),
                    blobs[segment.blob].bytes.data() + segment.blob_offset, segment.file_size);
    }
    return image;
}

}  // namespace vqu::package
