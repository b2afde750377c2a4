// Reading a package. Nothing in the file is trusted: the framing is checked before anything is
// allocated for it, every list, text and data field is fetched once (each fetch is charged against
// the traversal limit), blobs are decoded and hashed one at a time straight from the decoded
// buffer, and the rebuilt model must pass validation and match the stored build digest.
#include <capnp/message.h>
#include <capnp/serialize.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "blob_codec.hpp"
#include "capnp_support.hpp"
#include "framing.hpp"
#include "struct_sizes.hpp"
#include "schema/application.capnp.h"
#include "vqu/log/log.hpp"
#include "vqu/package/application.hpp"
#include "vqu/package/error.hpp"
#include "vqu/support/memory_map.hpp"
#include "vqu/support/sha256.hpp"

namespace vqu::package {

namespace {

std::string read_text(capnp::Text::Reader text) {
    const std::string_view bytes(text.begin(), text.size());
    if (auto error = Utf8Error::check(bytes)) throw PackageError(*error);
    return std::string(bytes);
}

// A stored digest matches only when it has exactly the 32 bytes of the computed one.
bool matches(capnp::Data::Reader stored, const Digest& digest) {
    return stored.size() == digest.size() && std::memcmp(stored.begin(), digest.data(), digest.size()) == 0;
}

// The runtime charges a list of zero-sized elements one word per element against a limit of
// 64 MiB, so a few bytes can announce millions of empty records. Each converted element is
// charged here at its size in the schema against the words that the message really has: a message
// holds every element it lists at that size unless it undercuts the schema, which no honest one
// does, so the model stays proportional to the file.
class ModelBudget {
public:
    explicit ModelBudget(std::uint64_t message_words) : limit_(message_words) {}

    void charge(std::size_t count, std::uint64_t words_each) {
        std::uint64_t words;
        if (__builtin_mul_overflow(static_cast<std::uint64_t>(count), words_each, &words) ||
            __builtin_add_overflow(used_, words, &used_) || used_ > limit_)
            throw PackageError(CapnpError("Exceeded message traversal limit.  See capnp::ReaderOptions."));
    }

private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
};

class MessageReader {
public:
    // `message_words`: the size of the message. `message`, when given, keeps alive the bytes that
    // the root reads from.
    MessageReader(std::uint64_t message_words, std::shared_ptr<const void> message)
        : message_words_(message_words), message_(std::move(message)), budget_(message_words) {}

    Application read_root(wire::Application::Reader root) {
        if (root.getSchemaVersion() != kSchemaVersion) incompatible();
        if (read_text(root.getTarget()) != memory_map::kTarget) incompatible();
        if (root.getTileMemoryBase() != memory_map::kTileMemoryBase) incompatible();
        if (root.getTileMemorySize() != memory_map::kTileMemorySize) incompatible();

        Application app;
        app.compiler_version = read_text(root.getCompilerVersion());
        app.blobs = read_blobs(root.getBlobs());
        app.tiles = read_tiles(root.getTiles());
        app.inputs = read_bindings(root.getInputs());
        app.outputs = read_bindings(root.getOutputs());
        app.weights = read_bindings(root.getWeights());
        app.host_exchange = read_host_exchange(root.getHostExchange());
        const auto entries = root.getEntryPoints();
        budget_.charge(entries.size(), kEntryPointSize.words());
        app.entry_points.reserve(entries.size());
        for (const auto entry : entries) app.entry_points.push_back({read_text(entry.getName()), entry.getCommand()});
        return app;
    }

private:
    [[noreturn]] static void incompatible() { throw PackageError::invalid("incompatible package header"); }

    std::vector<Blob> read_blobs(capnp::List<wire::Blob>::Reader blobs) {
        budget_.charge(blobs.size(), kBlobSize.words());
        // What the blobs say they decode to is bounded before any of them is decoded. The frames
        // share one buffer of the size they state together, or of what the message is large
        // enough to deliver, if that is less.
        DecodedTotal total, framed;
        std::uint64_t frames = 0;
        for (const auto blob : blobs) {
            total.add(blob.getUncompressedSize());
            if (static_cast<std::uint16_t>(blob.getCodec()) == static_cast<std::uint16_t>(wire::BlobCodec::ZSTD)) {
                framed.add(blob.getUncompressedSize());
                ++frames;
            }
        }
        BlobDecoder decoder(std::min(framed.bytes(), decoded_bound(message_words_ * sizeof(capnp::word), frames)));

        std::vector<Blob> out;
        out.reserve(blobs.size());
        for (const auto blob : blobs) {
            const capnp::Data::Reader data = blob.getData();
            const auto codec = static_cast<std::uint16_t>(blob.getCodec());
            BlobBytes bytes;
            if (codec == static_cast<std::uint16_t>(wire::BlobCodec::RAW))
                bytes = stored_bytes(data);
            else if (codec == static_cast<std::uint16_t>(wire::BlobCodec::ZSTD))
                bytes = decoder.decompress({data.begin(), data.size()}, blob.getUncompressedSize());
            else
                throw PackageError(NotInSchema(codec));
            const Digest digest = sha256(bytes);
            if (!matches(blob.getSha256(), digest)) throw PackageError::invalid("blob digest mismatch");
            out.push_back({digest, std::move(bytes)});
        }
        return out;
    }

