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

std::size_t mapped_size(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

class MappingDisposer final : public kj::ArrayDisposer {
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

}  // namespace

kj::Array<capnp::word> read_framed_message(int fd) {
    std::uint8_t first[4];
    read_exact(fd, first, sizeof first);
    const std::uint64_t segments = std::uint64_t{load_le32(first)} + 1;
    if (segments > kMaxSegments) fail("Message has too many segments.");

    // The count and the sizes, padded to whole words.
    const std::size_t table_words = static_cast<std::size_t>(segments / 2 + 1);
    std::uint8_t table[(kMaxSegments / 2 + 1) * sizeof(capnp::word)];
    std::memcpy(table, first, sizeof first);
    read_exact(fd, table + sizeof first, table_words * sizeof(capnp::word) - sizeof first);

    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < segments; ++i) total += load_le32(table + 4 + 4 * i);
    if (total > kTraversalLimitWords)
        fail("Message is too large.  To increase the limit on the receiving end, see capnp::ReaderOptions.");
    // A regular file too short for what its table announces ends the read before any buffer is
    // made for it, so a few forged bytes cannot claim 64 MiB.
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (at >= 0 && static_cast<std::uint64_t>(info.st_size - std::min(at, info.st_size)) < total * 8)
            fail("premature EOF");
    }

    kj::Array<capnp::word> words;
    try {
        words = allocate_words(table_words + static_cast<std::size_t>(total));
    } catch (const std::bad_alloc&) {
        throw PackageError(OsError(ENOMEM));
    }
    std::memcpy(words.begin(), table, table_words * sizeof(capnp::word));
    read_exact(fd, words.begin() + table_words, static_cast<std::size_t>(total) * sizeof(capnp::word));
    return words;
}

void write_framed_message(int fd, kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) {
    std::vector<std::uint8_t> table((segments.size() / 2 + 1) * sizeof(capnp::word), 0);
    store_le32(table.data(), static_cast<std::uint32_t>(segments.size() - 1));
    for (std::size_t i = 0; i < segments.size(); ++i)
        store_le32(table.data() + 4 + 4 * i, static_cast<std::uint32_t>(segments[i].size()));
    try {
        write_all(fd, table);
        for (const auto& segment : segments)
            write_all(fd, {reinterpret_cast<const std::uint8_t*>(segment.begin()), segment.size() * sizeof(capnp::word)});
    } catch (const OsError& error) {
        fail(error.message());
    }
}

}  // namespace vqu::package
