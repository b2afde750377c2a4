/*
 * Checks the blob store, tile-image reconstruction, build digest and hex digest of Application
 * against values worked out here by hand or with OpenSSL. add_blob keeps one blob per distinct
 * SHA-256 digest and returns its index. Segments name a blob and a range of its bytes;
 * image_extent, file_bytes and tile_image place those bytes into a zero-filled image. That image
 * starts at the lowest segment address and ends at the highest segment end. build_digest hashes a
 * fixed little-endian sequence of every field, which the tests rebuild byte by byte.
 */
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "package_testing.hpp"
#include "vqu/package/application.hpp"
#include "vqu/package/error.hpp"
#include "vqu/testing/log_capture.hpp"

namespace vqu::package {
namespace {

using vqu::testing::LogCapture;
using testing::pattern_bytes;
using testing::random_bytes;
using testing::sample_application;

// A reference digest computed directly with OpenSSL, so expected values do not come from the code
// under test.
Digest openssl_sha256(std::span<const std::uint8_t> bytes) {
    Digest d;
    SHA256(bytes.data(), bytes.size(), d.data());
    return d;
}

// Takes two hex digits per byte. An odd final digit is ignored, because the loop needs a full
// pair.
Bytes from_hex(std::string_view hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// Indices follow first appearance: {1,2,3} gets 0, {4} gets 1 and {} gets 2. Repeats return the
// earlier index without growing the list, so {5} gets 3 and four blobs remain. Empty content is
// stored like any other, with the digest of zero bytes.
TEST(AddBlob, StoresEachContentOnce) {
    Application app;
    EXPECT_EQ(app.add_blob({1, 2, 3}), 0u);
    EXPECT_EQ(app.add_blob({4}), 1u);
    EXPECT_EQ(app.add_blob({}), 2u);
    EXPECT_EQ(app.add_blob({1, 2, 3}), 0u);
    EXPECT_EQ(app.add_blob({}), 2u);
    EXPECT_EQ(app.add_blob({5}), 3u);
    ASSERT_EQ(app.blobs.size(), 4u);
    EXPECT_EQ(app.blobs[0].bytes, (Bytes{1, 2, 3}));
    EXPECT_EQ(app.blobs[0].digest, openssl_sha256(app.blobs[0].bytes));
    EXPECT_EQ(app.blobs[2].digest, openssl_sha256({}));
}

TEST(AddBlob, ComparesDigestsOnly) {
    Application app;
    app.add_blob({1});
    // Only the bytes change, so a lookup by digest still finds index 0 for {1}. The stored bytes
    // are then not replaced.
    app.blobs[0].bytes = {9, 9};  // the stored digest still says {1}
    EXPECT_EQ(app.add_blob({1}), 0u);
    EXPECT_EQ(app.blobs[0].bytes, (Bytes{9, 9}));
}

TEST(TileImage, SegmentBytesThenZeros) {
    Application app;
    const Bytes blob = random_bytes(0x200, 1);
    app.add_blob(blob);
    // Segment fields run address, memory size, blob, blob offset, file size, flags. Here 0x80 file
    // bytes from blob offset 0x10 fill a 0x100-byte memory range. The trace shows the base in
    // lowercase hex and the size in decimal (0x100 = 256).
    app.tiles.push_back({4, 0, 0, 0, {{0x4C014, 0x100, 0, 0x10, 0x80, 0}}});
    LogCapture log;
    const Bytes image = app.tile_image(4);
    ASSERT_EQ(image.size(), 0x100u);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 0x80, blob.begin() + 0x10));
    // Memory past the file size reads as zeros.
    EXPECT_TRUE(std::all_of(image.begin() + 0x80, image.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "TRACE reconstructing tile image physical_tile=4 load_base=0x4c014 image_bytes=256"}));
}

TEST(TileImage, LayoutFromAllSegments) {
    Application app;
    app.add_blob(pattern_bytes(0x40));
    app.add_blob(Bytes(0x10, 0xEE));
    // List order is not address order; the empty segment at 0x4C000 + 0x100 sets the length.
    app.tiles.push_back({1, 0, 0, 0,
                         {{0x4C040, 0x20, 1, 0, 0x10, 0}, {0x4C100, 0, 0, 0, 0, 0}, {0x4C000, 0x30, 0, 0x8, 0x30, 0}}});
    // The base is the lowest address, 0x4C000, and the end is the highest, 0x4C100, so the size is
    // 0x100. Bytes 0x30..0x40 and 0x50..0x100 lie in no file range and stay zero.
    const Bytes image = app.tile_image(1);
    ASSERT_EQ(image.size(), 0x100u);
    Bytes expected(0x100, 0);
    std::copy_n(app.blobs[0].bytes.begin() + 0x8, 0x30, expected.begin());
    std::fill_n(expected.begin() + 0x40, 0x10, 0xEE);
    EXPECT_EQ(image, expected);
}

