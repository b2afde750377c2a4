// Writing a package: validate, build the whole message in memory, then write it in one go.
//
// Nothing reaches the sink until the message is complete and known to be readable: every list,
// text and data field is charged against the reader's traversal limit before it is created, which
// also keeps every count far below the format's 29-bit limits, so no count is ever truncated.
#include <capnp/message.h>

#include <fmt/format.h>

#include "blob_codec.hpp"
#include "capnp_support.hpp"
#include "framing.hpp"
#include "schema/application.capnp.h"
#include "struct_sizes.hpp"
#include "writer.hpp"
#include "vqu/log/log.hpp"
#include "vqu/package/application.hpp"
#include "vqu/package/error.hpp"
#include "vqu/support/memory_map.hpp"

namespace vqu::package {

namespace {

// The reader charges the root pointer twice (once to find it, once to follow it), so a message
// that it reads from end to end holds one word less than its traversal limit.
constexpr std::uint64_t kWritableWords = kTraversalLimitWords - 1;

static_assert(kWritableWords < (std::uint64_t{1} << 29) / 2,
              "a message within the limit cannot hold a list, text or data over the format's limits");

constexpr std::uint32_t kFirstSegmentWords = 1024;

// The root pointer and the root struct.
constexpr std::uint64_t kRootWords = 1 + kApplicationSize.words();

// Words in the message so far, as the reader will count them.
class WordBudget {
public:
    WordBudget() : used_(kRootWords) {}

    void charge(std::uint64_t words) {
        if (__builtin_add_overflow(used_, words, &used_) || used_ > kWritableWords) too_large();
    }
    void charge_structs(std::size_t count, std::uint64_t words_each) {
        std::uint64_t words;
        if (__builtin_mul_overflow(static_cast<std::uint64_t>(count), words_each, &words)) too_large();
        charge(1);  // the composite list's tag
        charge(words);
    }
    void charge_bytes(std::size_t count) { charge(static_cast<std::uint64_t>(count) / 8 + (count % 8 != 0)); }

    [[noreturn]] static void too_large() { throw message_too_large(); }

private:
    std::uint64_t used_;
};

class MessageWriter {
public:
    explicit MessageWriter(const Application& app) : app_(app) {}

    // Fills the root and returns the build digest it stored.
    Digest write_root(wire::Application::Builder root) {
        root.setSchemaVersion(kSchemaVersion);
        root.setCompilerVersion(text(app_.compiler_version));
        root.setTarget(text(memory_map::kTarget));
        root.setTileMemoryBase(memory_map::kTileMemoryBase);
        root.setTileMemorySize(memory_map::kTileMemorySize);

        write_blobs(root.initBlobs(structs(app_.blobs.size(), kBlobSize.words())));
        write_tiles(root.initTiles(structs(app_.tiles.size(), kTileImageSize.words())), app_.tiles);
        write_bindings(root.initInputs(structs(app_.inputs.size(), kBindingSize.words())), app_.inputs);
        write_bindings(root.initOutputs(structs(app_.outputs.size(), kBindingSize.words())), app_.outputs);
        write_bindings(root.initWeights(structs(app_.weights.size(), kBindingSize.words())), app_.weights);
        budget_.charge(kHostExchangeSize.words());
        write_host_exchange(root.initHostExchange(), app_.host_exchange);
        auto entries = root.initEntryPoints(structs(app_.entry_points.size(), kEntryPointSize.words()));
        for (std::size_t i = 0; i < app_.entry_points.size(); ++i) {
            const EntryPoint& entry = app_.entry_points[i];
            auto out = entries[static_cast<unsigned>(i)];
            out.setName(text(entry.name));
            out.setCommand(entry.command);
        }
        const Digest digest = app_.build_digest();
        root.setBuildDigest(data(digest));
        return digest;
    }

private:
    // Each returns the count for the init call after charging what it creates.
    unsigned structs(std::size_t count, std::uint64_t words_each) {
        budget_.charge_structs(count, words_each);
        return static_cast<unsigned>(count);
    }
    unsigned words32(std::size_t count) {
        budget_.charge_bytes(count * 4);
        return static_cast<unsigned>(count);
    }
    capnp::Text::Reader text(std::string_view value) {
        budget_.charge_bytes(value.size() + 1);
        return {value.data(), value.size()};
    }
    capnp::Data::Reader data(std::span<const std::uint8_t> value) {
        budget_.charge_bytes(value.size());
        return {value.data(), value.size()};
    }