    // A blob stored raw stays where it lies in the message, which the blobs then share, when the
    // message is ours to keep.
    BlobBytes stored_bytes(capnp::Data::Reader data) const {
        if (message_ == nullptr) return Bytes(data.begin(), data.end());
        return BlobBytes(message_, data.begin(), data.size());
    }

    std::vector<TileImage> read_tiles(capnp::List<wire::TileImage>::Reader tiles) {
        budget_.charge(tiles.size(), kTileImageSize.words());
        std::vector<TileImage> out;
        out.reserve(tiles.size());
        for (const auto tile : tiles) {
            TileImage& t = out.emplace_back();
            t.physical_tile = tile.getPhysicalTile();
            t.entry_point = tile.getEntryPoint();
            t.command_address = tile.getCommandAddress();
            t.diagnostic_address = tile.getDiagnosticAddress();
            const auto segments = tile.getSegments();
            budget_.charge(segments.size(), kSegmentSize.words());
            t.segments.reserve(segments.size());
            for (const auto segment : segments) {
                t.segments.push_back({segment.getAddress(), segment.getMemorySize(), segment.getBlobIndex(),
                                      segment.getBlobOffset(), segment.getFileSize(), segment.getFlags()});
            }
        }
        return out;
    }

    std::vector<Binding> read_bindings(capnp::List<wire::Binding>::Reader bindings) {
        budget_.charge(bindings.size(), kBindingSize.words());
        std::vector<Binding> out;
        out.reserve(bindings.size());
        for (const auto binding : bindings) {
            Binding& b = out.emplace_back();
            b.name = read_text(binding.getName());
            b.dtype = read_text(binding.getDtype());
            const auto shape = binding.getShape();
            budget_.charge((shape.size() + 1) / 2, 1);
            b.shape.reserve(shape.size());
            for (const std::uint32_t extent : shape) b.shape.push_back(extent);
            const auto slices = binding.getSlices();
            budget_.charge(slices.size(), kRegionSliceSize.words());
            b.slices.reserve(slices.size());
            for (const auto slice : slices)
                b.slices.push_back({slice.getTile(), slice.getTileAddress(), slice.getFileOffset(), slice.getSize()});
        }
        return out;
    }

    HostExchange read_host_exchange(wire::HostExchange::Reader host) {
        HostExchange out;
        out.startup_mark = host.getStartupMark();
        out.command_page = host.getCommandPage();
        out.command_offset = host.getCommandOffset();
        const auto pages = host.getPages();
        budget_.charge(pages.size(), kHostPageSize.words());
        out.pages.reserve(pages.size());
        for (const auto page : pages) out.pages.push_back({page.getIndex(), page.getSize()});
        const auto order = host.getAttachOrder();
        budget_.charge((order.size() + 1) / 2, 1);
        out.attach_order.reserve(order.size());
        for (const std::uint32_t index : order) out.attach_order.push_back(index);
        const auto calls = host.getCalls();
        budget_.charge(calls.size(), kHostCallSize.words());
        out.calls.reserve(calls.size());
        for (const auto call : calls) {
            HostCall& c = out.calls.emplace_back();
            c.name = read_text(call.getName());
            c.command = call.getCommand();
            c.phases = call.getPhases();
            c.inputs = read_host_slices(call.getInputs());
            c.outputs = read_host_slices(call.getOutputs());
        }
        return out;
    }

    std::vector<HostSlice> read_host_slices(capnp::List<wire::HostSlice>::Reader slices) {
        budget_.charge(slices.size(), kHostSliceSize.words());
        std::vector<HostSlice> out;
        out.reserve(slices.size());
        for (const auto slice : slices)
            out.push_back({slice.getPage(), slice.getPageOffset(), slice.getFileOffset(), slice.getSize()});
        return out;
    }

    std::uint64_t message_words_;
    std::shared_ptr<const void> message_;
    ModelBudget budget_;
};

// Everything after the framing: the model rebuilt, validated and checked against the stored
// build digest. `owner`, when given, keeps `words` alive, and blobs stored raw then stay views of
// them; without it they are copied out.
Application read_message(kj::ArrayPtr<const capnp::word> words, std::shared_ptr<const void> owner) {
    Application app;
    try {
        capnp::ReaderOptions options;
        options.traversalLimitInWords = kTraversalLimitWords;
        options.nestingLimit = kNestingLimit;
        capnp::FlatArrayMessageReader message(words, options);
        const auto root = message.getRoot<wire::Application>();
        app = MessageReader(words.size(), std::move(owner)).read_root(root);
        app.validate();
        if (!matches(root.getBuildDigest(), app.build_digest())) throw PackageError::invalid("build digest mismatch");
    } catch (const kj::Exception& exception) {
        throw PackageError(capnp_error(exception));
    }
    VQU_LOG_INFO(kLogTarget, "application package read", log::number("tiles", app.tiles.size()),
                 log::number("blobs", app.blobs.size()), log::display("compiler", app.compiler_version));
    return app;
}

}  // namespace

Application Application::parse(std::span<const std::uint8_t> bytes) {
    VQU_LOG_INFO(kLogTarget, "reading application package");
    const MessageWords message = framed_message(bytes);
    return read_message(message.words, nullptr);
}

Application Application::read(FileDescriptor input) {
    VQU_LOG_INFO(kLogTarget, "reading application package");
    const auto words = std::make_shared<const kj::Array<capnp::word>>(read_framed_message(input.get()));
    input = FileDescriptor();  // everything needed is in memory: release the source now
    return read_message(*words, words);
}

}  // namespace vqu::package
