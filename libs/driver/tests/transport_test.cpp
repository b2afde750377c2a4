// Tile frames and the transport buffer's batches, against a plain rendering of the layout: each
// image built whole, extended, framed on its own and copied into a buffer cleared for each batch.
#include "transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "vqu/driver/loader.hpp"
#include "vqu/support/endian.hpp"

namespace vqu::driver {
namespace {

using package::Application;
using package::Segment;
using package::TileImage;

// The frames of `image` written out field by field, independently of write_frames.
Bytes plain_frames(std::uint32_t physical_tile, const Bytes& image) {
    // Each 1024-byte frame carries 16 header bytes, 992 image bytes and a 16-byte trailer, so the
    // count rounds up: 992 bytes take one frame, 993 take two, and an empty image takes none.
    const std::size_t frames = (image.size() + 991) / 992;
    Bytes out(frames * 1024, 0);
    for (std::size_t i = 0; i < frames; ++i) {
        std::uint8_t* frame = out.data() + 1024 * i;
        // The header holds the frame's index, then the physical tile, then a word that is
        // 0x08000000 only on the last frame; the fourth word keeps the zero the buffer began with.
        store_le32(frame, static_cast<std::uint32_t>(i));
        store_le32(frame + 4, physical_tile);
        store_le32(frame + 8, i + 1 == frames ? 0x08000000 : 0);
        // Only the last frame can carry fewer than 992 bytes; the rest of its payload stays zero,
        // ahead of the 0xFF trailer at offset 1008.
        const std::size_t n = std::min<std::size_t>(992, image.size() - 992 * i);
        std::memcpy(frame + 16, image.data() + 992 * i, n);
        std::memset(frame + 1008, 0xFF, 16);
    }
    return out;
}

// One batch as laid out step by step: a cleared buffer, descriptors, frames from 0x1000.
Bytes plain_batch(const Application& app, std::span<const TileImage> tiles) {
    // Starts from an all-zero buffer every time, which is the state BatchWriter's output is
    // compared against even when the writer reuses its buffer.
    Bytes buffer(transport::kBufferBytes, 0);
    // Descriptors take 8 bytes per slot from offset 0, so 64 slots use 512 bytes; frames are
    // packed from 0x1000 with no gap between tiles.
    std::size_t cursor = 0x1000;
    for (std::size_t slot = 0; slot < tiles.size(); ++slot) {
        Bytes image = app.tile_image(tiles[slot].physical_tile);
        // Images shorter than 0x4134 bytes are zero-extended to that length, which frames as 17
        // frames: 16 frames hold 15872 bytes and 17 hold 16864.
        if (image.size() < 0x4134) image.resize(0x4134, 0);
        const Bytes framed = plain_frames(tiles[slot].physical_tile, image);
        // Each descriptor is the offset of the tile's first frame in the buffer, followed by its
        // frame count.
        store_le32(buffer.data() + 8 * slot, static_cast<std::uint32_t>(cursor));
        store_le32(buffer.data() + 8 * slot + 4, static_cast<std::uint32_t>(framed.size() / 1024));
        std::memcpy(buffer.data() + cursor, framed.data(), framed.size());
        cursor += framed.size();
    }
    return buffer;
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    // The i >> 8 term shifts each 256-byte block, so the 7-step cycle does not repeat from block
    // to block and a misplaced copy shows up.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

// 64 tiles whose images differ: several segments given out of address order, gaps, zero-filled
// tails, a zero-size segment, images shorter and longer than the smallest sent, tile numbers
// not in list order. `scale` grows the images.
Application varied_batch(std::uint32_t first_number, std::uint32_t scale) {
    Application app;
    for (std::uint32_t t = 0; t < 64; ++t) {
        // Every tile's image starts at 0x4C014, the address a tile must begin at for BatchWriter
        // to accept it.
        const std::uint32_t base = 0x4C014;
        // The first segment's length grows with t and scale: with scale 40, tile 63 has 100 +
        // 37*63*40 = 93340 bytes.
        const std::uint32_t head = 100 + 37 * t * scale;
        const std::size_t a = app.add_blob(pattern(head, static_cast<std::uint8_t>(t)));
        const std::size_t b = app.add_blob(pattern(993 + 11 * t, static_cast<std::uint8_t>(t + 101)));
        TileImage tile;
        // 37 is odd and therefore coprime with 64, so (t * 37) % 64 is a permutation of 0..63: the
        // tile numbers are distinct but out of list order.
        tile.physical_tile = first_number + (t * 37) % 64;
        // The second segment begins 50 bytes past the first one's end, plus 0 to 4 frames' worth
        // of 992 bytes, which leaves zero-filled gaps of varying length.
        const std::uint32_t second = base + head + 50 + 992 * (t % 5);
        // Its size is 300 bytes more than the 993 + 11*t bytes taken from blob b, which gives it a
        // zero-filled tail.
        tile.segments.push_back(Segment{second, 993 + 11 * t + 300, b, 0, 993 + 11 * t, 0});
        // A zero-size segment placed 707 bytes beyond the second segment's end (2000 against 993 +
        // 300).
        tile.segments.push_back(Segment{second + 2000 + 11 * t, 0, a, 0, 0, 0});
        // The lowest segment comes last in the list, so the segments are given out of address
        // order.
        tile.segments.push_back(Segment{base, head, a, 0, head, 0});
        app.tiles.push_back(tile);
    }
    return app;
}

// Exactly 992 bytes fill one frame, which is therefore also the last frame and carries the
// 0x08000000 flag.
TEST(FrameTile, OneFullFrame) {
    const Bytes image = pattern(992, 1);
    const Bytes framed = frame_tile(9, image);
    ASSERT_EQ(framed.size(), 1024u);
    EXPECT_EQ(load_le32(framed.data()), 0u);
    EXPECT_EQ(load_le32(framed.data() + 4), 9u);
    EXPECT_EQ(load_le32(framed.data() + 8), 0x08000000u);
    EXPECT_EQ(load_le32(framed.data() + 12), 0u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), framed.begin() + 16));
    EXPECT_TRUE(std::all_of(framed.begin() + 1008, framed.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

// 993 bytes spill one byte into a second frame. The first frame's flag word is 0, and the second
// frame holds that byte, then 991 zeros, then the 0xFF trailer.
TEST(FrameTile, OneByteMoreTakesASecondFrame) {
    const Bytes image = pattern(993, 2);
    const Bytes framed = frame_tile(0x12345678, image);
    ASSERT_EQ(framed.size(), 2048u);
    EXPECT_EQ(load_le32(framed.data() + 8), 0u);
    EXPECT_EQ(load_le32(framed.data() + 1024), 1u);
    EXPECT_EQ(load_le32(framed.data() + 1024 + 4), 0x12345678u);
    EXPECT_EQ(load_le32(framed.data() + 1024 + 8), 0x08000000u);
    EXPECT_EQ(framed[1024 + 16], image[992]);
    EXPECT_TRUE(std::all_of(framed.begin() + 1024 + 17, framed.begin() + 2048 - 16, [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(framed.begin() + 1008, framed.begin() + 1024, [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(framed.end() - 16, framed.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

TEST(FrameTile, MatchesThePlainFramingForManyLengths) {
    // The lengths sit on either side of the frame boundaries at 992 and 1984, and of 0x4134.
    // frame_tile does not pad, so a 1-byte image gives a single frame.
    for (std::size_t size : {1u, 2u, 991u, 992u, 993u, 1984u, 1985u, 0x4134u, 0x4135u, 100000u}) {
        const Bytes image = pattern(size, static_cast<std::uint8_t>(size));
        EXPECT_EQ(frame_tile(3, image), plain_frames(3, image)) << size;
    }
}

// plain_frames would give zero frames for an empty image; frame_tile refuses it instead with an
// Invalid error.
TEST(FrameTile, EmptyImageIsRefused) {
    try {
        frame_tile(0, {});
        FAIL();
    } catch (const DriverError& e) {
        EXPECT_EQ(e.kind(), DriverError::Kind::Invalid);
        EXPECT_STREQ(e.what(), "invalid device data: cannot frame empty tile image");
    }
}

// Each 64-byte image is padded to 0x4134 bytes, which is 17 frames. Slots follow list order even
// though the physical tiles run from 63 down to 0.
TEST(BatchWriter, SmallImagesBecomeSeventeenFramesEach) {
    Application app;
    const std::size_t blob = app.add_blob(pattern(64, 5));
    for (std::uint32_t t = 0; t < 64; ++t) {
        TileImage tile;
        tile.physical_tile = 63 - t;
        tile.segments.push_back(Segment{0x4C014, 64, blob, 0, 64, 5});
        app.tiles.push_back(tile);
    }
    std::vector<std::uint8_t> buffer(transport::kBufferBytes);
    transport::BatchWriter writer(buffer);
    const std::size_t end = writer.write(app, app.tiles);
    // The returned value is the end of the frame data: 0x1000 + 64 * 17 * 1024 = 0x111000.
    EXPECT_EQ(end, 0x1000u + 64 * 17 * 1024);
    for (std::size_t s = 0; s < 64; ++s) {
        EXPECT_EQ(load_le32(buffer.data() + 8 * s), 0x1000 + s * 17 * 1024);
        EXPECT_EQ(load_le32(buffer.data() + 8 * s + 4), 17u);
    }
    // In a freshly zeroed buffer, nothing past the end of the frame data is written.
    EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(end), buffer.end(),
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(buffer, plain_batch(app, app.tiles));
}

TEST(BatchWriter, SuccessiveBatchesEqualTheBufferClearedEachTime) {
    // A large batch, then a smaller one over its remains, then one larger again.
    const Application first = varied_batch(0, 40);
    const Application second = varied_batch(64, 1);
    const Application third = varied_batch(128, 60);
    std::vector<std::uint8_t> buffer(transport::kBufferBytes);
    transport::BatchWriter writer(buffer);
    // Each batch is compared with a freshly cleared buffer, so no byte left over from the larger
    // batch before it may survive the smaller one.
    for (const Application* app : {&first, &second, &third}) {
        app->validate();
        writer.write(*app, app->tiles);
        EXPECT_EQ(buffer, plain_batch(*app, app->tiles));
    }
}

// The first tile's segments start at 0x4C000 (zero size) and 0x4C100, never at 0x4C014, and the
// second tile has no segments. Both are refused with the address in lowercase hex, each by a fresh
// writer.
TEST(BatchWriter, TileMustBeginAtTheSecondaryLoaderAddress) {
    Application app;
    const std::size_t blob = app.add_blob(pattern(64, 5));
    TileImage tile;
    tile.physical_tile = 12;
    tile.segments.push_back(Segment{0x4C100, 64, blob, 0, 64, 0});
    tile.segments.push_back(Segment{0x4C000, 0, blob, 0, 0, 0});
    app.tiles.push_back(tile);
    TileImage empty;
    empty.physical_tile = 13;
    app.tiles.push_back(empty);
    std::vector<std::uint8_t> buffer(transport::kBufferBytes);
    for (std::size_t i = 0; i < 2; ++i) {
        transport::BatchWriter writer(buffer);
        try {
            // Each pass writes a one-tile batch holding only tile i.
            writer.write(app, std::span(app.tiles).subspan(i, 1));
            FAIL();
        } catch (const DriverError& e) {
            EXPECT_EQ(e.kind(), DriverError::Kind::Invalid);
            EXPECT_EQ(std::string(e.what()), "invalid device data: tile " + std::to_string(12 + i) +
                                                 " does not begin at secondary-loader address 0x4c014");
        }
    }
}

// A segment that reads past its blob fails while the image is built, and the failure surfaces as a
// Package error whose text wraps the package's own message.
TEST(BatchWriter, ImageThatCannotBeBuiltIsAPackageError) {
    Application app;
    const std::size_t blob = app.add_blob(pattern(64, 5));
    TileImage tile;
    tile.physical_tile = 4;
    tile.segments.push_back(Segment{0x4C014, 64, blob, 1, 64, 0});  // one byte past the blob
    app.tiles.push_back(tile);
    std::vector<std::uint8_t> buffer(transport::kBufferBytes);
    transport::BatchWriter writer(buffer);
    try {
        writer.write(app, app.tiles);
        FAIL();
    } catch (const DriverError& e) {
        EXPECT_EQ(e.kind(), DriverError::Kind::Package);
        EXPECT_STREQ(e.what(), "package error: invalid package: invalid segment on tile 4");
    }
}

TEST(BatchWriter, ImagesToTheEndOfTileMemoryOverflowAtSlot63) {
    // 0xE8000 - 0x4C014 bytes are 645 frames; 63 of them fit, the 64th does not.
    Application app;
    // This is 638956 bytes: 644 frames hold 638848 of them, so the last 108 bytes need a 645th
    // frame.
    const std::uint32_t size = 0xE8000 - 0x4C014;
    const std::size_t blob = app.add_blob(pattern(16, 1));
    for (std::uint32_t t = 0; t < 64; ++t) {
        TileImage tile;
        tile.physical_tile = t;
        // Only 16 bytes come from the blob; the rest of the segment is zero fill reaching to the
        // end of tile memory.
        tile.segments.push_back(Segment{0x4C014, size, blob, 0, 16, 0});
        app.tiles.push_back(tile);
    }
    app.validate();
    std::vector<std::uint8_t> buffer(transport::kBufferBytes);
    transport::BatchWriter writer(buffer);
    try {
        writer.write(app, app.tiles);
        FAIL();
    } catch (const DriverError& e) {
        EXPECT_STREQ(e.what(), "invalid device data: tile batch exceeds transport");
    }
    // Slot 62's descriptor was written before the overflow, while slot 63's keeps the zero the
    // vector was built with, so the size check comes before that descriptor is stored.
    EXPECT_EQ(load_le32(buffer.data() + 8 * 62), 0x1000 + 62 * 645 * 1024);
    EXPECT_EQ(load_le32(buffer.data() + 8 * 63), 0u);
}

TEST(BatchWriter, LargestImagesThatFitFillTheBatch) {
    Application app;
    // 644 * 992 bytes fill exactly 644 frames with no partial frame. Sixty-four such tiles, 0x1000
    // + 64 * 644 * 1024 bytes, fit the buffer, unlike the 645-frame tiles that overflow above.
    const std::uint32_t size = 644 * 992;
    const std::size_t blob = app.add_blob(pattern(size, 3));
    for (std::uint32_t t = 0; t < 64; ++t) {
        TileImage tile;
        tile.physical_tile = 1000 + t;
        tile.segments.push_back(Segment{0x4C014, size, blob, 0, size, 0});
        app.tiles.push_back(tile);
    }
    std::vector<std::uint8_t> buffer(transport::kBufferBytes);
    transport::BatchWriter writer(buffer);
    EXPECT_EQ(writer.write(app, app.tiles), 0x1000u + 64 * 644 * 1024);
    EXPECT_EQ(buffer, plain_batch(app, app.tiles));
}

}  // namespace
}  // namespace vqu::driver
