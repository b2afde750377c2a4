// The standard stream framing of one message, read by hand: the runtime's stream reader reads
// lazily and can throw from its destructor, and reading the table first lets every size be checked
// before anything is allocated for it.
#pragma once

#include <capnp/common.h>
#include <kj/array.h>

namespace vqu::package {

// Reads exactly one framed message from `fd` (no byte after it) and returns the segment table
// followed by the segments, ready for a flat-array reader. A short source, a segment count outside
// 1 to 511, more than the traversal limit of words in all, or a failed read throws
// PackageError::Capnp.
kj::Array<capnp::word> read_framed_message(int fd);

}  // namespace vqu::package