// What tile_image is built from, for readers that place the bytes themselves.
TEST(ImageExtent, BaseLengthAndEachSegmentsFileBytes) {
    Application app;
    app.add_blob(pattern_bytes(0x40));
    app.add_blob(Bytes(0x10, 0xEE));
    app.tiles.push_back({1, 0, 0, 0,
                         {{0x4C040, 0x20, 1, 0, 0x10, 0}, {0x4C100, 0, 0, 0, 0, 0}, {0x4C000, 0x30, 0, 0x8, 0x30, 0}}});
    // image_extent and file_bytes are the parts that tile_image combines, so the figures match the
    // test above.
    const TileImage& tile = app.tiles[0];
    const ImageExtent extent = app.image_extent(tile);
    EXPECT_EQ(extent.base, 0x4C000u);
    EXPECT_EQ(extent.size, 0x100u);
    EXPECT_TRUE(std::ranges::equal(app.file_bytes(tile.segments[0]), Bytes(0x10, 0xEE)));
    // A segment with file size 0 supplies no bytes.
    EXPECT_TRUE(app.file_bytes(tile.segments[1]).empty());
    EXPECT_TRUE(std::ranges::equal(app.file_bytes(tile.segments[2]),
                                   std::span(app.blobs[0].bytes).subspan(0x8, 0x30)));

    // A blob offset of 0x39 plus 8 file bytes reaches 0x41, one past the 0x40-byte blob 0. The
    // message names the tile by its physical number, 3.
    TileImage bad{3, 0, 0, 0, {{0x4C000, 8, 0, 0x39, 8, 0}}};
    try {
        app.image_extent(bad);
        FAIL() << "accepted";
    } catch (const PackageError& e) {
        EXPECT_EQ(e.detail(), "invalid segment on tile 3");
    }
}

TEST(TileImage, Shapes) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        std::size_t size;
    };
    // Case one: the empty segment ends at base + 0xEC, so it sets the size although the first
    // segment covers only 0x10. Case two: empty segments alone give a zero-length image, not the
    // "no segments" refusal. Case three: 0x4C000 + 0x9C000 reaches 0xE8000, the end of the tile
    // memory window fed into the build digest.
    const Case cases[] = {
        {"empty segment above sets the length", {{0x4C014, 0x10, 0, 0, 4, 0}, {0x4C014 + 0xEC, 0, 0, 0, 0, 0}}, 0xEC},
        {"only empty segments", {{0x50000, 0, 0, 0, 0, 0}, {0x50000, 0, 0, 0, 0, 0}}, 0},
        {"whole window", {{0x4C000, 0x9C000, 0, 0, 4, 0}}, 0x9C000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application app;
        app.add_blob({1, 2, 3, 4});
        app.tiles.push_back({0, 0, 0, 0, c.segments});
        EXPECT_EQ(app.tile_image(0).size(), c.size);
    }
}

TEST(TileImage, LaterSegmentWinsWhereSegmentsOverlap) {
    Application app;
    app.add_blob(Bytes(8, 1));
    app.add_blob(Bytes(8, 2));
    // Segments cover 0x4C000..0x4C008 (ones) and 0x4C004..0x4C00C (twos). Bytes 4..7 hold twos
    // because segments are applied in list order.
    app.tiles.push_back({0, 0, 0, 0, {{0x4C000, 8, 0, 0, 8, 0}, {0x4C004, 8, 1, 0, 8, 0}}});
    EXPECT_EQ(app.tile_image(0), (Bytes{1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2}));
}

TEST(TileImage, FirstTileOfThatNumber) {
    Application app;
    app.add_blob({7});
    app.tiles.push_back({5, 0, 0, 0, {{0x4C000, 1, 0, 0, 1, 0}}});
    // A second tile with the same physical number would give a two-byte image. Its result is never
    // used.
    app.tiles.push_back({5, 0, 0, 0, {{0x4C000, 2, 0, 0, 0, 0}}});
    EXPECT_EQ(app.tile_image(5), (Bytes{7}));
}

