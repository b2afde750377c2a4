// Packages whose few bytes state or deliver far more decoded bytes than any card can hold: the
// reader refuses them before it decodes anything, and what it does decode costs what the frames
// deliver, never what they state. Memory is measured as the growth of this process's peak
// resident set over each read.
#include <openssl/sha.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "package_testing.hpp"
#include "vqu/package/application.hpp"
#include "vqu/package/error.hpp"
#include "vqu/support/sha256.hpp"
#include "vqu/testing/sanitizer.hpp"

namespace vqu::package {
namespace {

using json = nlohmann::ordered_json;
using namespace testing;

constexpr std::uint64_t kLimit = 2048ull * 0x9C000;  // 1248 MiB
constexpr std::uint64_t kBlock = 128 * 1024;
#if defined(VQU_TESTING_ADDRESS_SANITIZER)
// AddressSanitizer marks a freed block in its shadow, one byte for every eight, touched or not.
constexpr std::uint64_t kFreedShadow = 8;
#else
constexpr std::uint64_t kFreedShadow = ~0ull;
#endif

const std::string kTooLarge = "package blobs exceed the reader's limit of 1308622848 decoded bytes";

std::int64_t status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) return std::stoll(line.substr(std::string(field).size()));
    }
    throw std::runtime_error(std::string("no ") + field + " in /proc/self/status");
}

// How far the resident set rises above where it stood, at its peak while `run` runs, in bytes.
std::int64_t peak_growth(const std::function<void()>& run) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the present
    const std::int64_t before = status_kib("VmRSS:");
    run();
    return (status_kib("VmHWM:") - before) * 1024;
}

// A zstd frame of `blocks` blocks of 128 KiB of zero bytes, each one byte repeated (four bytes in
// the frame), stating `content_size` in its header when given. The last block ends the frame when
// `last` is set.
Bytes zero_frame(std::uint64_t blocks, std::optional<std::uint64_t> content_size, bool last = true) {
    Bytes frame = {0x28, 0xB5, 0x2F, 0xFD};
    if (content_size) {
        frame.push_back(0xE0);  // one segment, an 8-byte content size
        for (int i = 0; i < 8; ++i) frame.push_back(static_cast<std::uint8_t>(*content_size >> (8 * i)));
    } else {
        frame.push_back(0x00);
        frame.push_back(7 << 3);  // a window of 2^17 bytes, one block
    }
    for (std::uint64_t i = 0; i < blocks; ++i) {
        const std::uint32_t header = (static_cast<std::uint32_t>(kBlock) << 3) | (1 << 1) | (last && i + 1 == blocks);
        frame.insert(frame.end(), {static_cast<std::uint8_t>(header), static_cast<std::uint8_t>(header >> 8),
                                   static_cast<std::uint8_t>(header >> 16), 0});
    }
    return frame;
}

struct StoredBlob {
    Bytes frame;
    std::uint64_t stated;
};

// A package whose header and tiles are sound and whose blobs are `blobs`, each stored as zstd
// with a digest that no content has.
Bytes package_with(const std::vector<StoredBlob>& blobs) {
    Application app;
    app.add_blob(pattern_bytes(64));
    app.tiles.push_back({0, 0, 0, 0, {{0x4C014, 64, 0, 0, 64, 5}}});
    json message = capnp_to_json(write_bytes(app));
    message["blobs"] = json::array();
    for (const StoredBlob& blob : blobs) {
        message["blobs"].push_back({{"sha256", data_json(Bytes(32, 0))},
                                    {"uncompressedSize", std::to_string(blob.stated)},
                                    {"codec", "zstd"},
                                    {"data", data_json(blob.frame)}});
    }
    return capnp_from_json(message);
}

std::vector<StoredBlob> honest(std::size_t count, std::uint64_t blocks) {
    return std::vector<StoredBlob>(count, {zero_frame(blocks, blocks * kBlock), blocks * kBlock});
}

// The byte reader and the descriptor reader, each alone.
struct Reader {
    std::string name;
    std::function<Application(std::span<const std::uint8_t>)> read;
};

std::vector<Reader> readers() {
    return {{"parse", [](std::span<const std::uint8_t> file) { return Application::parse(file); }},
            {"read", [](std::span<const std::uint8_t> file) { return Application::read(memory_file(file)); }}};
}

