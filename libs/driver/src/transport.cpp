#include "transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "vqu/driver/error.hpp"
#include "vqu/driver/loader.hpp"
#include "vqu/support/endian.hpp"
#include "vqu/support/memory_map.hpp"

namespace vqu::driver {

namespace transport {

void write_frames(std::uint8_t* out, std::uint32_t physical_tile, std::size_t frames, std::span<const ImageRun> runs) {
    std::size_t next = 0;  // the first run that still has bytes at or past the current position
    for (std::size_t i = 0; i < frames; ++i) {
        std::uint8_t* frame = out + i * kFrameBytes;
        store_le32(frame, static_cast<std::uint32_t>(i));
        store_le32(frame + 4, physical_tile);
        store_le32(frame + 8, i + 1 == frames ? kLastFrameFlag : 0);
        store_le32(frame + 12, 0);
        std::uint8_t* payload = frame + kFrameHeader;
        const std::size_t start = i * kFramePayload;
        const std::size_t end = start + kFramePayload;
        std::size_t at = start;
        while (at < end) {
            while (next < runs.size() && runs[next].offset + runs[next].bytes.size() <= at) ++next;
            if (next == runs.size() || runs[next].offset >= end) {
                std::memset(payload + (at - start), 0, end - at);
                break;
            }
            const ImageRun& run = runs[next];
            if (run.offset > at) {
                std::memset(payload + (at - start), 0, run.offset - at);
                at = run.offset;
            }
            const std::size_t n = std::min(end, run.offset + run.bytes.size()) - at;
            std::memcpy(payload + (at - start), run.bytes.data() + (at - run.offset), n);
            at += n;
        }
        std::memset(frame + kFrameBytes - kFrameTrailer, 0xFF, kFrameTrailer);
    }
}

std::size_t BatchWriter::write(const package::Application& app, std::span<const package::TileImage> tiles) {
    const std::size_t previous_end = written_end_;
    std::size_t cursor = kDescriptorArea;
    for (std::size_t slot = 0; slot < tiles.size(); ++slot) {
        const package::TileImage& tile = tiles[slot];
        std::uint32_t lowest = UINT32_MAX;
        for (const package::Segment& segment : tile.segments) lowest = std::min(lowest, segment.address);
        if (tile.segments.empty() || lowest != memory_map::kApplicationBase)
            throw DriverError::invalid(fmt::format("tile {} does not begin at secondary-loader address 0x{:x}",
                                                   tile.physical_tile, memory_map::kApplicationBase));
        package::ImageExtent extent;
        try {
            extent = app.image_extent(tile);
        } catch (const package::PackageError& error) {
            throw DriverError(error);
        }
        const std::size_t frames = frame_count(std::max<std::size_t>(extent.size, kMinImageBytes));
        const std::size_t framed = frames * kFrameBytes;
        if (framed > buffer_.size() - cursor) throw DriverError::invalid("tile batch exceeds transport");

        runs_.clear();
        for (const package::Segment& segment : tile.segments) {
            const std::span<const std::uint8_t> bytes = app.file_bytes(segment);
            if (!bytes.empty()) runs_.push_back({segment.address - extent.base, bytes});
        }
        std::sort(runs_.begin(), runs_.end(), [](const ImageRun& a, const ImageRun& b) { return a.offset < b.offset; });

        std::uint8_t* descriptor = buffer_.data() + kDescriptorBytes * slot;
        store_le32(descriptor, static_cast<std::uint32_t>(cursor));
        store_le32(descriptor + 4, static_cast<std::uint32_t>(frames));
        write_frames(buffer_.data() + cursor, tile.physical_tile, frames, runs_);
        cursor += framed;
        written_end_ = std::max(written_end_, cursor);
    }
    std::memset(buffer_.data() + kDescriptorBytes * tiles.size(), 0, kDescriptorBytes * (kBatchTiles - tiles.size()));
    if (previous_end > cursor) std::memset(buffer_.data() + cursor, 0, previous_end - cursor);
    return cursor;
}

}  // namespace transport

Bytes frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
    if (image.empty()) throw DriverError::invalid("cannot frame empty tile image");
    const std::size_t frames = transport::frame_count(image.size());
    Bytes framed(frames * transport::kFrameBytes);
    const transport::ImageRun run{0, image};
    transport::write_frames(framed.data(), physical_tile, frames, {&run, 1});
    return framed;
}

}  // namespace vqu::driver