// Also for applications that never passed validation: refused, never read or written out of bounds.
TEST(TileImage, Refusals) {
    struct Case {
        const char* name;
        std::uint32_t tile;
        std::vector<Segment> segments;
        const char* message;
    };
    // Every case has one 4-byte blob on tile 2. An offset of 1 with 4 file bytes ends at 5, past
    // the blob. UINT64_MAX - 1 plus 4 would wrap if added unchecked. 0xFFFFFFF0 + 0x20 passes
    // 2^32. Address 0 lies below the window start 0x4C000, and 0xE7FFF + 2 = 0xE8001 lies past its
    // end 0xE8000.
    const Case cases[] = {
        {"unknown tile", 7, {{0x4C000, 4, 0, 0, 4, 0}}, "unknown tile 7"},
        {"no segments", 2, {}, "tile has no loadable segments"},
        {"blob index out of range", 2, {{0x4C000, 4, 1, 0, 4, 0}}, "invalid segment on tile 2"},
        {"blob index huge", 2, {{0x4C000, 4, SIZE_MAX, 0, 4, 0}}, "invalid segment on tile 2"},
        {"file bytes past the blob", 2, {{0x4C000, 8, 0, 1, 4, 0}}, "invalid segment on tile 2"},
        {"blob offset near 2^64", 2, {{0x4C000, 8, 0, UINT64_MAX - 1, 4, 0}}, "invalid segment on tile 2"},
        {"file size above memory size", 2, {{0x4C000, 2, 0, 0, 4, 0}}, "invalid segment on tile 2"},
        {"end past 32 bits", 2, {{0x4C000, 4, 0, 0, 4, 0}, {0xFFFFFFF0, 0x20, 0, 0, 0, 0}}, "segment address overflow"},
        {"far below the window", 2, {{0, 4, 0, 0, 4, 0}, {0xE0000, 4, 0, 0, 4, 0}}, "invalid segment on tile 2"},
        {"past the window", 2, {{0xE7FFF, 2, 0, 0, 0, 0}}, "invalid segment on tile 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application app;
        app.add_blob({1, 2, 3, 4});
        app.tiles.push_back({2, 0, 0, 0, c.segments});
        try {
            app.tile_image(c.tile);
            ADD_FAILURE() << "accepted";
        } catch (const PackageError& e) {
            // Every refusal is of kind Invalid, including the address overflow.
            EXPECT_EQ(e.kind(), PackageError::Kind::Invalid);
            EXPECT_EQ(e.detail(), c.message);
        }
    }
}

TEST(BuildDigest, DefaultApplicationFeedsTheFixedSequence) {
    // Every number little-endian; counts and text lengths as 8 bytes.
    const Bytes fed = from_hex(
        "01000000"                                  // schema version
        "0500000000000000" "7671753231"             // "vqu21"
        "00c00400" "00c00900"                       // tile memory base and size
        "0500000000000000" "302e312e30"             // "0.1.0"
        "0000000000000000" "0000000000000000"       // blobs, tiles
        "0000000000000000" "0000000000000000" "0000000000000000"  // inputs, outputs, weights
        "00000000" "00000000" "0000000000000000"    // startup mark, command page and offset
        "0000000000000000" "0000000000000000" "0000000000000000"  // pages, attach order, calls
        "0000000000000000");                        // entry points
    // 4+13+8+13+16+24+16+24+8 = 126. This catches a hex digit dropped from the string above.
    ASSERT_EQ(fed.size(), 126u);
    EXPECT_EQ(Application().build_digest(), openssl_sha256(fed));
}

// One record of every kind, each field a different number, so that any field fed out of place or
// at the wrong width gives another sequence.
TEST(BuildDigest, RecordsFeedTheirFieldsInOrder) {
    Application app;
    app.compiler_version = "c";
    app.add_blob({1, 2, 3});
    app.tiles.push_back({1, 2, 3, 4, {{5, 6, 7, 8, 9, 10}}});
    app.inputs.push_back({"i", "t", {11, 12}, {{13, 14, 15, 16}}});
    app.weights.push_back({"w", "u", {}, {}});
    app.host_exchange = {17, 18, 19, {{20, 21}}, {22}, {{"k", 23, 24, {{25, 26, 27, 28}}, {}}}};
    app.entry_points.push_back({"e", 29});

    // The expected sequence: u32 feeds four bytes and u64 eight, least significant first. Text is
    // its length as u64, then its bytes with no terminator.
    Bytes fed;
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) fed.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const auto u64 = [&](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) fed.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const auto text = [&](std::string_view s) {
        u64(s.size());
        fed.insert(fed.end(), s.begin(), s.end());
    };
    u32(1); text("vqu21"); u32(0x4C000); u32(0x9C000); text("c");
    // Blobs feed a count, then each 32-byte digest.
    u64(1); fed.insert(fed.end(), app.blobs[0].digest.begin(), app.blobs[0].digest.end());
    u64(1); u32(1); u32(2); u32(3); u32(4);  // tile
    // Address and memory size are 4 bytes, blob and blob offset 8, file size and flags 4.
    u64(1); u32(5); u32(6); u64(7); u64(8); u32(9); u32(10);  // its segment
    u64(1); text("i"); text("t"); u64(2); u32(11); u32(12);  // inputs
    // A slice feeds tile and tile address as 4 bytes, file offset and size as 8.
    u64(1); u32(13); u32(14); u64(15); u64(16);  // the input's slice
    u64(0);  // outputs
    u64(1); text("w"); text("u"); u64(0); u64(0);  // weights
    // Startup mark and command page are 4 bytes, command offset 8. Each page is a 4-byte index and
    // an 8-byte size. Attach-order entries are 4 bytes each.
    u32(17); u32(18); u64(19); u64(1); u32(20); u64(21); u64(1); u32(22);  // host exchange
    // A call's host slices feed page as 4 bytes, then page offset, file offset and size as 8. The
    // trailing zero is the empty outputs list.
    u64(1); text("k"); u32(23); u32(24); u64(1); u32(25); u64(26); u64(27); u64(28); u64(0);  // call
    u64(1); text("e"); u32(29);  // entry point
    EXPECT_EQ(app.build_digest(), openssl_sha256(fed));
}

