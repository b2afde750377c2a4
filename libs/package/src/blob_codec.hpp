// Blob compression: one zstd frame per blob, made and unmade in one call each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "vqu/package/blob_bytes.hpp"
#include "vqu/support/memory_map.hpp"
#include "vqu/support/file.hpp"

struct ZSTD_DCtx_s;

namespace vqu::package {

struct Frame {
    std::unique_ptr<std::uint8_t[]> bytes;  // not zero-filled: only `size` bytes are ever read
    std::size_t size = 0;

    std::span<const std::uint8_t> view() const { return {bytes.get(), size}; }
};

// One frame of `bytes` at compression level 3. Throws PackageError::Io with libzstd's error text.
Frame compress_blob(std::span<const std::uint8_t> bytes);

// The most bytes that the blobs of one package may decode to, all together: the largest
// application a card can load is memory_map::kMaxTiles (2048) tiles, and the blob bytes that one
// tile's segments can use fill at most its tile memory window, so that many windows (1248 MiB)
// serve every loadable package. Without it, a few hundred KiB of frames can state and deliver
// gigabytes.
constexpr std::uint64_t kMaxDecodedBytes = std::uint64_t{memory_map::kMaxTiles} * memory_map::kTileMemorySize;

// Adds up the sizes that blobs state. Throws PackageError::Invalid once the total exceeds
// kMaxDecodedBytes.
class DecodedTotal {
public:
    void add(std::uint64_t bytes);
    std::uint64_t bytes() const { return total_; }

private:
    std::uint64_t total_ = 0;
};

// The most bytes that `frames` zstd frames of `frame_bytes` bytes in all can decode to. Every block
// that yields output takes at least four bytes (a three-byte header and one byte or more) and
// yields at most one maximal block. Unlike the sizes that a package or a frame header states,
// which the sender chooses freely, this bound grows only with bytes actually sent.
std::uint64_t decoded_bound(std::uint64_t frame_bytes, std::uint64_t frames);

// Decodes the zstd blobs of one package, one after another, into one buffer that they share. The
// buffer is reserved once, at the total that the blobs state or that their frames can deliver,
// whichever is less, and its pages become memory only as decoding writes them: a frame that states more than it delivers
// costs what it delivers. The libzstd context is made once and reset by every frame, so each blob
// decodes exactly as with a fresh context; making one per blob cost a tenth of reading.
class BlobDecoder {
public:
    // `capacity`: the most that the blobs to decode can give, all together.
    explicit BlobDecoder(std::uint64_t capacity) : capacity_(capacity) {}
    BlobDecoder(const BlobDecoder&) = delete;
    BlobDecoder& operator=(const BlobDecoder&) = delete;
    ~BlobDecoder();

    // The bytes of `frame`, which must decode to at most `uncompressed_size` bytes; fewer are
    // returned as they are. Throws PackageError::Io with libzstd's error text, e.g. "Destination
    // buffer is too small", or the operating system's out-of-memory error when no buffer can be had.
    BlobBytes decompress(std::span<const std::uint8_t> frame, std::uint64_t uncompressed_size);

private:
    ::ZSTD_DCtx_s* context_ = nullptr;   // made on the first frame
    std::shared_ptr<std::uint8_t> buffer_;  // likewise
    std::uint64_t capacity_;
    std::uint64_t used_ = 0;
};

}  // namespace vqu::package
