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

// Dedupes by content: a blob whose SHA-256 matches one already stored is not added, and the index
// of the first match is returned, so equal bytes get one index. The search is linear in the number
// of blobs.
std::size_t Application::add_blob(Bytes bytes) {
    const Digest digest = sha256(bytes);
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        if (blobs[i].digest == digest) return i;
    }
    blobs.push_back(Blob{digest, std::move(bytes)});
    return blobs.size() - 1;
}

// Uses the first tile with that physical number. The image starts zero-filled, so the tail of a
// segment past its file size and any gap between segments read as zero; segments are copied in
// list order, so where two overlap the later one wins.
Bytes Application::tile_image(std::uint32_t physical_tile) const {
    const auto tile = std::find_if(tiles.begin(), tiles.end(),
                                   [&](const TileImage& t) { return t.physical_tile == physical_tile; });
    if (tile == tiles.end()) throw PackageError::invalid(fmt::format("unknown tile {}", physical_tile));
    const ImageExtent extent = image_extent(*tile);
    Bytes image(extent.size, 0);
    for (const Segment& segment : tile->segments) {
        const std::span<const std::uint8_t> bytes = file_bytes(segment);
        if (!bytes.empty()) std::memcpy(image.data() + (segment.address - extent.base), bytes.data(), bytes.size());
    }
    return image;
}

ImageExtent Application::image_extent(const TileImage& tile) const {
    if (tile.segments.empty()) throw PackageError::invalid("tile has no loadable segments");

    // Checked here too, not only by validate(): the copies of the image's bytes must stay inside
    // the blob and the image whatever application they are given.
    for (const Segment& segment : tile.segments) check_segment(segment, tile.physical_tile, blobs);

    // Base starts at UINT32_MAX so that the minimum takes the first address. Size needs the final
    // base, hence a second pass: segments at 0x1000 (0x100 bytes) and 0x1200 (0x80 bytes) give
    // base 0x1000 and size 0x280.
    ImageExtent extent{UINT32_MAX, 0};
    for (const Segment& segment : tile.segments) extent.base = std::min(extent.base, segment.address);
    for (const Segment& segment : tile.segments)
        extent.size = std::max(extent.size, segment.address - extent.base + segment.memory_size);
    VQU_LOG_TRACE(kLogTarget, "reconstructing tile image", log::number("physical_tile", tile.physical_tile),
                  log::display("load_base", hex_address(extent.base)), log::number("image_bytes", extent.size));
    return extent;
}

// A view into the stored blob, not a copy; it stays valid only while blobs is unchanged.
std::span<const std::uint8_t> Application::file_bytes(const Segment& segment) const {
    return std::span<const std::uint8_t>(blobs[segment.blob].bytes).subspan(segment.blob_offset, segment.file_size);
}

}  // namespace vqu::package
