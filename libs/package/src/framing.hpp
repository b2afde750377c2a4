// The standard stream framing of one message, done by hand on both sides. Reading: the runtime's
// stream reader reads lazily and can throw from its destructor, and reading the table first lets
// every size be checked before anything is allocated for it. Writing: failures then carry the
// operating system's error as such.
#pragma once

#include <capnp/common.h>
#include <kj/array.h>

#include <cstdint>
#include <span>

#include "vqu/support/file.hpp"

namespace vqu::package {

// Checks the framing at the start of `bytes` exactly as read_framed_message checks a descriptor's
// and gives the message's words. They are a view of `bytes` when those are word-aligned, as the
// flat-array reader requires, and a copy otherwise.
struct MessageWords {
    kj::Array<capnp::word> copy;
    kj::ArrayPtr<const capnp::word> words;
};
MessageWords framed_message(std::span<const std::uint8_t> bytes);

// Reads exactly one framed message from `fd` (no byte after it) and returns the segment table
// followed by the segments, ready for a flat-array reader. A short source, a segment count outside
// 1 to 511, more than the traversal limit of words in all, or a failed read throws
// PackageError::Capnp.
kj::Array<capnp::word> read_framed_message(int fd);

// The segment count minus one and each segment's size in words (little-endian 32-bit numbers,
// padded to a whole word), then the segments.
Bytes frame_message(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments);

// The same, written to `fd`. A failed write throws PackageError::Capnp.
void write_framed_message(int fd, kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments);

}  // namespace vqu::package
