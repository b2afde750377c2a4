#include "blob_codec.hpp"

// ZSTD_decompressBound and ZSTD_BLOCKSIZE_MAX sit in the advanced part of the interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "vqu/package/error.hpp"

namespace vqu::package {

namespace {

struct CompressionContext {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ~CompressionContext() { ZSTD_freeCCtx(context); }
};

void check(std::size_t code) {
    if (ZSTD_isError(code)) throw PackageError::io(ZSTD_getErrorName(code));
}

[[noreturn]] void out_of_memory() { throw PackageError(OsError(ENOMEM)); }

// The most bytes that `frame_size` bytes of any zstd data can decode to. Every block that yields
// output takes at least four bytes (a three-byte header and one byte or more) and yields at most
// one maximal block. Unlike the frame's own content size field, which the sender chooses freely,
// this bound grows only with bytes actually sent.
std::uint64_t expansion_bound(std::size_t frame_size) {
    return (static_cast<std::uint64_t>(frame_size) / 4 + 1) * ZSTD_BLOCKSIZE_MAX;
}

}  // namespace

Frame compress_blob(std::span<const std::uint8_t> bytes) {
    CompressionContext cctx;
    if (cctx.context == nullptr) out_of_memory();
    check(ZSTD_CCtx_setParameter(cctx.context, ZSTD_c_compressionLevel, 3));
    Frame frame;
    const std::size_t bound = ZSTD_compressBound(bytes.size());
    check(bound);
    frame.bytes.reset(new (std::nothrow) std::uint8_t[bound]);
    if (frame.bytes == nullptr) out_of_memory();
    const std::size_t size = ZSTD_compress2(cctx.context, frame.bytes.get(), bound, bytes.data(), bytes.size());
    check(size);
    frame.size = size;
    return frame;
}

BlobDecoder::~BlobDecoder() { ZSTD_freeDCtx(context_); }

Bytes BlobDecoder::decompress(std::span<const std::uint8_t> frame, std::uint64_t uncompressed_size) {
    // The recorded size is the sender's word only: cap the buffer by what the frame can yield, so
    // a forged size cannot make us reserve memory that decoding would never fill. Honest sizes are
    // never above the cap, and an undecodable frame reports ZSTD_CONTENTSIZE_ERROR, a value larger
    // than any cap, which leaves the decoder to name the fault.
    std::uint64_t capacity =
        std::min<std::uint64_t>(uncompressed_size, ZSTD_decompressBound(frame.data(), frame.size()));
    capacity = std::min(capacity, expansion_bound(frame.size()));

    Bytes bytes;
    try {
        bytes.resize(capacity);
    } catch (const std::bad_alloc&) {
        out_of_memory();
    } catch (const std::length_error&) {
        out_of_memory();
    }
    if (context_ == nullptr && (context_ = ZSTD_createDCtx()) == nullptr) out_of_memory();
    const std::size_t size = ZSTD_decompressDCtx(context_, bytes.data(), bytes.size(), frame.data(), frame.size());
    check(size);
    bytes.resize(size);
    return bytes;
}

}  // namespace vqu::package