TEST(BuildDigest, EveryFieldAndOrderCounts) {
    using Change = std::function<void(Application&)>;
    // The changes index into sample_application. It must therefore have at least two blobs, tiles
    // and entry points, two segments on tile 0, and a second tile to receive one. It also needs a
    // two-extent shape and two output slices, two pages, three attach-order entries, and a call
    // with an input and an output.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"compiler version", [](Application& a) { a.compiler_version += "x"; }},
        {"blob digest", [](Application& a) { a.blobs[1].digest[31] ^= 1; }},
        {"blob order", [](Application& a) { std::swap(a.blobs[0], a.blobs[1]); }},
        {"one more blob", [](Application& a) { a.add_blob({}); }},
        {"physical tile", [](Application& a) { a.tiles[1].physical_tile++; }},
        {"entry point", [](Application& a) { a.tiles[1].entry_point++; }},
        {"command address", [](Application& a) { a.tiles[1].command_address++; }},
        {"diagnostic address", [](Application& a) { a.tiles[1].diagnostic_address++; }},
        {"tile order", [](Application& a) { std::swap(a.tiles[0], a.tiles[1]); }},
        {"segment address", [](Application& a) { a.tiles[0].segments[1].address++; }},
        {"segment memory size", [](Application& a) { a.tiles[0].segments[1].memory_size++; }},
        {"segment blob", [](Application& a) { a.tiles[0].segments[1].blob++; }},
        {"segment blob offset", [](Application& a) { a.tiles[0].segments[1].blob_offset++; }},
        {"segment file size", [](Application& a) { a.tiles[0].segments[1].file_size++; }},
        {"segment flags", [](Application& a) { a.tiles[0].segments[1].flags++; }},
        {"segment order", [](Application& a) { std::swap(a.tiles[0].segments[0], a.tiles[0].segments[1]); }},
        {"segment moved between tiles",
         [](Application& a) {
             // The flat list of segments is unchanged; only which tile holds the last one differs,
             // so per-tile counts must be fed.
             a.tiles[1].segments.push_back(a.tiles[0].segments.back());
             a.tiles[0].segments.pop_back();
         }},
        {"binding name", [](Application& a) { a.inputs[0].name += "x"; }},
        {"binding dtype", [](Application& a) { a.inputs[0].dtype += "x"; }},
        {"name and dtype boundary",
         [](Application& a) {
             // name + dtype concatenates the same text before and after. Only the fed lengths tell
             // the two apart.
             a.inputs[0].name += a.inputs[0].dtype.substr(0, 1);
             a.inputs[0].dtype.erase(0, 1);
         }},
        {"shape extent", [](Application& a) { a.inputs[0].shape[1]++; }},
        {"shape order", [](Application& a) { std::swap(a.inputs[0].shape[0], a.inputs[0].shape[1]); }},
        {"slice tile", [](Application& a) { a.outputs[0].slices[0].tile++; }},
        {"slice tile address", [](Application& a) { a.outputs[0].slices[0].tile_address++; }},
        {"slice file offset", [](Application& a) { a.outputs[0].slices[0].file_offset++; }},
        {"slice size", [](Application& a) { a.outputs[0].slices[0].size++; }},
        {"slice order", [](Application& a) { std::swap(a.outputs[0].slices[0], a.outputs[0].slices[1]); }},
        {"binding moved to weights",
         [](Application& a) {
             // The record is unchanged and moves only between lists, so each list must be fed
             // separately.
             a.weights.insert(a.weights.begin(), a.outputs[0]);
             a.outputs.clear();
         }},
        {"startup mark", [](Application& a) { a.host_exchange.startup_mark++; }},
        {"command page", [](Application& a) { a.host_exchange.command_page++; }},
        {"command offset", [](Application& a) { a.host_exchange.command_offset++; }},
        {"page index", [](Application& a) { a.host_exchange.pages[0].index += 10; }},
        {"page size", [](Application& a) { a.host_exchange.pages[0].size++; }},
        {"page order", [](Application& a) { std::swap(a.host_exchange.pages[0], a.host_exchange.pages[1]); }},
        {"attach order entry", [](Application& a) { a.host_exchange.attach_order[2] = 2; }},
        {"attach order order", [](Application& a) { std::swap(a.host_exchange.attach_order[0], a.host_exchange.attach_order[1]); }},
        {"call name", [](Application& a) { a.host_exchange.calls[0].name += "x"; }},
        {"call command", [](Application& a) { a.host_exchange.calls[0].command++; }},
        {"call phases", [](Application& a) { a.host_exchange.calls[0].phases++; }},
        {"host slice page", [](Application& a) { a.host_exchange.calls[0].inputs[0].page++; }},
        {"host slice page offset", [](Application& a) { a.host_exchange.calls[0].inputs[0].page_offset++; }},
        {"host slice file offset", [](Application& a) { a.host_exchange.calls[0].outputs[0].file_offset++; }},
        {"host slice size", [](Application& a) { a.host_exchange.calls[0].outputs[0].size++; }},
        {"host slice from inputs to outputs",
         [](Application& a) {
             // The same slice moves from inputs to outputs. The two lists must not feed as one.
             auto& call = a.host_exchange.calls[0];
             call.outputs.insert(call.outputs.begin(), call.inputs[0]);
             call.inputs.clear();
         }},
        {"entry name", [](Application& a) { a.entry_points[0].name += "x"; }},
        {"entry command", [](Application& a) { a.entry_points[0].command++; }},
        {"entry order", [](Application& a) { std::swap(a.entry_points[0], a.entry_points[1]); }},
    };
    const Application base = sample_application();
    std::set<Digest> seen = {base.build_digest()};
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        Application app = base;
        change(app);
        // insert returns false on a collision with the base digest or with any earlier change's
        // digest.
        EXPECT_TRUE(seen.insert(app.build_digest()).second);
    }
}

TEST(BuildDigest, CoversBlobDigestsNotBytes) {
    Application app = sample_application();
    const Digest before = app.build_digest();
    // The bytes no longer match the stored digest. The build digest reads only the digest, so it
    // stays the same.
    app.blobs[0].bytes.push_back(0);
    EXPECT_EQ(app.build_digest(), before);
}

TEST(HexDigest, LowercasePairsInByteOrder) {
    Digest d{};
    // 0x0F must keep its leading zero, as "0f", and 0xA0 must print lowercase, as "a0".
    d[0] = 0x0F;
    d[1] = 0xA0;
    EXPECT_EQ(hex_digest(d), "0fa0" + std::string(60, '0'));
    // The byte values wrap modulo 256. Bytes 0..2 are 0xF0, 0xF2 and 0xF4, and byte 8 is 0xF0 +
    // 16, which wraps to 0x00.
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0xF0 + i % 16 + i);
    const std::string text = hex_digest(d);
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.substr(0, 6), "f0f2f4");
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace vqu::package
