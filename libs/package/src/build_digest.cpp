// The build digest: one SHA-256 over a fixed, length-prefixed walk of the package constants and
// every model field in declaration order. Fed item by item, never gathered into one buffer, so
// its cost does not grow with anything but the number of records.
#include "vqu/package/application.hpp"
#include "vqu/support/endian.hpp"
#include "vqu/support/memory_map.hpp"
#include "vqu/support/sha256.hpp"
#include "vqu/support/text.hpp"

namespace vqu::package {

namespace {

// How the build digest feeds counts and texts: a count as 8 little-endian bytes; a text as its
// byte length (through hash_len) and its bytes without a terminator.
void hash_len(Sha256& state, std::size_t count) {
    // Always 8 bytes whatever the width of size_t, so a given model's digest does not depend on
    // the platform.
    std::uint8_t bytes[8];
    store_le64(bytes, count);
    state.update(bytes);
}

void hash_string(Sha256& state, std::string_view text) {
    hash_len(state, text.size());
    state.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Each field enters at a fixed width of 4 or 8 bytes; changing the width used for a field changes
// every digest.
void hash_u32(Sha256& state, std::uint32_t value) {
    std::uint8_t bytes[4];
    store_le32(bytes, value);
    state.update(bytes);
}

void hash_u64(Sha256& state, std::uint64_t value) {
    std::uint8_t bytes[8];
    store_le64(bytes, value);
    state.update(bytes);
}

// Each list is prefixed by its count and each text by its length, so items cannot slide across a
// boundary unnoticed: moving a slice to the next binding, or a character from name to dtype,
// changes the bytes fed.
void hash_bindings(Sha256& state, const std::vector<Binding>& bindings) {
    hash_len(state, bindings.size());
    for (const Binding& binding : bindings) {
        hash_string(state, binding.name);
        hash_string(state, binding.dtype);
        hash_len(state, binding.shape.size());
        for (std::uint32_t extent : binding.shape) hash_u32(state, extent);
        hash_len(state, binding.slices.size());
        for (const RegionSlice& slice : binding.slices) {
            hash_u32(state, slice.tile);
            hash_u32(state, slice.tile_address);
            hash_u64(state, slice.file_offset);
            hash_u64(state, slice.size);
        }
    }
}

void hash_host_slices(Sha256& state, const std::vector<HostSlice>& slices) {
    hash_len(state, slices.size());
    for (const HostSlice& slice : slices) {
        hash_u32(state, slice.page);
        hash_u64(state, slice.page_offset);
        hash_u64(state, slice.file_offset);
        hash_u64(state, slice.size);
    }
}

}  // namespace

// Package constants come first, so a change of schema version, target or tile memory window
// changes every digest. Blobs enter only through their stored digests, so hashing cost does not
// grow with blob size.
Digest Application::build_digest() const {
    Sha256 state;
    hash_u32(state, kSchemaVersion);
    hash_string(state, memory_map::kTarget);
    hash_u32(state, memory_map::kTileMemoryBase);
    hash_u32(state, memory_map::kTileMemorySize);
    hash_string(state, compiler_version);

    hash_len(state, blobs.size());
    // Digests have a fixed length, so they need no length prefix.
    for (const Blob& blob : blobs) state.update(blob.digest);

    hash_len(state, tiles.size());
    for (const TileImage& tile : tiles) {
        hash_u32(state, tile.physical_tile);
        hash_u32(state, tile.entry_point);
        hash_u32(state, tile.command_address);
        hash_u32(state, tile.diagnostic_address);
        hash_len(state, tile.segments.size());
        for (const Segment& segment : tile.segments) {
            hash_u32(state, segment.address);
            hash_u32(state, segment.memory_size);
            // The blob index and offset are fed as 8 bytes each.
            hash_u64(state, segment.blob);
            hash_u64(state, segment.blob_offset);
            hash_u32(state, segment.file_size);
            hash_u32(state, segment.flags);
        }
    }

    // Inputs, outputs and weights are fed in this fixed order, so a binding moved from one list to
    // another changes the digest.
    hash_bindings(state, inputs);
    hash_bindings(state, outputs);
    hash_bindings(state, weights);

    hash_u32(state, host_exchange.startup_mark);
    hash_u32(state, host_exchange.command_page);
    hash_u64(state, host_exchange.command_offset);
    hash_len(state, host_exchange.pages.size());
    for (const HostPage& page : host_exchange.pages) {
        hash_u32(state, page.index);
        hash_u64(state, page.size);
    }
    hash_len(state, host_exchange.attach_order.size());
    for (std::uint32_t index : host_exchange.attach_order) hash_u32(state, index);
    hash_len(state, host_exchange.calls.size());
    for (const HostCall& call : host_exchange.calls) {
        hash_string(state, call.name);
        hash_u32(state, call.command);
        hash_u32(state, call.phases);
        hash_host_slices(state, call.inputs);
        hash_host_slices(state, call.outputs);
    }

    hash_len(state, entry_points.size());
    for (const EntryPoint& entry : entry_points) {
        hash_string(state, entry.name);
        hash_u32(state, entry.command);
    }
    return state.finish();
}

// Delegates to to_hex for the format that digest.hpp states.
std::string hex_digest(const Digest& digest) { return to_hex(digest); }

}  // namespace vqu::package