    void write_blobs(capnp::List<wire::Blob>::Builder out) {
        // The sizes that the reader bounds before it decodes anything, refused before anything is
        // compressed.
        DecodedTotal total;
        for (const Blob& blob : app_.blobs) total.add(blob.bytes.size());
        for (std::size_t i = 0; i < app_.blobs.size(); ++i) {
            const Blob& blob = app_.blobs[i];
            auto element = out[static_cast<unsigned>(i)];
            element.setSha256(data(blob.digest));
            element.setUncompressedSize(blob.bytes.size());
            const Frame frame = compress_blob(blob.bytes);
            VQU_LOG_DEBUG(kLogTarget, "encoded package blob", log::number("blob", i),
                          log::number("raw_bytes", blob.bytes.size()), log::number("compressed_bytes", frame.size));
            if (frame.size < blob.bytes.size()) {
                element.setCodec(wire::BlobCodec::ZSTD);
                element.setData(data(frame.view()));
            } else {
                element.setCodec(wire::BlobCodec::RAW);
                element.setData(data(blob.bytes));
            }
        }
    }

    void write_tiles(capnp::List<wire::TileImage>::Builder out, const std::vector<TileImage>& tiles) {
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            const TileImage& tile = tiles[i];
            auto element = out[static_cast<unsigned>(i)];
            element.setPhysicalTile(tile.physical_tile);
            element.setEntryPoint(tile.entry_point);
            element.setCommandAddress(tile.command_address);
            element.setDiagnosticAddress(tile.diagnostic_address);
            auto segments = element.initSegments(structs(tile.segments.size(), kSegmentSize.words()));
            for (std::size_t j = 0; j < tile.segments.size(); ++j) {
                const Segment& segment = tile.segments[j];
                auto s = segments[static_cast<unsigned>(j)];
                s.setAddress(segment.address);
                s.setMemorySize(segment.memory_size);
                // Validation has bounded the index by the blob count, which the budget bounds in turn.
                s.setBlobIndex(static_cast<std::uint32_t>(segment.blob));
                s.setBlobOffset(segment.blob_offset);
                s.setFileSize(segment.file_size);
                s.setFlags(segment.flags);
            }
        }
    }

    void write_bindings(capnp::List<wire::Binding>::Builder out, const std::vector<Binding>& bindings) {
        for (std::size_t i = 0; i < bindings.size(); ++i) {
            const Binding& binding = bindings[i];
            auto element = out[static_cast<unsigned>(i)];
            element.setName(text(binding.name));
            element.setDtype(text(binding.dtype));
            auto shape = element.initShape(words32(binding.shape.size()));
            for (std::size_t j = 0; j < binding.shape.size(); ++j) shape.set(static_cast<unsigned>(j), binding.shape[j]);
            auto slices = element.initSlices(structs(binding.slices.size(), kRegionSliceSize.words()));
            for (std::size_t j = 0; j < binding.slices.size(); ++j) {
                const RegionSlice& slice = binding.slices[j];
                auto s = slices[static_cast<unsigned>(j)];
                s.setTile(slice.tile);
                s.setTileAddress(slice.tile_address);
                s.setFileOffset(slice.file_offset);
                s.setSize(slice.size);
            }
        }
    }

