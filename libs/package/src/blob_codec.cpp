#include "blob_codec.hpp"

// ZSTD_decompressBound and ZSTD_BLOCKSIZE_MAX sit in the advanced part of the interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <sys/mman.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

// Large buffers are aligned to and filled in transparent huge pages where the kernel gives them:
// touching tens of MiB of fresh memory page by page costs more than decoding into it.
constexpr std::size_t kHugePage = 2 << 20;
constexpr std::size_t kHugeFrom = 4 << 20;

// Not zero-filled: decoding writes every byte that is ever read, and a page that it never writes
// never becomes memory.
std::shared_ptr<std::uint8_t> allocate_buffer(std::uint64_t bytes) {
    if (bytes > SIZE_MAX - kHugePage) out_of_memory();
    void* memory = nullptr;
    if (bytes < kHugeFrom) {
        memory = std::malloc(static_cast<std::size_t>(bytes));
    } else {
        const std::size_t rounded = (static_cast<std::size_t>(bytes) + kHugePage - 1) / kHugePage * kHugePage;
        memory = std::aligned_alloc(kHugePage, rounded);
        // Only a hint: without huge pages the buffer works the same.
        if (memory != nullptr) ::madvise(memory, rounded, MADV_HUGEPAGE);
    }
    if (memory == nullptr) out_of_memory();
    return {static_cast<std::uint8_t*>(memory), std::free};
}

}  // namespace

std::uint64_t decoded_bound(std::uint64_t frame_bytes, std::uint64_t frames) {
    return (frame_bytes / 4 + frames) * ZSTD_BLOCKSIZE_MAX;
}

void DecodedTotal::add(std::uint64_t bytes) {
    if (__builtin_add_overflow(total_, bytes, &total_) || total_ > kMaxDecodedBytes)
        throw PackageError::invalid(
            fmt::format("package blobs exceed the reader's limit of {} decoded bytes", kMaxDecodedBytes));
}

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

BlobBytes BlobDecoder::decompress(std::span<const std::uint8_t> frame, std::uint64_t uncompressed_size) {
    // The recorded size is the sender's word only: cap the space by what the frame can yield, so
    // a forged size cannot make decoding write (and so make resident) more than the frame holds.
    // Honest sizes are never above the cap, and an undecodable frame reports
    // ZSTD_CONTENTSIZE_ERROR, a value larger than any cap, which leaves the decoder to name the
    // fault.
    std::uint64_t capacity =
        std::min<std::uint64_t>(uncompressed_size, ZSTD_decompressBound(frame.data(), frame.size()));
    capacity = std::min({capacity, decoded_bound(frame.size(), 1), capacity_ - used_});

    if (buffer_ == nullptr && capacity_ > 0) buffer_ = allocate_buffer(capacity_);
    if (context_ == nullptr && (context_ = ZSTD_createDCtx()) == nullptr) out_of_memory();
    std::uint8_t* out = buffer_.get() + used_;
    const std::size_t size =
        ZSTD_decompressDCtx(context_, out, static_cast<std::size_t>(capacity), frame.data(), frame.size());
    check(size);
    used_ += size;
    return BlobBytes(buffer_, out, size);
}

}  // namespace vqu::package
