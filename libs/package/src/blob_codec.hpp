// Blob compression: one zstd frame per blob, made and unmade in one call each with a fresh context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "vqu/support/file.hpp"

namespace vqu::package {

struct Frame {
    std::unique_ptr<std::uint8_t[]> bytes;  // not zero-filled: only `size` bytes are ever read
    std::size_t size = 0;

    std::span<const std::uint8_t> view() const { return {bytes.get(), size}; }
};

// One frame of `bytes` at compression level 3. Throws PackageError::Io with libzstd's error text.
Frame compress_blob(std::span<const std::uint8_t> bytes);

// The bytes of `frame`, which must decode to at most `uncompressed_size` bytes; fewer are returned
// as they are. Throws PackageError::Io with libzstd's error text, e.g. "Destination buffer is too
// small", or the operating system's out-of-memory error when no buffer can be had.
Bytes decompress_blob(std::span<const std::uint8_t> frame, std::uint64_t uncompressed_size);

}  // namespace vqu::package
