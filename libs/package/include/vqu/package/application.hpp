// The package model: one linked multi-tile application as plain records. Records refer to each
// other by number only (a segment names its blob by index, bindings and host slices name tiles and
// pages), so an application can be copied, compared and written without fix-ups. Fields are in
// declaration order, which is also the order in which the build digest takes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vqu/package/blob_bytes.hpp"
#include "vqu/package/digest.hpp"
#include "vqu/package/error.hpp"
#include "vqu/support/file.hpp"
#include "vqu/support/version.hpp"

namespace vqu::package {

constexpr std::string_view kLogTarget = "vqu_package";

// Package constants: written into every file header, required by the reader and fed first to the
// build digest, together with the target and tile memory window of vqu/support/memory_map.hpp.
// They are not model fields.
constexpr std::uint32_t kSchemaVersion = 1;

struct Blob {
    Digest digest{};  // SHA-256 of `bytes`
    BlobBytes bytes;  // uncompressed content

    bool operator==(const Blob&) const = default;
};

// Its content is the `file_size` bytes of `blobs[blob].bytes` from `blob_offset`, then zero bytes
// up to `memory_size`.
struct Segment {
    std::uint32_t address = 0;
    std::uint32_t memory_size = 0;
    std::size_t blob = 0;
    std::uint64_t blob_offset = 0;
    std::uint32_t file_size = 0;
    std::uint32_t flags = 0;

    bool operator==(const Segment&) const = default;
};

struct TileImage {
    std::uint32_t physical_tile = 0;
    std::uint32_t entry_point = 0;
    std::uint32_t command_address = 0;
    std::uint32_t diagnostic_address = 0;
    std::vector<Segment> segments;  // in any order

    bool operator==(const TileImage&) const = default;
};

struct RegionSlice {
    std::uint32_t tile = 0;
    std::uint32_t tile_address = 0;
    std::uint64_t file_offset = 0;
    std::uint64_t size = 0;

    bool operator==(const RegionSlice&) const = default;
};

struct Binding {
    std::string name;
    std::string dtype;
    std::vector<std::uint32_t> shape;
    std::vector<RegionSlice> slices;

    bool operator==(const Binding&) const = default;
};

struct HostPage {
    std::uint32_t index = 0;
    std::uint64_t size = 0;

    bool operator==(const HostPage&) const = default;
};

struct HostSlice {
    std::uint32_t page = 0;
    std::uint64_t page_offset = 0;
    std::uint64_t file_offset = 0;
    std::uint64_t size = 0;

    bool operator==(const HostSlice&) const = default;
};

struct HostCall {
    std::string name;
    std::uint32_t command = 0;
    std::uint32_t phases = 0;
    std::vector<HostSlice> inputs;
    std::vector<HostSlice> outputs;

    bool operator==(const HostCall&) const = default;
};

struct HostExchange {
    std::uint32_t startup_mark = 0;
    std::uint32_t command_page = 0;
    std::uint64_t command_offset = 0;
    std::vector<HostPage> pages;
    std::vector<std::uint32_t> attach_order;
    std::vector<HostCall> calls;

    bool operator==(const HostExchange&) const = default;
};

struct EntryPoint {
    std::string name;
    std::uint32_t command = 0;

    bool operator==(const EntryPoint&) const = default;
};

// Where a tile's memory image lies: its lowest segment address and its length in bytes.
struct ImageExtent {
    std::uint32_t base = 0;
    std::uint32_t size = 0;
};

struct Application {
    std::string compiler_version = std::string(kVersion);
    std::vector<Blob> blobs;
    std::vector<TileImage> tiles;
    std::vector<Binding> inputs;
    std::vector<Binding> outputs;
    std::vector<Binding> weights;
    HostExchange host_exchange;
    std::vector<EntryPoint> entry_points;

    bool operator==(const Application&) const = default;

    // Checks every rule and throws PackageError::Invalid with the first one violated.
    void validate() const;

    // Stores `bytes` once per distinct content and returns the index segments use for it: an
    // existing blob with the same digest is reused and `bytes` dropped.
    std::size_t add_blob(Bytes bytes);

    // The memory image of the first tile numbered `physical_tile`, starting at its lowest segment
    // address, with file bytes copied in and everything else zero. Throws PackageError::Invalid
    // for an unknown tile, a tile without segments, and any segment that validation would reject
    // (so it never reads outside a blob or writes outside the image, validated or not).
    Bytes tile_image(std::uint32_t physical_tile) const;

    // What tile_image is built from, for readers that place a tile's bytes elsewhere (the loader
    // frames them straight into its transport buffer): the extent of `tile`'s image, after the
    // same checks of its segments (PackageError::Invalid), and the file bytes of one of its
    // segments, which belong at `segment.address - base` in the image. Every other byte is zero.
    ImageExtent image_extent(const TileImage& tile) const;
    std::span<const std::uint8_t> file_bytes(const Segment& segment) const;

    // SHA-256 over the package constants and every field of the model (blob digests, not blob
    // bytes), so it does not depend on how the file stores the blobs.
    Digest build_digest() const;

    // Validates, then serialises the whole package as one Cap'n Proto message in the standard
    // stream framing. A package that its own reader could not take back (over the format's or the
    // reader's limits) is refused. Throws PackageError.
    Bytes serialize() const;

    // The same, written to `output`, which it owns from the call on and closes on every path.
    // Nothing is written before the message is complete. Throws PackageError; a failed write is
    // PackageError::Capnp, and a failed close PackageError::Io, since it can lose written data.
    void write(FileDescriptor output) const;

    // Reads the one package message at the start of `bytes` (bytes after it are ignored): checks
    // the framing and the header, every blob's digest, the rules of validate() and the build
    // digest. Throws PackageError.
    static Application parse(std::span<const std::uint8_t> bytes);

    // The same, from `input`, which it owns from the call on and closes on every path, reading
    // exactly the message's bytes. A failed read is PackageError::Capnp.
    static Application read(FileDescriptor input);
};

// Whether `tile_count` tiles of `segments_per_tile` segments each, counted alone, fit in one
// package message. When they do not, serialize() and write() refuse every application
// holding them with message_too_large(), so a caller can refuse such a count before building the
// tiles.
bool tiles_fit_message(std::uint64_t tile_count, std::uint64_t segments_per_tile);

// The error those give for an application whose message would exceed the reader's limit.
PackageError message_too_large();

}  // namespace vqu::package
