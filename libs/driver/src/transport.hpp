// How tiles travel: framing tile images into the transport buffer, batch by batch. The frame and
// the buffer's layout are the card's, in vqu/driver/card.hpp.
//
// A batch is framed straight from the package's blobs into the transport buffer: each byte of a
// frame is written exactly once (header, image bytes or zero, 0xFF trailer), so a tile costs one
// copy of its bytes and no allocation. Between batches only the bytes past the new batch's end
// that an earlier batch wrote are cleared; everything else is overwritten anyway, and the result
// is the buffer that clearing it whole and framing each image separately would give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vqu/driver/card.hpp"
#include "vqu/package/application.hpp"

namespace vqu::driver::transport {

inline std::size_t frame_count(std::size_t image_bytes) { return (image_bytes + kFramePayload - 1) / kFramePayload; }

// Image bytes placed at an offset of the image; every byte no run covers is zero.
struct ImageRun {
    std::size_t offset = 0;
    std::span<const std::uint8_t> bytes;
};

// Writes all `frames` frames of the image that `runs` (in offset order, inside frames × 992
// bytes) describe to `out`, which is 16-byte aligned.
void write_frames(std::uint8_t* out, std::uint32_t physical_tile, std::size_t frames, std::span<const ImageRun> runs);

// Fills the transport buffer batch after batch. It assumes nothing else writes the buffer
// between two batches and that it is zero when the writer is made.
class BatchWriter {
public:
    explicit BatchWriter(std::span<std::uint8_t> buffer) : buffer_(buffer) {}

    // Lays out the batch of `tiles` (the 64 entries of `app.tiles` of this batch): descriptors,
    // then each tile's frames from offset 0x1000. Returns the end of the last frame. Throws
    // DriverError (Invalid for a tile that does not begin at the secondary-loader address or a
    // batch past the buffer's end, Package for an image that cannot be built).
    std::size_t write(const package::Application& app, std::span<const package::TileImage> tiles);

private:
    std::span<std::uint8_t> buffer_;
    std::size_t written_end_ = 0;  // past this the buffer is still zero
    std::vector<ImageRun> runs_;   // reused from tile to tile
};

}  // namespace vqu::driver::transport
