// Package files: round trips through our writer and reader, the writer's refusals, and the
// reader's refusals of files made with the real capnp tool from a JSON description or patched
// byte by byte.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/orphan.h>
#include <capnp/serialize.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "package_testing.hpp"
#include "schema/application.capnp.h"
#include "vqu/package/application.hpp"
#include "vqu/package/error.hpp"
#include "vqu/support/memory_map.hpp"
#include "vqu/support/sha256.hpp"
#include "vqu/testing/log_capture.hpp"
#include "writer.hpp"

namespace vqu::package {
namespace {

using json = nlohmann::ordered_json;
using namespace testing;
using vqu::testing::LogCapture;

// Word count the tests treat as the reader's limit, 2^23 words or 64 MiB. A message of kLimitWords
// - 1 words reads back and one of kLimitWords is refused, so the writer's refusal names 8388607.
constexpr std::uint64_t kLimitWords = 8'388'608;

// Copies four bytes at `at` into a host-order integer, which matches Cap'n Proto's little-endian
// fields on a little-endian host. The caller keeps at + 4 within the span, since nothing is
// checked.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// Overwrites four existing bytes in place and never grows `bytes`, so `at` + 4 must already lie
// inside it.
void put_le32(Bytes& bytes, std::size_t at, std::uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }

// Sizes in words of the segments that the file's table announces.
std::vector<std::uint32_t> segment_sizes(std::span<const std::uint8_t> file) {
    // The table's first word holds the segment count minus one, and one 32-bit size per segment
    // follows it. A first word of 0 therefore means one segment, with its size at byte 4.
    std::vector<std::uint32_t> sizes;
    const std::uint32_t count = le32(file, 0) + 1;
    for (std::uint32_t i = 0; i < count; ++i) sizes.push_back(le32(file, 4 + 4 * i));
    return sizes;
}

// Adds the announced segment sizes, not counting the table itself. 64 bits keep the sum of up to
// 2^32 sizes from wrapping.
std::uint64_t message_words(std::span<const std::uint8_t> file) {
    std::uint64_t total = 0;
    for (std::uint32_t size : segment_sizes(file)) total += size;
    return total;
}

// Byte offset of what the struct or list pointer at byte `at` points to, in a single-segment file.
std::size_t pointee(std::span<const std::uint8_t> file, std::size_t at) {
    // A pointer's low two bits give its kind, and the upper 30 bits give a signed word offset
    // counted from the end of the pointer. The arithmetic shift of the signed value keeps negative
    // offsets. For example, offset bits 0x10 << 2 at byte 8 give 8 + 8 + 128 = 144.
    const std::int32_t offset = static_cast<std::int32_t>(le32(file, at)) >> 2;
    return at + 8 + 8 * static_cast<std::ptrdiff_t>(offset);
}

// Byte offset of pointer slot `slot` of the struct that the pointer at byte `at` points to.
std::size_t slot_of(std::span<const std::uint8_t> file, std::size_t at, unsigned slot) {
    // The low 16 bits of a struct pointer's second word count its data words, and the pointer
    // section follows them. For a root of 2 data words, slot 1 lies at pointee + 8 * 3.
    const std::uint32_t data_words = le32(file, at + 4) & 0xFFFF;
    return pointee(file, at) + 8 * (data_words + slot);
}

// Byte offset of pointer slot `slot` of the root struct in a single-segment file.
std::size_t root_slot(std::span<const std::uint8_t> file, unsigned slot) { return slot_of(file, 8, slot); }

// Byte offset of the first element of the composite list whose pointer is at byte `at`.
std::size_t first_element(std::span<const std::uint8_t> file, std::size_t at) { return pointee(file, at) + 8; }

// Turns the list pointer at byte `at` into a struct pointer, which no list getter accepts.
void break_list_pointer(Bytes& file, std::size_t at) { put_le32(file, at, le32(file, at) & ~3u); }

// JSON text cannot carry bytes that are not UTF-8: a marker goes through the tool and is then
// patched into "ab", 0xFF, "c" in the binary file.
constexpr char kBadTextMarker[] = "ab\x01" "c";
// Returns the marker, which passes through JSON; the written file only becomes invalid UTF-8 after
// patch_bad_texts. The literal is split after "\x01" so that the hex escape does not swallow the
// 'c'.
std::string text_with_bad_byte() { return kBadTextMarker; }

// Sets byte 2 of every occurrence to 0xFF, which gives the one-byte error at index 2 that the Utf8
// refusals expect. The search resumes one byte past each match, so overlapping matches are not
// missed.
void patch_bad_texts(Bytes& file) {
    const std::string_view marker(kBadTextMarker);
    for (auto it = file.begin(); (it = std::search(it, file.end(), marker.begin(), marker.end())) != file.end(); ++it)
        it[2] = 0xFF;
}

// Expected refusal: the kind must match, and the detail is compared only when it is not empty.
struct Refusal {
    PackageError::Kind kind;
    std::string detail;  // empty: any text
};

// Both readers, on the bytes and on a file holding them, refuse alike.
void expect_refusal(std::span<const std::uint8_t> file, const Refusal& want) {
    // The same bytes go to the in-memory parser and, through a memory-backed file, to the
    // descriptor reader. Both must throw the same kind and detail.
    const std::function<void()> readers[] = {[&] { Application::parse(file); },
                                             [&] { Application::read(memory_file(file)); }};
    for (const auto& read : readers) {
        try {
            read();
            // ADD_FAILURE rather than a fatal assertion, so that the second reader is still tried
            // after the first wrongly succeeds.
            ADD_FAILURE() << "read succeeded";
        } catch (const PackageError& e) {
            // Kind names are compared instead of enum values, so a mismatch prints readable names,
            // with what() as context.
            EXPECT_EQ(PackageError::kind_name(e.kind()), PackageError::kind_name(want.kind)) << e.what();
            if (!want.detail.empty()) {
                EXPECT_EQ(e.detail(), want.detail);
            }
            EXPECT_EQ(std::string(e.what()).find('\0'), std::string::npos);
        }
    }
}

// Smallest application the writer accepts: one 64-byte blob and one tile whose single segment
// covers those 64 bytes. An application with no tiles is refused.
Application with_tiles() {
    Application app;
    app.add_blob(pattern_bytes(64));
    app.tiles.push_back({0, 0, 0, 0, {{0x4C014, 64, 0, 0, 64, 5}}});
    return app;
}

// Reads back equal, and the capnp tool's JSON view shows the stored fields. uncompressedSize
// appears as the string "600" because the Cap'n Proto JSON codec writes 64-bit integers as
// strings. Blob 1 is raw, so its stored data equals the model's bytes.
TEST(PackageFile, RoundTripKeepsEveryField) {
    const Application app = sample_application();
    const Bytes file = write_bytes(app);
    EXPECT_EQ(read_bytes(file), app);

    const json message = capnp_to_json(file);
    EXPECT_EQ(message["schemaVersion"], 1);
    EXPECT_EQ(message["target"], std::string(memory_map::kTarget));
    EXPECT_EQ(message["tileMemoryBase"], memory_map::kTileMemoryBase);
    EXPECT_EQ(message["tileMemorySize"], memory_map::kTileMemorySize);
    EXPECT_EQ(message["blobs"][0]["codec"], "zstd");
    EXPECT_EQ(message["blobs"][0]["uncompressedSize"], "600");
    EXPECT_EQ(message["blobs"][1]["codec"], "raw");
    EXPECT_EQ(json_data(message["blobs"][1]["data"]), app.blobs[1].bytes);
    const Digest digest = app.build_digest();
    EXPECT_EQ(json_data(message["buildDigest"]), Bytes(digest.begin(), digest.end()));
}

TEST(PackageFile, SmallPackageIsOneSegment) {
    const Bytes file = write_bytes(with_tiles());
    // A first table word of 0 means one segment, and the file is exactly the 8-byte table plus
    // that segment's words, with no trailing bytes.
    EXPECT_EQ(le32(file, 0), 0u);
    EXPECT_EQ(file.size(), 8 + 8 * std::size_t{le32(file, 4)});
}

TEST(PackageFile, LargePackagesSpanSegments) {
    // Three random 20,000-byte blobs do not compress, so they enlarge the message enough for the
    // writer to spread it over more than one segment.
    Application app;
    for (std::uint32_t i = 0; i < 3; ++i) {
        app.add_blob(random_bytes(20'000, i));
        app.tiles.push_back({i, 0, 0, 0, {{0x4C000, 20'000, i, 0, 20'000, 0}}});
    }
    const Bytes file = write_bytes(app);
    EXPECT_GT(segment_sizes(file).size(), 1u);
    EXPECT_EQ(read_bytes(file), app);
}

TEST(PackageFile, ReadsMessagesOfManySmallSegments) {
    const Application app = sample_application();
    // The tool re-encodes the same message into more than ten segments, and the reader must follow
    // pointers across all of them.
    const Bytes file = capnp_from_json(capnp_to_json(write_bytes(app)), 16);
    EXPECT_GT(segment_sizes(file).size(), 10u);
    EXPECT_EQ(read_bytes(file), app);
}

TEST(PackageFile, CodecIsZstdOnlyWhenStrictlyShorter) {
    // Grow a zero run after random bytes until the level-3 frame is exactly as long as the bytes.
    Bytes equal;
    // The same 300 random bytes (seed 3) are tried with 0, 1, 2 ... trailing zeros until the
    // level-3 frame is exactly as long as the input. ZSTD_compressBound sizes the buffer so
    // compression cannot fail for lack of room. An error code is a huge size_t, so it never equals
    // the candidate size.
    for (std::size_t zeros = 0; zeros < 400 && equal.empty(); ++zeros) {
        Bytes candidate = random_bytes(300, 3);
        candidate.resize(300 + zeros, 0);
        std::vector<std::uint8_t> frame(ZSTD_compressBound(candidate.size()));
        if (ZSTD_compress(frame.data(), frame.size(), candidate.data(), candidate.size(), 3) == candidate.size())
            equal = candidate;
    }
    ASSERT_FALSE(equal.empty());

    // Expected codecs: an empty blob stays raw, a blob whose frame is only as long as itself stays
    // raw, 5000 repeated 'x' bytes shrink and use zstd, and random bytes stay raw. The size is
    // stated whatever the codec.
    Application app;
    app.add_blob({});
    app.add_blob(equal);
    app.add_blob(Bytes(5000, 'x'));
    app.add_blob(random_bytes(777, 9));
    // A tile without segments satisfies the no-tiles rule without referring to any blob.
    app.tiles.push_back({0, 0, 0, 0, {}});
    const Bytes file = write_bytes(app);
    const json message = capnp_to_json(file);
    const char* codecs[] = {"raw", "raw", "zstd", "raw"};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(message["blobs"][i]["codec"], codecs[i]);
        EXPECT_EQ(message["blobs"][i]["uncompressedSize"], std::to_string(app.blobs[i].bytes.size()));
    }
    EXPECT_EQ(read_bytes(file), app);
}

TEST(PackageFile, LogEvents) {
    const Application app = sample_application();
    Bytes file;
    std::vector<std::string> write_lines;
    {
        // The "debug" level lets the per-blob debug lines through. Blob 0's compressed size is
        // taken from the written file, because it depends on zstd's output.
        LogCapture log("debug");
        file = app.serialize();
        const json message = capnp_to_json(file);
        const std::size_t frame0 = json_data(message["blobs"][0]["data"]).size();
        ASSERT_EQ(log.lines().size(), 4u);
        EXPECT_EQ(log.lines()[0], "INFO writing application package tiles=2 blobs=2");
        EXPECT_EQ(log.lines()[1], "DEBUG encoded package blob blob=0 raw_bytes=600 compressed_bytes=" +
                                      std::to_string(frame0));
        EXPECT_TRUE(log.lines()[2].starts_with("DEBUG encoded package blob blob=1 raw_bytes=100 compressed_bytes="));
        EXPECT_EQ(log.lines()[3], "INFO application package written digest=" + hex_digest(app.build_digest()));
        write_lines = log.lines();
    }
    {
        LogCapture log("debug");
        // Writing to a descriptor must log exactly the lines that serialize() logs.
        app.write(empty_memory_file());
        EXPECT_EQ(log.lines(), write_lines);
    }
    // Both readers log the same two lines, including the tile and blob counts and the compiler
    // version read from the file.
    const std::vector<std::string> read_lines = {"INFO reading application package",
                                                 "INFO application package read tiles=2 blobs=2 compiler=0.1.0-test"};
    {
        LogCapture log("debug");
        Application::parse(file);
        EXPECT_EQ(log.lines(), read_lines);
    }
    {
        LogCapture log("debug");
        Application::read(memory_file(file));
        EXPECT_EQ(log.lines(), read_lines);
    }
}

TEST(PackageFile, ReadsExactlyTheMessageFromAStream) {
    Bytes file = write_bytes(sample_application());
    const std::string tail = "trailing bytes";
    // Bytes after the message are ignored by the byte parser.
    file.insert(file.end(), tail.begin(), tail.end());
    EXPECT_EQ(read_bytes(file), sample_application());

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    FileDescriptor read_end(pipe_fds[0]);
    {
        // The inner scope closes the write end, so read_all below meets end-of-file after the
        // tail.
        FileDescriptor write_end(pipe_fds[1]);
        // The whole file must fit in the pipe's buffer (64 KiB by default on Linux), otherwise
        // write_all would block with no reader running.
        ASSERT_LT(file.size(), 65536u);
        write_all(write_end.get(), file);
    }
    // read() takes and closes a duplicate, so read_end stays open to show that the reader stopped
    // exactly at the message's end and left the tail unread.
    EXPECT_EQ(Application::read(FileDescriptor(dup(read_end.get()))), sample_application());
    const Bytes rest = read_all(read_end.get());
    EXPECT_EQ(std::string(rest.begin(), rest.end()), tail);
}

// The byte reader takes a message wherever it lies in memory, copying it only when it is not
// word-aligned.
TEST(PackageFile, ParsesBytesAtAnyAlignment) {
    const Bytes file = write_bytes(sample_application());
    for (std::size_t shift = 0; shift < 8; ++shift) {
        SCOPED_TRACE(shift);
        // uint64_t storage is 8-byte aligned. Two extra words leave room for the file shifted by
        // up to 7 bytes: size / 8 + 2 words hold at least size + 7 bytes.
        std::vector<std::uint64_t> storage(file.size() / 8 + 2);
        auto* at = reinterpret_cast<std::uint8_t*>(storage.data()) + shift;
        std::memcpy(at, file.data(), file.size());
        EXPECT_EQ(Application::parse({at, file.size()}), sample_application());
        // One byte short at each alignment must still fail as premature EOF, not read past the
        // span.
        expect_refusal({at, file.size() - 1}, {PackageError::Kind::Capnp, "premature EOF"});
    }
}

TEST(PackageFile, ClosesTheFileOnEveryPath) {
    const Bytes good = write_bytes(sample_application());
    const Bytes bad = {1, 2, 3};
    for (const Bytes* file : {&good, &bad}) {
        // The good file is read successfully and the three-byte file fails framing. In both cases
        // read() must close the descriptor, which fcntl then reports as -1.
        FileDescriptor fd = memory_file(*file);
        const int number = fd.get();
        try {
            Application::read(std::move(fd));
        } catch (const PackageError&) {
        }
        EXPECT_EQ(fcntl(number, F_GETFD), -1);
    }
    FileDescriptor out = empty_memory_file();
    const int number = out.get();
    // An application with no tiles is refused, and write() must still close the descriptor it was
    // given.
    EXPECT_THROW(Application().write(std::move(out)), PackageError);
    EXPECT_EQ(fcntl(number, F_GETFD), -1);
}

// A decoded size that the file states but the frame cannot deliver reserves nothing.
TEST(PackageFile, ForgedSizesReserveNoMemory) {
    Application app = with_tiles();
    // 4096 zero bytes compress, so blob 1 is stored as zstd, as the assertion checks.
    app.add_blob(Bytes(4096, 0));
    const json base = capnp_to_json(write_bytes(app));
    ASSERT_EQ(base["blobs"][1]["codec"], "zstd");

    // Stated size far above the content, as far as the limit on all blobs together allows: the
    // frame's own size decides, and the blob reads back. Further, the package is refused.
    json larger = base;
    // 2048 * 0x9C000 = 1,308,622,848 bytes, the limit named in the refusal. Subtracting blob 0's
    // 64 bytes makes the stated sizes of both blobs add up exactly to the limit, which is still
    // accepted.
    larger["blobs"][1]["uncompressedSize"] = std::to_string(2048ull * 0x9C000 - 64);
    EXPECT_EQ(read_bytes(capnp_from_json(larger)), app);
    // INT64_MAX stated bytes push the total past the limit, so the package is refused before any
    // decoding.
    larger["blobs"][1]["uncompressedSize"] = "9223372036854775807";
    expect_refusal(capnp_from_json(larger), {PackageError::Kind::Invalid,
                                             "package blobs exceed the reader's limit of 1308622848 decoded bytes"});

    // A frame header claiming 3 GiB of content behind a handful of bytes.
    Bytes frame = json_data(base["blobs"][1]["data"]);
    ZSTD_frameHeader header;
    // A return of 0 means the real frame's header parses completely.
    ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
    Bytes forged(ZSTD_compressBound(0) + 16);
    // Compressing no input gives a minimal valid frame, whose first six bytes are then replaced by
    // the forged magic, descriptor and content size.
    const std::size_t made = ZSTD_compress(forged.data(), forged.size(), nullptr, 0, 3);
    ASSERT_FALSE(ZSTD_isError(made));
    forged.resize(made);
    // Single-segment frame with an 8-byte content size: descriptor 0xE0 then the size.
    const Bytes claim = {0x28, 0xB5, 0x2F, 0xFD, 0xE0, 0, 0, 0, 0xC0, 0, 0, 0, 0};
    forged.erase(forged.begin(), forged.begin() + 6);
    forged.insert(forged.begin(), claim.begin(), claim.end());
    json hostile = base;
    hostile["blobs"][1]["data"] = data_json(forged);
    // 1 GiB is within the limit, so this refusal must come from decoding the frame, not from the
    // stated size.
    hostile["blobs"][1]["uncompressedSize"] = "1073741824";

    // ru_maxrss is the peak resident size in KiB on Linux. Growth under 256 * 1024 KiB shows that
    // neither the stated 1 GiB nor the frame's 3 GiB were allocated.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    expect_refusal(capnp_from_json(hostile), {PackageError::Kind::Io, ""});
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "KiB more resident";
}

TEST(PackageWriter, RefusesInvalidApplicationsBeforeWriting) {
    LogCapture log("trace");
    FileDescriptor out = empty_memory_file();
    // The duplicate stays open after `out` is moved into write(), so the memory file can be
    // checked for being empty afterwards.
    FileDescriptor kept(dup(out.get()));
    // Owning write, borrowed-descriptor write and in-memory serialize must all give the same
    // refusal.
    const std::function<void()> writers[] = {[&] { Application().write(std::move(out)); },
                                             [&] { write_to(Application(), kept.get()); },
                                             [&] { Application().serialize(); }};
    for (const auto& write : writers) {
        try {
            write();
            ADD_FAILURE() << "written";
        } catch (const PackageError& e) {
            EXPECT_STREQ(e.what(), "invalid package: application has no tiles");
        }
    }
    EXPECT_TRUE(contents(kept.get()).empty());
    // Even at trace level no line is logged, so the refusal comes before the "writing" line.
    EXPECT_TRUE(log.lines().empty());
}

TEST(PackageWriter, WritesToABorrowedDescriptorAndLeavesItOpen) {
    const Application app = sample_application();
    FileDescriptor out = empty_memory_file();
    write_to(app, out.get());
    EXPECT_NE(fcntl(out.get(), F_GETFD), -1);
    EXPECT_EQ(contents(out.get()), app.serialize());

    // Writing to /dev/full fails with ENOSPC, which is reported as a Capnp error. The borrowed
    // descriptor must stay open after both success and failure.
    FileDescriptor full = open_file("/dev/full", O_WRONLY);
    try {
        write_to(app, full.get());
        ADD_FAILURE() << "written";
    } catch (const PackageError& e) {
        EXPECT_STREQ(e.what(), "Cap'n Proto error: No space left on device (os error 28)");
    }
    EXPECT_NE(fcntl(full.get(), F_GETFD), -1);
}

TEST(PackageWriter, ReportsAFailingSink) {
    try {
        // The owning write gives the same kind and text as the borrowed one when the sink fails.
        with_tiles().write(open_file("/dev/full", O_WRONLY));
        ADD_FAILURE() << "written";
    } catch (const PackageError& e) {
        EXPECT_EQ(e.kind(), PackageError::Kind::Capnp);
        EXPECT_STREQ(e.what(), "Cap'n Proto error: No space left on device (os error 28)");
    }
}

void expect_too_large(const Application& app) {
    FileDescriptor out = empty_memory_file();
    FileDescriptor kept(dup(out.get()));
    // The owning write and serialize() must both refuse with the word limit, and the file stays
    // empty.
    const std::function<void()> writers[] = {[&] { app.write(std::move(out)); }, [&] { app.serialize(); }};
    for (const auto& write : writers) {
        try {
            write();
            ADD_FAILURE() << "written";
        } catch (const PackageError& e) {
            EXPECT_EQ(e.kind(), PackageError::Kind::Invalid);
            EXPECT_EQ(e.detail(), "package message exceeds the reader's limit of 8388607 words");
        }
    }
    EXPECT_TRUE(contents(kept.get()).empty());
}

// Puts `bytes` with their digest in place of blob `index`.
void replace_blob(Application& app, std::size_t index, Bytes bytes) {
    // A scratch application's add_blob stores the bytes with their digest, which is then moved
    // into slot `index` of `app`.
    Application store;
    store.add_blob(std::move(bytes));
    app.blobs[index] = std::move(store.blobs[0]);
}

// The largest message the reader takes whole (the limit less the root pointer, which it charges
// twice) is written and read back; one word more is refused before anything reaches the file.
TEST(PackageWriter, WritesOnlyWhatTheReaderTakes) {
    Application app = with_tiles();
    app.blobs.push_back({});
    // Random bytes stay raw, so 8 more bytes cost about one more word. Each attempt adds the
    // missing words times 8 to the blob. If the writer refuses, the blob shrinks by 64 bytes and
    // the loop tries again. Four attempts are enough to land on kLimitWords - 1.
    std::size_t size = 1024;
    Bytes file;
    for (int attempt = 0; attempt < 4; ++attempt) {
        replace_blob(app, 1, random_bytes(size, 11));
        try {
            file = write_bytes(app);
        } catch (const PackageError&) {
            size -= 64;
            continue;
        }
        const std::uint64_t words = message_words(file);
        if (words == kLimitWords - 1) break;
        // Example: a message of W words grows by (8,388,607 - W) * 8 bytes of blob for the next
        // attempt.
        size += static_cast<std::size_t>(kLimitWords - 1 - words) * 8;
    }
    ASSERT_EQ(message_words(file), kLimitWords - 1);
    EXPECT_EQ(read_bytes(file), app);

    // Eight more bytes make the message one word larger than the largest accepted one, so the
    // writer must refuse it.
    replace_blob(app, 1, random_bytes(size + 8, 11));
    expect_too_large(app);
}

TEST(PackageWriter, RefusesListsAndTextsBeyondTheLimits) {
    Application many_pages = with_tiles();
    // 17 million page indices, 70 MiB of text, and 2,800,000 tiles each exceed the limit alone. At
    // 3 words per tile, 8,400,000 > 8,388,607.
    many_pages.host_exchange.pages = {{0, 8}};
    many_pages.host_exchange.attach_order.assign(17'000'000, 0);
    expect_too_large(many_pages);

    Application long_text = with_tiles();
    long_text.compiler_version.assign(70u << 20, 'v');
    expect_too_large(long_text);

    Application many_tiles;
    many_tiles.add_blob({1});
    for (std::uint32_t i = 0; i < 2'800'000; ++i) many_tiles.tiles.push_back({i, 0, 0, 0, {}});
    expect_too_large(many_tiles);
}

// The count at which the tile list alone stops fitting is one that write() refuses, so a caller
// that trusts tiles_fit_message() never refuses a package write() would take.
TEST(PackageWriter, TileListThatCannotFitIsKnownFromItsCount) {
    // Tiles with 0 and 1 segments each. Binary search between 1, which fits, and 2^32, which does
    // not, keeps that invariant until the two are adjacent. `refused` is then the smallest count
    // tiles_fit_message rejects.
    for (const std::uint64_t segments : {0u, 1u}) {
        SCOPED_TRACE(segments);
        std::uint64_t fits = 1;
        std::uint64_t refused = std::uint64_t{1} << 32;
        ASSERT_TRUE(tiles_fit_message(fits, segments));
        ASSERT_FALSE(tiles_fit_message(refused, segments));
        while (refused - fits > 1) {
            const std::uint64_t middle = fits + (refused - fits) / 2;
            (tiles_fit_message(middle, segments) ? fits : refused) = middle;
        }
        Application app;
        app.add_blob({1});
        const Segment empty{memory_map::kTileMemoryBase, 0, 0, 0, 0, 0};
        // Reserving first avoids repeated reallocation while millions of tiles are pushed.
        app.tiles.reserve(refused);
        for (std::uint32_t i = 0; i < refused; ++i)
            app.tiles.push_back({i, 0, 0, 0, std::vector<Segment>(segments, empty)});
        // The smallest count the check rejects must also be refused by the writer itself.
        expect_too_large(app);
    }
    // Counts that would overflow the word arithmetic must come back false instead of wrapping to a
    // small size.
    EXPECT_TRUE(tiles_fit_message(0, 0));
    EXPECT_FALSE(tiles_fit_message(UINT64_MAX, 1));
    EXPECT_FALSE(tiles_fit_message(1, UINT64_MAX));
    EXPECT_FALSE(tiles_fit_message(UINT64_MAX / 8, 1));
    EXPECT_EQ(message_too_large().detail(), "package message exceeds the reader's limit of 8388607 words");
}

TEST(PackageReader, RefusesBadFraming) {
    const Bytes good = write_bytes(sample_application());
    const Refusal premature{PackageError::Kind::Capnp, "premature EOF"};
    expect_refusal({}, premature);
    // Every prefix up to 63 bytes is tried, then every 97th, each as premature EOF.
    for (std::size_t size = 1; size < good.size(); size += (size < 64 ? 1 : 97)) {
        SCOPED_TRACE(size);
        expect_refusal(std::span(good).first(size), premature);
    }

    struct Case {
        const char* name;
        Bytes file;
        Refusal want;
    };
    const std::string too_large =
        "Message is too large.  To increase the limit on the receiving end, see capnp::ReaderOptions.";
    // Builds a file from 32-bit words: the segment count minus one, the sizes, then any content.
    auto table = [](std::vector<std::uint32_t> words) {
        Bytes bytes(4 * words.size());
        for (std::size_t i = 0; i < words.size(); ++i) put_le32(bytes, 4 * i, words[i]);
        return bytes;
    };
    // Case notes: 511 announces 512 segments. 0xFFFFFFFF plus one wraps to zero segments. Two
    // segments of 8,388,608 + 1 words exceed the limit together. The table of three sizes lacks
    // its padding word. A zero root pointer reads as a default struct, whose schema version 0
    // fails the header check.
    const Case cases[] = {
        {"512 segments", table({511, 0}), {PackageError::Kind::Capnp, "Message has too many segments."}},
        {"zero segments", table({0xFFFFFFFF, 0}), {PackageError::Kind::Capnp, "Message has too many segments."}},
        {"one word over the limit", table({0, 8'388'609}), {PackageError::Kind::Capnp, too_large}},
        {"over the limit in all", table({1, 8'388'608, 1, 0}), {PackageError::Kind::Capnp, too_large}},
        {"at the limit, then short", table({0, 8'388'608, 0, 0}), premature},
        {"table cut short", table({2, 1, 1}), premature},
        {"empty first segment", table({0, 0}), {PackageError::Kind::Capnp, "Message did not contain a root pointer."}},
        {"root pointer out of bounds", table({0, 1, 0x10 << 2, 0x000A0002}),
         {PackageError::Kind::Capnp, "Message contained out-of-bounds struct pointer."}},
        {"root not a struct", table({0, 1, 0x00000001, 0x00000002}),
         {PackageError::Kind::Capnp, "Message contains non-struct pointer where struct pointer was expected."}},
        {"null root", table({0, 1, 0, 0}), {PackageError::Kind::Invalid, "incompatible package header"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each crafted file must be refused alike by both readers.
        expect_refusal(c.file, c.want);
    }
}

// The reader follows no more than its limit of words, counting every word it follows and the root
// pointer twice: a message one word short of the limit is read whole, and one of the limit itself,
// which the framing still lets through, is refused as it is followed. The message is built here, in
// one segment that a second blob (zero bytes, stored raw) fills to the size tried, because the
// writer refuses the larger one; the first size is cut from the second, to build 64 MiB only once.
TEST(PackageReader, FollowsNoMoreThanItsLimitOfWords) {
    Application app = with_tiles();
    // Second blob: the digest of no bytes and no data. It is filled to the size under test further
    // down.
    app.blobs.push_back({sha256({}), Bytes{}});
    const Bytes source = write_bytes(app);
    // Copied into words, because FlatArrayMessageReader needs word-aligned memory.
    kj::Array<capnp::word> source_words = kj::heapArray<capnp::word>(source.size() / sizeof(capnp::word));
    std::memcpy(source_words.begin(), source.data(), source.size());
    capnp::FlatArrayMessageReader source_message(source_words);

    // Room for the segment table and a segment of the limit: pages of zeros until written, so the
    // blob's bytes cost no memory here.
    const std::unique_ptr<capnp::word, decltype(&std::free)> memory(
        static_cast<capnp::word*>(std::calloc(1 + kLimitWords, sizeof(capnp::word))), &std::free);
    ASSERT_NE(memory, nullptr);
    // The builder uses the zeroed buffer as its first segment and, with FIXED_SIZE, does not grow
    // that segment. The assertion in segment_words confirms everything stays in one segment.
    capnp::MallocMessageBuilder message(kj::arrayPtr(memory.get() + 1, kLimitWords),
                                        capnp::AllocationStrategy::FIXED_SIZE);
    message.setRoot(source_message.getRoot<wire::Application>());
    auto root = message.getRoot<wire::Application>();
    auto blob = root.getBlobs()[1];
    const auto segment_words = [&] {
        const auto segments = message.getSegmentsForOutput();
        EXPECT_EQ(segments.size(), 1u);
        return segments[0].size();
    };
    // Data is a byte list without a tag, so a data field of the remaining words times 8 bytes
    // fills the segment to exactly kLimitWords.
    blob.initData(static_cast<unsigned>((kLimitWords - segment_words()) * sizeof(capnp::word)));

    // Stores the digests and size of the blob's bytes as they now stand; gives the framed message.
    const auto seal = [&] {
        // Recomputes the blob digest, stated size, stored sha256 and build digest from the current
        // data, so only the message size can decide the outcome. It then writes the table {0,
        // words} in front and returns table plus segment.
        const capnp::Data::Builder data = blob.getData();
        app.blobs[1] = {sha256({data.begin(), data.size()}), BlobBytes(nullptr, data.begin(), data.size())};
        blob.setUncompressedSize(data.size());
        std::memcpy(blob.getSha256().begin(), app.blobs[1].digest.data(), app.blobs[1].digest.size());
        const Digest build = app.build_digest();
        std::memcpy(root.getBuildDigest().begin(), build.data(), build.size());
        const std::uint32_t table[2] = {0, static_cast<std::uint32_t>(segment_words())};
        std::memcpy(memory.get(), table, sizeof table);
        return std::span(reinterpret_cast<const std::uint8_t*>(memory.get()), sizeof(capnp::word) * (1 + table[1]));
    };

    const std::span<const std::uint8_t> at_limit = seal();
    ASSERT_EQ(message_words(at_limit), kLimitWords);
    // The framing accepts kLimitWords words, but following them exceeds the traversal limit.
    expect_refusal(at_limit, {PackageError::Kind::Capnp, "Exceeded message traversal limit.  See capnp::ReaderOptions."});

    // Disowning and truncating by one word shrinks the data in place, leaving the segment one word
    // smaller, as the next assertion checks.
    capnp::Orphan<capnp::Data> data = blob.disownData();
    data.truncate(data.get().size() - sizeof(capnp::word));
    blob.adoptData(kj::mv(data));
    const std::span<const std::uint8_t> below_limit = seal();
    ASSERT_EQ(message_words(below_limit), kLimitWords - 1);
    EXPECT_EQ(read_bytes(below_limit), app);
}

// A list of zero-sized elements costs the runtime one word per element: a few bytes announce
// millions of tiles. They are refused before the model grows to hold them: each element counts at
// its size in the schema (a tile 3 words, an entry point 2), and all of them together may take no
// more words than the file has: 17 here, one of the segment table and 16 of the segment.
TEST(PackageReader, RefusesAmplifiedLists) {
    // Layout in 32-bit halves: the two table words, then the root pointer, the data section and
    // ten pointers. The last two lines are list tags whose element counts the cases fill in.
    std::vector<std::uint32_t> words = {
        0, 16,                                 // one segment of 16 words
        0, 2 | (10 << 16),                     // root: 2 data words, 10 pointers
        1, 0x4C000, 0x9C000, 0,                // schemaVersion, tileMemoryBase, tileMemorySize
        0, 0,                                  // compilerVersion: null
        (8 << 2) | 1, (6 << 3) | 2,            // target: six bytes at word 13
        0, 0,                                  // blobs: null
        (7 << 2) | 1, (0 << 3) | 7,            // tiles: composite list of no words, tag at word 14
        0, 0, 0, 0, 0, 0, 0, 0,                // inputs, outputs, weights, hostExchange: null
        (3 << 2) | 1, (0 << 3) | 7,            // entryPoints: composite list of no words, tag at word 15
        0, 0,                                  // buildDigest: null
        0x32757176, 0x31,                      // "vqu21", NUL
        0, 0,                                  // tiles' tag: elements of (0 data, 0 pointers)
        0, 0,                                  // entry points' tag: the same
    };
    // Index of the low half of each tag: the element count sits in its upper 30 bits, hence the
    // shift by 2.
    const std::size_t tile_count = words.size() - 4;
    const std::size_t entry_count = words.size() - 2;
    const Refusal too_many{PackageError::Kind::Capnp, "Exceeded message traversal limit.  See capnp::ReaderOptions."};
    struct Case {
        const char* name;
        std::uint32_t tiles;
        std::uint32_t entries;
        Refusal want;
    };
    // At 3 words per tile and 2 per entry: 3 tiles cost 9 of the file's 17 words. 3 tiles plus 4
    // entries cost 9 + 8 = 17 and are read. 4 tiles plus 3 entries cost 12 + 6 = 18 and are
    // refused.
    const Case cases[] = {
        {"past the runtime's own limit", 8'000'000, 0, too_many},
        {"within the runtime's limit, far past the file", 2'000'000, 0, too_many},
        // Read as that many records, which validation then judges.
        {"a handful", 3, 0, {PackageError::Kind::Invalid, "duplicate physical tile 0"}},
        {"as many words as the file has", 3, 4, {PackageError::Kind::Invalid, "duplicate physical tile 0"}},
        {"one word more", 4, 3, too_many},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        words[tile_count] = c.tiles << 2;
        words[entry_count] = c.entries << 2;
        Bytes file(words.size() * 4);
        for (std::size_t i = 0; i < words.size(); ++i) put_le32(file, 4 * i, words[i]);
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        expect_refusal(file, c.want);
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        // Peak growth under 64 MiB shows that the refused counts never became millions of model
        // records.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB more resident";
    }
}

TEST(PackageReader, RefusesAnUnreadableSource) {
    try {
        // Reading a directory fails with EISDIR, which is reported as a Capnp error.
        Application::read(open_file("/", O_RDONLY | O_DIRECTORY));
        ADD_FAILURE() << "read";
    } catch (const PackageError& e) {
        EXPECT_EQ(e.kind(), PackageError::Kind::Capnp);
        EXPECT_STREQ(e.what(), "Cap'n Proto error: Is a directory (os error 21)");
    }
}

TEST(PackageReader, ChecksWhatTheFileSays) {
    const Application sample = sample_application();
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        Refusal want;
    };
    const Refusal header{PackageError::Kind::Invalid, "incompatible package header"};
    const Refusal blob_digest{PackageError::Kind::Invalid, "blob digest mismatch"};
    const Refusal build_digest{PackageError::Kind::Invalid, "build digest mismatch"};
    const Refusal bad_text{PackageError::Kind::Utf8, "invalid utf-8 sequence of 1 bytes from index 2"};
    // Order shown by these cases: the header comes before blobs, and blobs are checked one by one
    // in index order. Text conversion comes before validation, and validation before the build
    // digest. A missing target reads as empty text and fails the header check.
    const Case cases[] = {
        {"schema version 2", [](json& m) { m["schemaVersion"] = 2; }, header},
        {"other target", [](json& m) { m["target"] = "vqu22"; }, header},
        {"missing target", [](json& m) { m.erase("target"); }, header},
        {"target not UTF-8", [](json& m) { m["target"] = text_with_bad_byte(); }, bad_text},
        {"other tile memory base", [](json& m) { m["tileMemoryBase"] = 0x4C001; }, header},
        {"other tile memory size", [](json& m) { m["tileMemorySize"] = 0; }, header},
        {"header wins over blobs",
         [](json& m) {
             m["tileMemorySize"] = 1;
             m["blobs"][0]["codec"] = 7;
         },
         header},
        {"compiler version not UTF-8", [](json& m) { m["compilerVersion"] = text_with_bad_byte(); }, bad_text},
        {"unknown codec", [](json& m) { m["blobs"][1]["codec"] = 2; },
         {PackageError::Kind::SchemaEnum, "Enum value or union discriminant 2 was not present in the schema."}},
        {"unknown codec 65535", [](json& m) { m["blobs"][0]["codec"] = 65535; },
         {PackageError::Kind::SchemaEnum, "Enum value or union discriminant 65535 was not present in the schema."}},
        {"blobs are checked in order",
         [](json& m) {
             m["blobs"][0]["sha256"] = json::array();
             m["blobs"][1]["codec"] = 2;
         },
         blob_digest},
        {"sha256 of 31 bytes", [](json& m) { m["blobs"][0]["sha256"].erase(31); }, blob_digest},
        {"sha256 of 33 bytes", [](json& m) { m["blobs"][0]["sha256"].push_back(0); }, blob_digest},
        {"sha256 missing", [](json& m) { m["blobs"][1].erase("sha256"); }, blob_digest},
        {"sha256 changed", [](json& m) { m["blobs"][1]["sha256"][5] = (m["blobs"][1]["sha256"][5].get<int>() ^ 1); },
         blob_digest},
        {"raw data changed", [](json& m) { m["blobs"][1]["data"][0] = (m["blobs"][1]["data"][0].get<int>() ^ 1); },
         blob_digest},
        {"zstd size one short", [](json& m) { m["blobs"][0]["uncompressedSize"] = "599"; },
         {PackageError::Kind::Io, "Destination buffer is too small"}},
        {"zstd size zero", [](json& m) { m["blobs"][0]["uncompressedSize"] = "0"; },
         {PackageError::Kind::Io, "Destination buffer is too small"}},
        {"not a zstd frame", [](json& m) { m["blobs"][0]["data"] = json::array({1, 2, 3, 4, 5, 6, 7, 8}); },
         {PackageError::Kind::Io, ""}},
        // No frame at all decodes to no bytes, which the digest then judges.
        {"empty zstd data", [](json& m) { m["blobs"][0]["data"] = json::array(); }, blob_digest},
        {"zstd frame cut short", [](json& m) { m["blobs"][0]["data"].erase(m["blobs"][0]["data"].size() - 3); },
         {PackageError::Kind::Io, ""}},
        {"raw blob declared zstd", [](json& m) { m["blobs"][1]["codec"] = "zstd"; }, {PackageError::Kind::Io, ""}},
        {"zstd blob declared raw", [](json& m) { m["blobs"][0]["codec"] = "raw"; }, blob_digest},
        {"binding name not UTF-8", [](json& m) { m["outputs"][0]["name"] = text_with_bad_byte(); }, bad_text},
        {"binding dtype not UTF-8", [](json& m) { m["weights"][0]["dtype"] = text_with_bad_byte(); }, bad_text},
        {"host call name not UTF-8", [](json& m) { m["hostExchange"]["calls"][0]["name"] = text_with_bad_byte(); },
         bad_text},
        {"entry name not UTF-8", [](json& m) { m["entryPoints"][1]["name"] = text_with_bad_byte(); }, bad_text},
        {"conversion wins over validation",
         [](json& m) {
             m["tiles"][0]["segments"][0]["address"] = 0;
             m["entryPoints"][1]["name"] = text_with_bad_byte();
         },
         bad_text},
        {"segment below the window", [](json& m) { m["tiles"][0]["segments"][0]["address"] = 0x4BFFF; },
         {PackageError::Kind::Invalid, "invalid segment on tile 3"}},
        {"blob index out of range", [](json& m) { m["tiles"][1]["segments"][0]["blobIndex"] = 2; },
         {PackageError::Kind::Invalid, "invalid segment on tile 9"}},
        {"validation wins over the build digest",
         [](json& m) {
             m["hostExchange"]["pages"][1]["index"] = 1;
             m["buildDigest"] = json::array();
         },
         {PackageError::Kind::Invalid, "invalid host page table"}},
        {"segment flags changed", [](json& m) { m["tiles"][0]["segments"][1]["flags"] = 4; }, build_digest},
        {"entry command changed", [](json& m) { m["entryPoints"][0]["command"] = 9; }, build_digest},
        {"build digest missing", [](json& m) { m.erase("buildDigest"); }, build_digest},
        {"build digest of 31 bytes", [](json& m) { m["buildDigest"].erase(0); }, build_digest},
        {"only the header",
         [](json& m) {
             for (const char* key : {"blobs", "tiles", "inputs", "outputs", "weights", "hostExchange", "entryPoints",
                                     "buildDigest"})
                 m.erase(key);
         },
         {PackageError::Kind::Invalid, "application has no tiles"}},
    };
    const json base = capnp_to_json(write_bytes(sample));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json message = base;
        // Each change is applied to a fresh copy of the JSON and re-encoded by the tool. Markers
        // are patched afterwards, so the invalid byte never has to pass through JSON.
        c.change(message);
        Bytes file = capnp_from_json(message);
        patch_bad_texts(file);
        expect_refusal(file, c.want);
    }
}

TEST(PackageReader, AcceptsWhatTheRulesAllow) {
    const auto same = [](Application&) {};
    struct Case {
        const char* name;
        // The writer's input, the expected reading and the JSON change are given separately, so
        // that a case can accept a file our writer would not produce.
        std::function<void(Application&)> written;   // what our writer is given
        std::function<void(Application&)> expected;  // how the changed file then reads
        std::function<void(json&, const Application&)> change;
    };
    const Case cases[] = {
        {"raw blob with a wrong size", same, same,
         [](json& m, const Application&) { m["blobs"][1]["uncompressedSize"] = "12345"; }},
        {"zstd blob with a larger size", same, same,
         [](json& m, const Application&) { m["blobs"][0]["uncompressedSize"] = "601"; }},
        {"missing host exchange", [](Application& a) { a.host_exchange = HostExchange(); }, same,
         [](json& m, const Application&) { m.erase("hostExchange"); }},
        {"two equal blobs stay two", same, [](Application& a) { a.blobs.push_back(a.blobs[0]); },
         [](json& m, const Application& expected) {
             // The duplicated blob needs a build digest over the expected two-plus-one blobs,
             // otherwise the build digest check would refuse it.
             m["blobs"].push_back(m["blobs"][0]);
             m["buildDigest"] = data_json(expected.build_digest());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application written = sample_application();
        c.written(written);
        json message = capnp_to_json(write_bytes(written));
        Application expected = written;
        c.expected(expected);
        c.change(message, expected);
        EXPECT_EQ(read_bytes(capnp_from_json(message)), expected);
    }
}

// Pointer faults that JSON cannot express, patched into a single-segment file.
TEST(PackageReader, RefusesBrokenPointers) {
    // Re-encoding by the tool gives a one-segment layout, which the byte offsets below rely on, as
    // the assertion checks.
    const Bytes base = capnp_from_json(capnp_to_json(write_bytes(sample_application())));
    ASSERT_EQ(le32(base, 0), 0u);
    const std::size_t target = root_slot(base, 1);
    // The root's first data word holds schemaVersion.
    const std::size_t version = pointee(base, 8);
    ASSERT_EQ(le32(base, version), 1u);
    const std::uint32_t list_bits = le32(base, target + 4);
    // A list pointer's second word has the element size in its low 3 bits (2 means bytes) and the
    // count above them.
    ASSERT_EQ(list_bits, (6u << 3) | 2u);  // six bytes: "vqu21" and its NUL

    struct Case {
        const char* name;
        std::function<void(Bytes&)> patch;
        Refusal want;
    };
    // Case notes: size code 4 is 32-bit elements. Counts 5 and 0 leave no NUL at the end. An
    // offset of 0x100000 words points past the segment. The version case shows the header is
    // checked before the target is read. ORing 1 into the host-exchange pointer turns a struct
    // pointer into a list pointer.
    const Case cases[] = {
        {"target is a struct pointer", [&](Bytes& f) { break_list_pointer(f, target); },
         {PackageError::Kind::Capnp, "Message contains non-list pointer where text was expected."}},
        {"target of 32-bit elements", [&](Bytes& f) { put_le32(f, target + 4, (1u << 3) | 4u); },
         {PackageError::Kind::Capnp, "Message contains list pointer of non-bytes where text was expected."}},
        {"target without its NUL", [&](Bytes& f) { put_le32(f, target + 4, (5u << 3) | 2u); },
         {PackageError::Kind::Capnp, "Message contains text that is not NUL-terminated."}},
        {"target of no bytes", [&](Bytes& f) { put_le32(f, target + 4, 2u); },
         {PackageError::Kind::Capnp, "Message contains text that is not NUL-terminated."}},
        {"target out of bounds", [&](Bytes& f) { put_le32(f, target, (0x100000u << 2) | 1u); },
         {PackageError::Kind::Capnp, ""}},
        {"version 2 wins over a broken target",
         [&](Bytes& f) {
             put_le32(f, version, 2);
             break_list_pointer(f, target);
         },
         {PackageError::Kind::Invalid, "incompatible package header"}},
        {"blob list is a struct pointer", [&](Bytes& f) { break_list_pointer(f, root_slot(f, 2)); },
         {PackageError::Kind::Capnp, ""}},
        {"host exchange is a list pointer",
         [&](Bytes& f) { put_le32(f, root_slot(f, 7), le32(f, root_slot(f, 7)) | 1u); },
         {PackageError::Kind::Capnp, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = base;
        c.patch(file);
        expect_refusal(file, c.want);
    }
}

// Several faults in one file: the one met first in reading order is reported. Each case pairs a
// fault that comes earlier with one that comes later and would be reported on its own.
TEST(PackageReader, ReportsTheFirstFaultInReadingOrder) {
    // Blob 0 of the sample is stored zstd: uncompressedSize at byte 0 and codec at byte 8 of its
    // data section, then the sha256 and data pointers.
    const auto blob0 = [](const Bytes& f) { return first_element(f, root_slot(f, 2)); };
    const Refusal bad_text{PackageError::Kind::Utf8, "invalid utf-8 sequence of 1 bytes from index 2"};
    struct Case {
        const char* name;
        std::function<void(json&)> change;  // before conversion by the capnp tool
        std::function<void(Bytes&)> patch;  // on the converted file
        Refusal want;
    };
    const auto none = [](json&) {};
    // In each pair the fault that is met first in reading order is reported: data before the
    // codec, decoding before the stored digest, and root slot 3 before bindings. The last case
    // shows that a text fault in the host exchange is met before root slot 8.
    const Case cases[] = {
        {"blob data before its codec", none,
         [&](Bytes& f) {
             put_le32(f, blob0(f) + 8, 2);
             break_list_pointer(f, blob0(f) + 24);
         },
         {PackageError::Kind::Capnp, "Message contains non-list pointer where data was expected."}},
        {"blob decoding before its stored digest", none,
         [&](Bytes& f) {
             put_le32(f, blob0(f), 1);
             break_list_pointer(f, blob0(f) + 16);
         },
         {PackageError::Kind::Io, "Destination buffer is too small"}},
        {"tiles before bindings", [](json& m) { m["outputs"][0]["name"] = text_with_bad_byte(); },
         [](Bytes& f) { break_list_pointer(f, root_slot(f, 3)); }, {PackageError::Kind::Capnp, ""}},
        {"bindings before the host exchange",
         [](json& m) { m["hostExchange"]["calls"][0]["name"] = text_with_bad_byte(); },
         [](Bytes& f) { break_list_pointer(f, root_slot(f, 6)); }, {PackageError::Kind::Capnp, ""}},
        {"host exchange before entry points",
         [](json& m) { m["hostExchange"]["calls"][0]["name"] = text_with_bad_byte(); },
         [](Bytes& f) { break_list_pointer(f, root_slot(f, 8)); }, bad_text},
    };
    const json base = capnp_to_json(write_bytes(sample_application()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json message = base;
        c.change(message);
        Bytes file = capnp_from_json(message);
        // The byte patches assume a one-segment file.
        ASSERT_EQ(le32(file, 0), 0u);
        patch_bad_texts(file);
        c.patch(file);
        expect_refusal(file, c.want);
    }
}

TEST(PackageFile, BytesNoFieldCoversAreZero) {
    const Bytes file = write_bytes(sample_application());
    const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(file.data()),
                                                file.size() / sizeof(capnp::word));
    capnp::FlatArrayMessageReader message(words);
    const auto root = message.getRoot<wire::Application>();
    // True only when the data section reaches `to` bytes and bytes from..to are all zero. These
    // ranges are the ones this test expects no field to cover.
    const auto zero = [](auto reader, std::size_t from, std::size_t to) {
        const auto data = capnp::toAny(reader).getDataSection();
        return data.size() >= to &&
               std::all_of(data.begin() + from, data.begin() + to, [](std::uint8_t b) { return b == 0; });
    };
    EXPECT_TRUE(zero(root, 12, 16));
    for (const auto blob : root.getBlobs()) EXPECT_TRUE(zero(blob, 10, 16));
    for (const auto tile : root.getTiles())
        for (const auto segment : tile.getSegments()) EXPECT_TRUE(zero(segment, 28, 32));
    const auto host = root.getHostExchange();
    for (const auto page : host.getPages()) EXPECT_TRUE(zero(page, 4, 8));
    for (const auto call : host.getCalls())
        for (const auto slices : {call.getInputs(), call.getOutputs()})
            for (const auto slice : slices) EXPECT_TRUE(zero(slice, 4, 8));
    for (const auto entry : root.getEntryPoints()) EXPECT_TRUE(zero(entry, 4, 8));
}

TEST(Peers, CapnpDecodesOurPackages) {
    if (!have_tool("capnp")) GTEST_SKIP() << "capnp is not installed";
    Application app = sample_application();
    // 30,000 random bytes stay raw and push the message over several segments, which the tool must
    // decode too.
    app.add_blob(random_bytes(30'000, 4));  // several segments
    const Bytes file = write_bytes(app);
    ASSERT_GT(segment_sizes(file).size(), 1u);
    const ToolResult r = run_tool("capnp decode '" + schema_path() + "' Application", file);
    ASSERT_EQ(r.status, 0) << r.err;
    // Each expected line must appear somewhere in the tool's text output.
    for (const char* line : {"schemaVersion = 1,", "compilerVersion = \"0.1.0-test\",", "target = \"vqu21\",",
                             "tileMemoryBase = 311296,", "tileMemorySize = 638976,", "codec = zstd,", "codec = raw,",
                             "physicalTile = 9,", "diagnosticAddress = 335904", "name = \"worker-gang-test\","}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    }
}

TEST(Peers, ZstdAndSha256sumConfirmStoredBlobs) {
    if (!have_tool("zstd") || !have_tool("sha256sum")) GTEST_SKIP() << "zstd or sha256sum is not installed";
    const Application app = sample_application();
    const json message = capnp_to_json(write_bytes(app));
    for (std::size_t i = 0; i < app.blobs.size(); ++i) {
        SCOPED_TRACE(i);
        const json& blob = message["blobs"][i];
        const Bytes stored = json_data(blob["data"]);
        // Zstd blobs are decompressed before hashing, and raw blobs are hashed as stored.
        // sha256sum prints 64 hex characters first.
        const std::string command = blob["codec"] == "zstd" ? "zstd -d -q -c | sha256sum" : "sha256sum";
        const ToolResult r = run_tool(command, stored);
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes sha = json_data(blob["sha256"]);
        Digest digest{};
        ASSERT_EQ(sha.size(), digest.size());
        std::copy(sha.begin(), sha.end(), digest.begin());
        EXPECT_EQ(r.out.substr(0, 64), hex_digest(digest));
        // The stored sha256 must match both the tool's hash and the model's digest.
        EXPECT_EQ(digest, app.blobs[i].digest);
    }
}

}  // namespace
}  // namespace vqu::package
