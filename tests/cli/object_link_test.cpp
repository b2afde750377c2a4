// object-link as a user runs it: tile objects from the yaml2obj fixtures in, an image file and one
// summary line out, and the reports of each way it can fail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "cli_runner.hpp"

namespace vqu::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

std::string span_line(const std::string& text) { return " INFO command{command=\"object-link\"}: " + text; }

TEST(ObjectLink, WritesTheImageAndLogsAroundTheSummaryLine) {
    TempDir dir;
    const std::string image = dir / "image.bin";
    const CliResult r = run_cli({"object-link", link_fixture("cases"), "-o", image, "--entry", "rela_entry"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Without --base the image starts at 0x4c000; the data section follows the code at offset 8.
    EXPECT_EQ(slurp(image), le32(0x4C000 + 16) + std::string(4, '\xEE') + "\x01\x02\x03\x04\x05\x06\x07\x08");
    const std::vector<std::string> expected = {
        span_line("starting command"),
        span_line("linking tile image objects=1 base=0x4c000 entry=rela_entry"),
        span_line("tile image linked bytes=16 symbols=2 entry=0x4c000"),
        "base=0x4c000 entry=0x4c000 bytes=16 symbols=2",
        span_line("command completed"),
    };
    EXPECT_EQ(lines_of(r.out), expected);
}

TEST(ObjectLink, LinksObjectsInOrderWithTheLastExternalOfANameWinning) {
    TempDir dir;
    const std::string image = dir / "image.bin";
    // An older, longer file at the output path is replaced whole.
    write_text(image, std::string(100, 'x'));
    const CliResult r = run_cli({"object-link", link_fixture("pair_a"), link_fixture("pair_b"), "-o", image, "--entry", "ext_user",
                                 "--base", "0x4c014", "--symbol", "shared=1", "--symbol", "shared=0x1234"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "base=0x4c014 entry=0x4c014 bytes=16 symbols=3");
    // pair_a's undefined reference takes the external; pair_b's own reference keeps its section.
    EXPECT_EQ(slurp(image), le32(0x1234) + le32(0x4C014 + 8) + le32(0x4C014 + 12) + "\x5A\x5A\x5A\x5A");
}

// Object and image paths are used as their bytes, whether or not they are UTF-8.
TEST(ObjectLink, PathsThatAreNotUtf8) {
    TempDir dir;
    const std::string object = dir / "cases\xfe.o";
    const std::string image = dir / "image\xff.bin";
    write_text(object, slurp(link_fixture("cases")));
    const CliResult r = run_cli({"object-link", object, "-o", image, "--entry", "rela_entry"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(image), le32(0x4C000 + 16) + std::string(4, '\xEE') + "\x01\x02\x03\x04\x05\x06\x07\x08");
    EXPECT_FALSE(path_exists(dir / "image\xef\xbf\xbd.bin"));
}

TEST(ObjectLink, UnreadableObjectNamesTheFileAndStopsThere) {
    TempDir dir;
    const std::string missing = dir / "missing.o";
    const CliResult r =
        run_cli({"object-link", link_fixture("cases"), missing, link_fixture("also-missing"), "-o", dir / "image.bin", "--entry",
                 "rela_entry"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: read " + missing + "\n\nCaused by:\n    No such file or directory (os error 2)\n");
    EXPECT_FALSE(path_exists(dir / "image.bin"));
}

TEST(ObjectLink, FailedLinkLeavesAnExistingImageAlone) {
    TempDir dir;
    const std::string image = dir / "image.bin";
    write_text(image, "old");
    const CliResult r = run_cli({"object-link", link_fixture("cases"), "-o", image, "--entry", "undef_entry"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: link error: undefined symbol nowhere\n");
    EXPECT_EQ(slurp(image), "old");
    const std::vector<std::string> expected = {
        span_line("starting command"),
        span_line("linking tile image objects=1 base=0x4c000 entry=undef_entry"),
    };
    EXPECT_EQ(lines_of(r.out), expected);
}

TEST(ObjectLink, ReportsReaderFailuresWithTheirCause) {
    TempDir dir;
    const CliResult r = run_cli({"object-link", link_fixture("bad_info"), "-o", dir / "image.bin", "--entry", "start"});
    EXPECT_EQ(r.status, 1);
    const std::string text = "relocation section applies to a section index out of range";
    EXPECT_EQ(r.err, "Error: object error: " + text + "\n\nCaused by:\n    " + text + "\n");
    EXPECT_FALSE(path_exists(dir / "image.bin"));
}

TEST(ObjectLink, UnwritableImageIsTheSystemErrorAlone) {
    TempDir dir;
    const CliResult r =
        run_cli({"object-link", link_fixture("cases"), "-o", dir / "no-such-dir/image.bin", "--entry", "rela_entry"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
}

TEST(ObjectLink, ImageRunningPastTheAddressSpaceIsALinkError) {
    TempDir dir;
    const CliResult r = run_cli({"object-link", link_fixture("huge"), "-o", dir / "image.bin", "--entry", "huge_entry"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: link error: image address overflow\n");
    EXPECT_FALSE(path_exists(dir / "image.bin"));
}

// The most an object-link run of the object at `path` may hold resident: what linking a small
// fixture takes (the program itself, which a sanitizer build makes much larger), several times the
// object, and room for buffers, decode windows and a sanitizer's bookkeeping. The hostile objects
// below once cost gigabytes.
long peak_limit_kib(const std::string& path) {
    static const long program_kib = [] {
        TempDir dir;
        return run_cli({"object-link", link_fixture("cases"), "-o", dir / "image.bin", "--entry", "rela_entry"}).max_rss_kb;
    }();
    struct stat info {};
    const long object_kib = ::stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size / 1024) : 0;
    return program_kib + 8 * object_kib + 32 * 1024;
}

TEST(ObjectLink, SectionClaimingBytesPastTheFileCostsNoImage) {
    // .text claims 0x7FFFFFF0 bytes in a file of a few hundred: the contents are checked against the
    // file before an image of that size is allocated.
    TempDir dir;
    const CliResult r = run_cli({"object-link", link_fixture("past_file"), "-o", dir / "image.bin", "--entry", "start"});
    EXPECT_EQ(r.status, 1);
    const std::string text = "section data outside the file";
    EXPECT_EQ(r.err, "Error: object error: " + text + "\n\nCaused by:\n    " + text + "\n");
    EXPECT_LT(r.max_rss_kb, peak_limit_kib(link_fixture("past_file")));
}

// A zlib stream of `blocks` MiB of zero bytes. Each MiB is compressed alone (a full flush resets
// the compressor), so after the first every block is the same bytes and the stream is built from
// two compressed blocks rather than by compressing the whole.
std::string zero_stream(std::size_t blocks) {
    const std::string zeros(std::size_t{1} << 20, '\0');
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    auto next_block = [&] {
        std::string out(deflateBound(&z, zeros.size()) + 16, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(zeros.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
        out.resize(out.size() - z.avail_out);
        return out;
    };
    const std::string first = next_block();
    const std::string repeated = next_block();
    EXPECT_EQ(next_block(), repeated);
    deflateEnd(&z);

    std::string stream = first;
    uLong check = adler32(1, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
    const uLong block_check = check;
    for (std::size_t i = 1; i < blocks; ++i) {
        stream += repeated;
        check = adler32_combine(check, block_check, static_cast<z_off_t>(zeros.size()));
    }
    // An empty final block with fixed codes, then the checksum, most significant byte first.
    stream += std::string("\x03\x00", 2);
    for (int shift = 24; shift >= 0; shift -= 8) stream += static_cast<char>((check >> shift) & 0xFF);
    return stream;
}

// An ELF32 tile object: .text (4 bytes) whose one RELA relocation refers to the compressed,
// allocated section .rodata.z, so that both are placed; `start` is the global entry in .text.
std::string object_with_compressed(const std::string& stream, std::uint32_t declared) {
    const std::string names = std::string("\0.text\0.rela.text\0.rodata.z\0.symtab\0.strtab\0.shstrtab\0", 53);
    const std::string strings = std::string("\0start\0", 7);
    const std::string symbols = std::string(16, '\0') +
                                le32(0) + le32(0) + le32(0) + std::string("\x03\x00", 2) + std::string("\x03\x00", 2) +
                                le32(1) + le32(0) + le32(0) + std::string("\x12\x00", 2) + std::string("\x01\x00", 2);
    const std::string rela = le32(0) + le32(1 << 8) + le32(0);  // type 0 against symbol 1
    const std::string compressed = le32(1) + le32(declared) + le32(1) + stream;
    const std::vector<std::string> parts = {std::string(4, '\0'), rela, compressed, symbols, strings, names};
    std::string file(52, '\0');
    std::vector<std::uint32_t> offsets;
    for (const std::string& part : parts) {
        while (file.size() % 4) file += '\0';
        offsets.push_back(static_cast<std::uint32_t>(file.size()));
        file += part;
    }
    while (file.size() % 4) file += '\0';
    const auto section_headers = static_cast<std::uint32_t>(file.size());
    file += std::string(40, '\0');
    // name, type, flags, link, info, alignment, entry size
    const std::uint32_t rows[6][7] = {{1, 1, 0x6, 0, 0, 4, 0},     {7, 4, 0, 4, 1, 4, 12}, {18, 1, 0x802, 0, 0, 4, 0},
                                      {28, 2, 0, 5, 2, 4, 16},     {36, 3, 0, 0, 0, 1, 0}, {44, 3, 0, 0, 0, 1, 0}};
    for (int i = 0; i < 6; ++i) {
        const auto* row = rows[i];
        const auto size = static_cast<std::uint32_t>(parts[static_cast<std::size_t>(i)].size());
        for (const std::uint32_t v : {row[0], row[1], row[2], 0u, offsets[i], size, row[3], row[4], row[5], row[6]})
            file += le32(v);
    }
    std::string header = std::string("\x7F" "ELF\x01\x01\x01", 7) + std::string(9, '\0');
    header += std::string("\x01\x00\xF8\x00", 4) + le32(1) + le32(0) + le32(0) + le32(section_headers) + le32(0);
    header += std::string("\x34\x00\x00\x00\x00\x00\x28\x00\x07\x00\x06\x00", 12);
    file.replace(0, header.size(), header);
    return file;
}

TEST(ObjectLink, CompressedSectionThatCannotMatchItsSizeIsCheckedWithoutBeingHeld) {
    // About 1 MiB of stream that inflates to the 1 GiB it declares, in a placed section whose
    // sh_size is the stream's: the sizes cannot match, so the stream is checked through a small
    // window and the mismatch reported, without holding a gibibyte first.
    TempDir dir;
    const std::string path = dir / "compressed.o";
    write_text(path, object_with_compressed(zero_stream(1024), 1u << 30));
    const CliResult r = run_cli({"object-link", path, "-o", dir / "image.bin", "--entry", "start"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "Error: link error: section data size mismatch\n");
    EXPECT_LT(r.max_rss_kb, peak_limit_kib(path));
}

TEST(ObjectLink, DamagedCompressedStreamIsStillTheObjectError) {
    // The same object with its stream cut short: the damage is reported before the mismatch.
    TempDir dir;
    const std::string path = dir / "compressed.o";
    std::string stream = zero_stream(1024);
    stream.resize(stream.size() - 4096);
    write_text(path, object_with_compressed(stream, 1u << 30));
    const CliResult r = run_cli({"object-link", path, "-o", dir / "image.bin", "--entry", "start"});
    EXPECT_EQ(r.status, 1);
    const std::string text = "compressed section data ends early";
    EXPECT_EQ(r.err, "Error: object error: " + text + "\n\nCaused by:\n    " + text + "\n");
    EXPECT_LT(r.max_rss_kb, peak_limit_kib(path));
}

}  // namespace
}  // namespace vqu::testing
