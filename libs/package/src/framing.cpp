/*
 * Reads and writes Cap'n Proto messages in the standard stream framing: a segment table (segment
 * count minus one, then each segment's size in words, padded to a whole word) followed by the
 * segments. framed_message checks bytes already in memory and copies them only when they are not
 * word-aligned; read_framed_message checks the table against the segment and size limits before it
 * allocates. frame_message and write_framed_message produce the same layout. Framing faults carry
 * runtime-style texts as Capnp errors, and out of memory becomes Io.
 */
#include "framing.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "capnp_support.hpp"
#include "vqu/package/error.hpp"
#include "vqu/support/endian.hpp"
#include "vqu/support/file.hpp"

namespace vqu::package {

namespace {

[[noreturn]] void fail(std::string text) { throw PackageError(CapnpError(std::move(text))); }

// read may return fewer bytes than asked, so it loops; EINTR retries, and a zero return before the
// end is "premature EOF".
void read_exact(int fd, void* buffer, std::size_t size) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t n = ::read(fd, out, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(OsError(errno).message());
        }
        if (n == 0) fail("premature EOF");
        out += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Large messages live in their own mapping with transparent huge pages requested: filling tens of
// MiB of fresh memory page by page costs more than decoding it.
constexpr std::size_t kHugePage = 2 << 20;
constexpr std::size_t kMappedFrom = 4 << 20;

// Rounds up to whole 2 MiB pages, e.g. 5 MiB to 6 MiB; mmap and munmap both use it, so the unmap
// covers the whole mapping.
std::size_t mapped_size(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

class MappingDisposer final : public kj::ArrayDisposer {
    // kj passes only element size and count, so the mapping length is recomputed from them.
    void disposeImpl(void* first, std::size_t element_size, std::size_t count, std::size_t, void (*)(void*)) const override {
        ::munmap(first, mapped_size(element_size * count));
    }
};

const MappingDisposer kMappingDisposer;

kj::Array<capnp::word> allocate_words(std::size_t count) {
    const std::size_t bytes = count * sizeof(capnp::word);
    if (bytes < kMappedFrom) return kj::heapArray<capnp::word>(count);
    void* memory = ::mmap(nullptr, mapped_size(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    // Only a hint: without huge pages the mapping works the same.
    ::madvise(memory, mapped_size(bytes), MADV_HUGEPAGE);
    return kj::Array<capnp::word>(static_cast<capnp::word*>(memory), count, kMappingDisposer);
}

// The words that the segment table takes (count, sizes, padding), from its first four bytes.
// Throws for a segment count outside 1 to 511.
std::size_t table_words(const std::uint8_t* first) {
    // Plus one in 64 bits so a stored 0xFFFFFFFF cannot wrap to zero. The table takes 4 + 4n bytes
    // padded to 8: one segment gives 1 word, two give 2, 511 give 256.
    const std::uint64_t segments = std::uint64_t{load_le32(first)} + 1;
    if (segments > kMaxSegments) fail("Message has too many segments.");
    return static_cast<std::size_t>(segments / 2 + 1);
}

// The words of all segments, from the whole table. Throws past the traversal limit.
std::uint64_t segment_words(const std::uint8_t* table) {
    const std::uint64_t segments = std::uint64_t{load_le32(table)} + 1;
    std::uint64_t total = 0;
    // At most 511 sizes below 2^32, so the 64-bit sum cannot overflow.
    for (std::uint64_t i = 0; i < segments; ++i) total += load_le32(table + 4 + 4 * i);
    if (total > kTraversalLimitWords)
        fail("Message is too large.  To increase the limit on the receiving end, see capnp::ReaderOptions.");
    return total;
}

kj::Array<capnp::word> allocate_message(std::size_t words) {
    try {
        return allocate_words(words);
    } catch (const std::bad_alloc&) {
        throw PackageError(OsError(ENOMEM));
    }
}

std::vector<std::uint8_t> segment_table(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) {
    std::vector<std::uint8_t> table((segments.size() / 2 + 1) * sizeof(capnp::word), 0);
    store_le32(table.data(), static_cast<std::uint32_t>(segments.size() - 1));
    for (std::size_t i = 0; i < segments.size(); ++i)
        store_le32(table.data() + 4 + 4 * i, static_cast<std::uint32_t>(segments[i].size()));
    return table;
}

std::span<const std::uint8_t> segment_bytes(kj::ArrayPtr<const capnp::word> segment) {
    return {reinterpret_cast<const std::uint8_t*>(segment.begin()), segment.size() * sizeof(capnp::word)};
}

}  // namespace

// Checks the count, then the whole table, then the segments, each before reading what it covers;
// one segment of 10 words needs 88 bytes. Trailing bytes are left out of the message.
MessageWords framed_message(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) fail("premature EOF");
    const std::size_t table = table_words(bytes.data());
    if (bytes.size() < table * sizeof(capnp::word)) fail("premature EOF");
    const std::uint64_t total = segment_words(bytes.data());
    const std::size_t words = table + static_cast<std::size_t>(total);
    if (bytes.size() / sizeof(capnp::word) < words) fail("premature EOF");

    MessageWords message;
    // Aligned input is used in place and must outlive the message; otherwise it is copied.
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % sizeof(capnp::word) == 0) {
        message.words = {reinterpret_cast<const capnp::word*>(bytes.data()), words};
    } else {
        message.copy = allocate_message(words);
        std::memcpy(message.copy.begin(), bytes.data(), words * sizeof(capnp::word));
        message.words = message.copy;
    }
    return message;
}

kj::Array<capnp::word> read_framed_message(int fd) {
    // Large enough for the table of 511 segments, 2048 bytes; the first 4 bytes give the real
    // size.
    std::uint8_t table[(kMaxSegments / 2 + 1) * sizeof(capnp::word)];
    read_exact(fd, table, 4);
    const std::size_t table_size = table_words(table) * sizeof(capnp::word);
    read_exact(fd, table + 4, table_size - 4);
    const std::uint64_t total = segment_words(table);
    // A regular file too short for what its table announces ends the read before any buffer is
    // made for it, so a few forged bytes cannot claim 64 MiB.
    struct stat info {};
    // Checked only for regular files; the min keeps a position past the end from making the
    // remainder negative.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (at >= 0 && static_cast<std::uint64_t>(info.st_size - std::min(at, info.st_size)) < total * 8)
            fail("premature EOF");
    }

    kj::Array<capnp::word> words = allocate_message(table_size / sizeof(capnp::word) + static_cast<std::size_t>(total));
    std::memcpy(words.begin(), table, table_size);
    read_exact(fd, reinterpret_cast<std::uint8_t*>(words.begin()) + table_size,
               static_cast<std::size_t>(total) * sizeof(capnp::word));
    return words;
}

Bytes frame_message(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) {
    Bytes out = segment_table(segments);
    std::size_t size = out.size();
    for (const auto& segment : segments) size += segment.size() * sizeof(capnp::word);
    out.reserve(size);
    for (const auto& segment : segments) {
        const std::span<const std::uint8_t> bytes = segment_bytes(segment);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

// Table and segments are written one by one, never gathered; OS errors become Capnp errors as on
// reading.
void write_framed_message(int fd, kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) {
    try {
        write_all(fd, segment_table(segments));
        for (const auto& segment : segments) write_all(fd, segment_bytes(segment));
    } catch (const OsError& error) {
        fail(error.message());
    }
}

}  // namespace vqu::package
