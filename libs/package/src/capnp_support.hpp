// What the reader and writer share about the Cap'n Proto runtime: the reader limits and the
// translation of its exceptions.
#pragma once

#include <kj/exception.h>

#include <cstdint>

#include "vqu/package/error.hpp"

namespace vqu::package {

// The largest message, in words, that a reader accepts and may traverse (64 MiB).
constexpr std::uint64_t kTraversalLimitWords = 8 * 1024 * 1024;
constexpr int kNestingLimit = 64;
constexpr std::uint64_t kMaxSegments = 511;

// The runtime's message alone: no source location, no NUL bytes, and without the failed
// condition that its checks put first ("expected <condition>; <message>").
CapnpError capnp_error(const kj::Exception& exception);

}  // namespace vqu::package