    void write_host_exchange(wire::HostExchange::Builder out, const HostExchange& host) {
        out.setStartupMark(host.startup_mark);
        out.setCommandPage(host.command_page);
        out.setCommandOffset(host.command_offset);
        auto pages = out.initPages(structs(host.pages.size(), kHostPageSize.words()));
        for (std::size_t i = 0; i < host.pages.size(); ++i) {
            auto p = pages[static_cast<unsigned>(i)];
            p.setIndex(host.pages[i].index);
            p.setSize(host.pages[i].size);
        }
        auto order = out.initAttachOrder(words32(host.attach_order.size()));
        for (std::size_t i = 0; i < host.attach_order.size(); ++i)
            order.set(static_cast<unsigned>(i), host.attach_order[i]);
        auto calls = out.initCalls(structs(host.calls.size(), kHostCallSize.words()));
        for (std::size_t i = 0; i < host.calls.size(); ++i) {
            const HostCall& call = host.calls[i];
            auto c = calls[static_cast<unsigned>(i)];
            c.setName(text(call.name));
            c.setCommand(call.command);
            c.setPhases(call.phases);
            write_host_slices(c.initInputs(structs(call.inputs.size(), kHostSliceSize.words())), call.inputs);
            write_host_slices(c.initOutputs(structs(call.outputs.size(), kHostSliceSize.words())), call.outputs);
        }
    }

    static void write_host_slices(capnp::List<wire::HostSlice>::Builder out, const std::vector<HostSlice>& slices) {
        for (std::size_t i = 0; i < slices.size(); ++i) {
            auto s = out[static_cast<unsigned>(i)];
            s.setPage(slices[i].page);
            s.setPageOffset(slices[i].page_offset);
            s.setFileOffset(slices[i].file_offset);
            s.setSize(slices[i].size);
        }
    }

    const Application& app_;
    WordBudget budget_;
};

// Validates, builds the whole message, checks that its reader could take it back, hands its
// segments to `emit` and logs the package as written once `emit` has returned.
template <typename Emit>
void write_package(const Application& app, Emit&& emit) {
    app.validate();
    VQU_LOG_INFO(kLogTarget, "writing application package", log::number("tiles", app.tiles.size()),
                 log::number("blobs", app.blobs.size()));
    Digest digest;
    try {
        capnp::MallocMessageBuilder message(kFirstSegmentWords);
        digest = MessageWriter(app).write_root(message.initRoot<wire::Application>());

        // The budget does not see the landing pads of pointers between segments: the sizes that
        // the segment table will announce settle it.
        const auto segments = message.getSegmentsForOutput();
        std::uint64_t words = 0;
        for (const auto& segment : segments) words += segment.size();
        if (words > kWritableWords) WordBudget::too_large();

        emit(segments);
    } catch (const kj::Exception& exception) {
        throw PackageError(capnp_error(exception));
    }
    VQU_LOG_INFO(kLogTarget, "application package written", log::display("digest", hex_digest(digest)));
}

using Segments = kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>;

}  // namespace

bool tiles_fit_message(std::uint64_t tile_count, std::uint64_t segments_per_tile) {
    // What write_root charges for the tile list, each list with its tag word, on top of the root.
    std::uint64_t per_tile;
    std::uint64_t words;
    if (__builtin_mul_overflow(segments_per_tile, kSegmentSize.words(), &per_tile) ||
        __builtin_add_overflow(per_tile, kTileImageSize.words() + 1, &per_tile) ||
        __builtin_mul_overflow(tile_count, per_tile, &words) || __builtin_add_overflow(words, kRootWords + 1, &words))
        return false;
    return words <= kWritableWords;
}

PackageError message_too_large() {
    return PackageError::invalid(fmt::format("package message exceeds the reader's limit of {} words", kWritableWords));
}

Bytes Application::serialize() const {
    Bytes bytes;
    write_package(*this, [&](Segments segments) { bytes = frame_message(segments); });
    return bytes;
}

void write_to(const Application& app, int output) {
    write_package(app, [&](Segments segments) { write_framed_message(output, segments); });
}

void Application::write(FileDescriptor output) const {
    write_package(*this, [&](Segments segments) {
        write_framed_message(output.get(), segments);
        try {
            // A failed close can lose written data: the package is written only once it succeeds.
            output.close();
        } catch (const OsError& error) {
            throw PackageError(error);
        }
    });
}

}  // namespace vqu::package
