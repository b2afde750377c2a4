// The rules every application meets before it is written, after it is read and before it is
// loaded. They run in a fixed order and stop at the first violation, so one faulty application
// always reports the same message.
#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "segment_check.hpp"
#include "vqu/package/application.hpp"
#include "vqu/package/error.hpp"
#include "vqu/support/memory_map.hpp"
#include "vqu/support/text.hpp"

namespace vqu::package {

namespace {

// Sums that leave 64 bits count as exceeding any bound.
bool exceeds(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
    std::uint64_t sum;
    // For example, a = 2^64 − 1 and b = 1 wrap to a sum of 0 but still report true, so a huge
    // offset cannot pass by wrapping below the limit.
    return __builtin_add_overflow(a, b, &sum) || sum > limit;
}

// Returns the tile numbers, which the bindings are checked against.
std::unordered_set<std::uint32_t> check_tiles(const std::vector<TileImage>& tiles, const std::vector<Blob>& blobs) {
    // The set serves both as the duplicate check and as the tile numbers returned to the caller.
    std::unordered_set<std::uint32_t> seen;
    seen.reserve(tiles.size());
    // The ranges are half-open [address, address + memory_size) pairs. They are cleared for each
    // tile, so overlap is only checked within one tile.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    for (const TileImage& tile : tiles) {
        if (!seen.insert(tile.physical_tile).second)
            throw PackageError::invalid(fmt::format("duplicate physical tile {}", tile.physical_tile));
        ranges.clear();
        for (const Segment& segment : tile.segments) {
            // check_segment runs first and throws when address + memory_size leaves 32 bits, so
            // the end computed below cannot wrap.
            check_segment(segment, tile.physical_tile, blobs);
            // Zero-sized segments are left out, so an empty segment placed inside another one does
            // not count as an overlap.
            if (segment.memory_size != 0) ranges.emplace_back(segment.address, segment.address + segment.memory_size);
        }
        // After sorting by start address, any overlap shows up between neighbours. For example,
        // [0x100, 0x200) and [0x180, 0x280) fail because 0x200 > 0x180, while [0x100, 0x200) and
        // [0x200, 0x300) pass.
        std::sort(ranges.begin(), ranges.end());
        for (std::size_t i = 1; i < ranges.size(); ++i) {
            if (ranges[i - 1].second > ranges[i].first)
                throw PackageError::invalid(fmt::format("overlapping segments on tile {}", tile.physical_tile));
        }
    }
    return seen;
}

void check_bindings(const Application& app, const std::unordered_set<std::uint32_t>& tiles) {
    // One set is shared by inputs, outputs and weights, so a name may appear only once across all
    // three lists. The views point into app's strings.
    std::unordered_set<std::string_view> names;
    names.reserve(app.inputs.size() + app.outputs.size() + app.weights.size());
    for (const std::vector<Binding>* list : {&app.inputs, &app.outputs, &app.weights}) {
        for (const Binding& binding : *list) {
            if (binding.name.empty() || !names.insert(binding.name).second)
                throw PackageError::invalid(fmt::format("empty or duplicate binding {}", printable(binding.name)));
            for (const RegionSlice& slice : binding.slices) {
                // The size is narrowed to 32 bits only after this check. The sum with tile_address
                // can still wrap, and that is reported as an address overflow.
                if (slice.size > UINT32_MAX)
                    throw PackageError::invalid(fmt::format("binding {} slice is too large", printable(binding.name)));
                std::uint32_t end;
                if (__builtin_add_overflow(slice.tile_address, static_cast<std::uint32_t>(slice.size), &end))
                    throw PackageError::invalid("binding address overflow");
                // end is exclusive, so a slice that ends exactly at kTileMemoryEnd passes.
                if (!tiles.contains(slice.tile) || slice.tile_address < memory_map::kTileMemoryBase ||
                    end > memory_map::kTileMemoryEnd)
                    throw PackageError::invalid(fmt::format("binding {} references invalid tile memory", printable(binding.name)));
            }
        }
    }
}

void check_host_exchange(const HostExchange& host) {
    std::unordered_map<std::uint32_t, std::uint64_t> pages;
    pages.reserve(host.pages.size());
    for (const HostPage& page : host.pages) {
        // Each page index maps to its size, and a repeated index is refused.
        if (!pages.emplace(page.index, page.size).second) throw PackageError::invalid("invalid host page table");
    }
    for (std::uint32_t index : host.attach_order) {
        if (!pages.contains(index)) throw PackageError::invalid("invalid host page table");
    }

    // The command word is checked only when there are calls. Its 4 bytes must fit the page: with a
    // page size of 16, offset 12 passes and offset 13 fails.
    if (!host.calls.empty()) {
        const auto page = pages.find(host.command_page);
        if (page == pages.end() || exceeds(host.command_offset, 4, page->second))
            throw PackageError::invalid("invalid host command word");
    }

    for (const HostCall& call : host.calls) {
        for (const std::vector<HostSlice>* list : {&call.inputs, &call.outputs}) {
            for (const HostSlice& slice : *list) {
                const auto page = pages.find(slice.page);
                if (page == pages.end())
                    throw PackageError::invalid(fmt::format("host call {} references missing page", printable(call.name)));
                if (exceeds(slice.page_offset, slice.size, page->second))
                    throw PackageError::invalid(fmt::format("host call {} exceeds page bounds", printable(call.name)));
            }
        }
    }
}

}  // namespace

void check_segment(const Segment& segment, std::uint32_t physical_tile, const std::vector<Blob>& blobs) {
    std::uint32_t end;
    if (__builtin_add_overflow(segment.address, segment.memory_size, &end))
        throw PackageError::invalid("segment address overflow");
    // Because || short-circuits, the blob index is tested before blobs[segment.blob] is read.
    const bool invalid = segment.address < memory_map::kTileMemoryBase || end > memory_map::kTileMemoryEnd ||
                         segment.file_size > segment.memory_size || segment.blob >= blobs.size() ||
                         exceeds(segment.blob_offset, segment.file_size, blobs[segment.blob].bytes.size());
    if (invalid) throw PackageError::invalid(fmt::format("invalid segment on tile {}", physical_tile));
}

void Application::validate() const {
    // Bindings are checked after tiles because they need the tile numbers that check_tiles
    // returns.
    if (tiles.empty()) throw PackageError::invalid("application has no tiles");
    const std::unordered_set<std::uint32_t> tile_numbers = check_tiles(tiles, blobs);
    check_bindings(*this, tile_numbers);
    check_host_exchange(host_exchange);
}

}  // namespace vqu::package
