// Blob compression: one zstd frame per blob, made and unmade in one call each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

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

// Decodes the blobs of one package. Its libzstd context is made once and reset by every frame, so
// each blob decodes exactly as with a fresh context; making one per blob cost a tenth of reading.
class BlobDecoder {
public:
    BlobDecoder() = default;
    BlobDecoder(const BlobDecoder&) = delete;
    BlobDecoder& operator=(const BlobDecoder&) = delete;
    ~BlobDecoder();

    // The bytes of `frame`, which must decode to at most `uncompressed_size` bytes; fewer are
    // returned as they are. Throws PackageError::Io with libzstd's error text, e.g. "Destination
    // buffer is too small", or the operating system's out-of-memory error when no buffer can be had.
    Bytes decompress(std::span<const std::uint8_t> frame, std::uint64_t uncompressed_size);

private:
    ::ZSTD_DCtx_s* context_ = nullptr;  // made on the first frame
};

}  // namespace vqu::package