// Each is refused, at a cost of a few times its own size: nothing it states or delivers is
// decoded past what the frames deliver before the fault shows.
TEST(HostilePackage, CostsWhatItCarries) {
    Bytes stating_more = zero_frame(64, 1ull << 30, false);  // 8 MiB delivered, then junk
    stating_more.insert(stating_more.end(), 40 * 1024, 0xFF);
    struct Case {
        const char* name;
        std::vector<StoredBlob> blobs;
        PackageError::Kind kind;
        std::string detail;
        std::uint64_t delivered;  // bytes decoded before the fault
        std::uint64_t reserved;   // room the reader takes for decoding, and never touches beyond
    };
    const Case cases[] = {
        {"one blob of 3.5 GB", honest(1, 26'703), PackageError::Kind::Invalid, kTooLarge, 0, 0},
        {"8 blobs of 1 GiB", honest(8, 8192), PackageError::Kind::Invalid, kTooLarge, 0, 0},
        {"64 blobs of 128 MiB", honest(64, 1024), PackageError::Kind::Invalid, kTooLarge, 0, 0},
        {"a stated size near 2^64", {{zero_frame(1, kBlock), kBlock}, {zero_frame(1, kBlock), ~0ull}},
         PackageError::Kind::Invalid, kTooLarge, 0, 0},
        // The frame and the blob state 1 GiB, and the frame is long enough to deliver it, but
        // it delivers 8 MiB and breaks.
        {"stating 1 GiB, delivering 8 MiB", {{stating_more, 1ull << 30}}, PackageError::Kind::Io,
         "Data corruption detected", 8 << 20, 1ull << 30},
        // No size in the frame: it delivers 8 MiB, which its digest then judges.
        {"sizeless frame under a stated 1 GiB", {{zero_frame(64, std::nullopt), 1ull << 30}},
         PackageError::Kind::Invalid, "blob digest mismatch", 8 << 20, 16 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = package_with(c.blobs);
        for (const Reader& reader : readers()) {
            SCOPED_TRACE(reader.name);
            const std::int64_t growth = peak_growth([&] {
                try {
                    reader.read(file);
                    ADD_FAILURE() << "read succeeded";
                } catch (const PackageError& e) {
                    EXPECT_EQ(e.kind(), c.kind) << e.what();
                    EXPECT_EQ(e.detail(), c.detail);
                }
            });
            // Room for the allocator, huge-page rounding and the sanitizers' shadow of what is
            // written and freed.
            const auto allowed = static_cast<std::int64_t>(4 * file.size() + c.delivered + c.delivered / 4 +
                                                           c.reserved / kFreedShadow) +
                                 (8 << 20);
            EXPECT_LE(growth, allowed) << "file of " << file.size() << " bytes";
        }
    }
}

// A blob that the reader never decodes does not count: a raw blob's stated size is charged as it
// stands, and the limit is inclusive.
TEST(HostilePackage, LimitIsOnTheTotalStated) {
    Application app;
    app.add_blob(random_bytes(64, 1));
    app.tiles.push_back({0, 0, 0, 0, {{0x4C014, 64, 0, 0, 64, 5}}});
    json message = capnp_to_json(write_bytes(app));
    ASSERT_EQ(message["blobs"][0]["codec"], "raw");
    message["blobs"][0]["uncompressedSize"] = std::to_string(kLimit);
    EXPECT_EQ(read_bytes(capnp_from_json(message)), app);
    message["blobs"][0]["uncompressedSize"] = std::to_string(kLimit + 1);
    try {
        read_bytes(capnp_from_json(message));
        ADD_FAILURE() << "read succeeded";
    } catch (const PackageError& e) {
        EXPECT_EQ(e.kind(), PackageError::Kind::Invalid);
        EXPECT_EQ(e.detail(), kTooLarge);
    }
}

// `size` zero bytes that cost no memory until written, which nothing does.
BlobBytes untouched_zeros(std::size_t size) {
    void* memory = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    const std::shared_ptr<void> owner(memory, [size](void* p) { munmap(p, size); });
    return BlobBytes(owner, static_cast<const std::uint8_t*>(memory), size);
}

Blob zero_blob(std::size_t size) {
    Blob blob{{}, untouched_zeros(size)};
    SHA256(blob.bytes.data(), blob.bytes.size(), blob.digest.data());
    return blob;
}

// Honest packages read back at the cost of what they hold. The byte reader is given its input and
// adds the decoded bytes and a copy of the blobs stored raw. The descriptor reader adds what it
// reads of the file and the decoded bytes; blobs stored raw stay where they were read.
TEST(HostilePackage, HonestPackagesCostWhatTheyHold) {
    struct Case {
        const char* name;
        Blob blob;
        std::uint64_t decoded;  // by zstd
    };
    Blob random{{}, random_bytes(32 << 20, 7)};
    random.digest = sha256(random.bytes);
    const Case cases[] = {
        {"64 MiB stored as zstd", zero_blob(64 << 20), 64 << 20},
        {"32 MiB stored raw", random, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application app;
        app.blobs.push_back(c.blob);
        app.tiles.push_back({0, 0, 0, 0, {{0x4C014, 64, 0, 0, 64, 5}}});
        const Bytes file = write_bytes(app);
        const std::uint64_t raw = c.decoded == 0 ? c.blob.bytes.size() : 0;
        for (const Reader& reader : readers()) {
            SCOPED_TRACE(reader.name);
            const std::uint64_t cost = c.decoded + (reader.name == "parse" ? raw : file.size());
            Application back;
            const std::int64_t growth = peak_growth([&] { back = reader.read(file); });
            EXPECT_EQ(back, app);
            EXPECT_LE(growth, static_cast<std::int64_t>(cost + (12 << 20)));
        }
    }
}

// What the reader would refuse, the writer refuses before it compresses or writes anything.
TEST(HostilePackage, WriterRefusesWhatTheReaderWould) {
    Application app;
    app.blobs.push_back({{}, untouched_zeros(kLimit / 2)});
    app.blobs.push_back({{}, untouched_zeros(kLimit / 2 + 1)});
    app.tiles.push_back({0, 0, 0, 0, {{0x4C014, 64, 0, 0, 64, 5}}});
    FileDescriptor out = empty_memory_file();
    FileDescriptor kept(dup(out.get()));
    try {
        app.write(std::move(out));
        ADD_FAILURE() << "written";
    } catch (const PackageError& e) {
        EXPECT_EQ(e.kind(), PackageError::Kind::Invalid);
        EXPECT_EQ(e.detail(), kTooLarge);
    }
    EXPECT_TRUE(contents(kept.get()).empty());
}

}  // namespace
}  // namespace vqu::package
