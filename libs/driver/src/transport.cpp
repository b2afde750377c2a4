#include "transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include <emmintrin.h>

#include "vqu/driver/error.hpp"
#include "vqu/driver/loader.hpp"
#include "vqu/support/endian.hpp"
#include "vqu/support/memory_map.hpp"

namespace vqu::driver {

namespace transport {

namespace {

// Writes the image bytes of [start, end) that `runs` hold, and zero bytes elsewhere, to `out`;
// `next` is the first run that may still hold bytes at or past `start`, and is moved on.
void compose(std::uint8_t* out, std::size_t start, std::size_t end, std::span<const ImageRun> runs, std::size_t& next) {
    std::size_t at = start;
    while (at < end) {
        while (next < runs.size() && runs[next].offset + runs[next].bytes.size() <= at) ++next;
        if (next == runs.size() || runs[next].offset >= end) {
            std::memset(out + (at - start), 0, end - at);
            return;
        }
        const ImageRun& run = runs[next];
        if (run.offset > at) {
            std::memset(out + (at - start), 0, run.offset - at);
            at = run.offset;
        }
        const std::size_t n = std::min(end, run.offset + run.bytes.size()) - at;
        std::memcpy(out + (at - start), run.bytes.data() + (at - run.offset), n);
        at += n;
    }
}

}  // namespace

// Frames go out with streaming stores, 16 bytes at a time: the card reads them and the host never
// does, and ordinary stores would first pull every line of the transport buffer into the cache,
// doubling the memory traffic of a load. A frame whose payload lies inside one run is streamed
// straight from the package's bytes; one that mixes runs and zero bytes is composed on the stack
// first.
void write_frames(std::uint8_t* out, std::uint32_t physical_tile, std::size_t frames, std::span<const ImageRun> runs) {
    static_assert(kFrameHeader == 16 && kFrameTrailer == 16 && kFramePayload % 16 == 0);
    alignas(16) std::uint8_t scratch[kFramePayload];
    std::size_t next = 0;  // the first run that may still hold bytes at or past the current frame
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t start = i * kFramePayload;
        const std::size_t end = start + kFramePayload;
        while (next < runs.size() && runs[next].offset + runs[next].bytes.size() <= start) ++next;
        const std::uint8_t* payload = scratch;
        if (next < runs.size() && runs[next].offset <= start && runs[next].offset + runs[next].bytes.size() >= end)
            payload = runs[next].bytes.data() + (start - runs[next].offset);
        else
            compose(scratch, start, end, runs, next);

        auto* frame = reinterpret_cast<__m128i*>(out + i * kFrameBytes);
        // Lane 0 is the lowest address: frame index, tile, flags, zero, each little-endian.
        _mm_stream_si128(frame, _mm_set_epi32(0, static_cast<int>(i + 1 == frames ? kLastFrameFlag : 0),
                                              static_cast<int>(physical_tile), static_cast<int>(i)));
        for (std::size_t k = 0; k < kFramePayload / 16; ++k)
            _mm_stream_si128(frame + 1 + k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(payload + 16 * k)));
        _mm_stream_si128(frame + kFrameBytes / 16 - 1, _mm_set1_epi8(static_cast<char>(0xFF)));
    }
    // Streaming stores are weakly ordered; from here on they are ordered like any other store.
    _mm_sfence();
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
