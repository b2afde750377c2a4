/*
 * Exercises the ELF object reader through `ObjectFile` and `StringTable`: headers, sections,
 * compressed contents, symbols, relocations in REL, RELA and compact form, and load segments, all
 * read from fixture files. Every test parses a fixture's bytes, sometimes after editing them in
 * place, and then checks values, or the exact `ObjectError` message, through the reader's
 * accessors. The hostile-input tests find the byte to damage by first parsing the undamaged
 * fixture, so the edit must come after those lookups. Byte-level edits assume ELF32 little-endian
 * layouts unless `with_contents` is used, which follows the file's class and byte order. The last
 * group runs binutils `readelf` on the same fixtures and compares its listing field by field, and
 * it skips itself when the tool is absent.
 */
#include "vqu/elf/object.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vqu/support/text.hpp"
#include "vqu/testing/fixture.hpp"

namespace vqu::elf {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::fixture;
using testing::fixture_path;

// Copies the section's bytes into a string so that contents can be compared against string
// literals, including ones with embedded control bytes.
std::string text_of(const SectionContents& contents) {
    return std::string(contents.bytes().begin(), contents.bytes().end());
}

// Starts at 1 because section 0 is the null section. It throws `std::runtime_error` rather than
// `ObjectError`, so a missing fixture section can never be mistaken for an expected reader error
// in the damage tests.
std::size_t section_named(const ObjectFile& file, std::string_view name) {
    for (std::size_t i = 1; i < file.section_count(); ++i)
        if (file.section_name(i) == name) return i;
    throw std::runtime_error("no section " + std::string(name));
}

// Skips symbol 0, the null symbol. Like `section_named`, it throws a non-`ObjectError` exception
// when the name is absent.
std::size_t symbol_named(const ObjectFile& file, std::string_view name) {
    for (std::size_t i = 1; i < file.symbol_count(); ++i)
        if (file.symbol_name(file.symbol(i)) == name) return i;
    throw std::runtime_error("no symbol " + std::string(name));
}

// Covers both ELF classes and both byte orders with one fixture each: an ELF32 little-endian file
// and an ELF64 big-endian one.
TEST(ObjectFile, ReadsHeaderOfEachClassAndByteOrder) {
    const Bytes small = fixture("cases");
    const ObjectFile a = ObjectFile::parse(small);
    EXPECT_EQ(a.header().elf_class, ElfClass::Elf32);
    EXPECT_EQ(a.header().byte_order, ByteOrder::Little);
    EXPECT_EQ(a.header().machine, 0xF8);
    EXPECT_EQ(a.header().type, 1);
    // Shows that the header's name-table index leads to the section-name table itself.
    EXPECT_EQ(a.section_name(a.header().section_names_index), ".shstrtab");

    const Bytes big = fixture("elf64_be");
    const ObjectFile b = ObjectFile::parse(big);
    EXPECT_EQ(b.header().elf_class, ElfClass::Elf64);
    EXPECT_EQ(b.header().byte_order, ByteOrder::Big);
    EXPECT_EQ(b.header().machine, 0xF8);
    const SectionHeader& text = b.section(section_named(b, ".text"));
    EXPECT_EQ(text.flags, kShfAlloc | kShfExecinstr);
    EXPECT_EQ(text.size, 12u);
    EXPECT_EQ(text.alignment, 4u);
}

// The header is expected to report the section count and name-table index already resolved, even
// though the test name says they come from section zero.
TEST(ObjectFile, ReadsSectionCountAndNameIndexFromSectionZero) {
    const Bytes bytes = fixture("extended_count");
    const ObjectFile file = ObjectFile::parse(bytes);
    EXPECT_EQ(file.header().section_count, 6u);
    EXPECT_EQ(file.header().section_names_index, 5u);
    EXPECT_EQ(file.section_name(4), ".data");
    // Section 4's data is compared byte for byte, which shows that data offsets still resolve with
    // this layout.
    EXPECT_EQ(text_of(file.section_contents(4)), "\x05\x06\x07\x08");
}

TEST(ObjectFile, InflatesCompressedSectionsOfEitherClass) {
    // One fixture of each class, so both compression-header layouts are inflated.
    for (const char* name : {"compressed", "elf64_be"}) {
        const Bytes bytes = fixture(name);
        const ObjectFile file = ObjectFile::parse(bytes);
        const std::size_t index = section_named(file, ".debug_z");
        EXPECT_EQ(text_of(file.section_contents(index)), "hello tile, hello tile, hello tile!") << name;
        // The stored size differs from the 35 inflated bytes, which proves the contents really
        // were inflated rather than read raw.
        EXPECT_NE(file.section(index).size, 35u);
    }
}

// `section_contents_if_size` yields contents only when their length, after inflation for a
// compressed section, equals the size asked for.
TEST(ObjectFile, ContentsOfAGivenSizeAreKeptOnlyWhenTheyHaveIt) {
    const Bytes bytes = fixture("compressed");
    const ObjectFile file = ObjectFile::parse(bytes);
    const std::size_t text = section_named(file, ".text");
    const std::size_t compressed = section_named(file, ".debug_z");
    ASSERT_TRUE(file.section_contents_if_size(text, 4).has_value());
    EXPECT_EQ(text_of(*file.section_contents_if_size(text, 4)), std::string(4, '\0'));
    EXPECT_FALSE(file.section_contents_if_size(text, 5).has_value());
    ASSERT_TRUE(file.section_contents_if_size(compressed, 35).has_value());
    EXPECT_EQ(text_of(*file.section_contents_if_size(compressed, 35)), "hello tile, hello tile, hello tile!");
    EXPECT_FALSE(file.section_contents_if_size(compressed, 34).has_value());
    // Asking for the stored, compressed size must fail, because the comparison uses the inflated
    // length (35), not the header's size field.
    EXPECT_FALSE(file.section_contents_if_size(compressed, file.section(compressed).size).has_value());
}

// A NOBITS section keeps its declared size of 16 but reads as zero bytes, since it occupies no
// file data.
TEST(ObjectFile, NobitsSectionsHaveNoContents) {
    const Bytes bytes = fixture("cases");
    const ObjectFile file = ObjectFile::parse(bytes);
    const std::size_t index = section_named(file, ".bss.end");
    EXPECT_EQ(file.section(index).size, 16u);
    EXPECT_EQ(file.section_contents(index).size(), 0u);
}

TEST(ObjectFile, ResolvesExtendedSectionIndices) {
    const Bytes bytes = fixture("xindex");
    const ObjectFile file = ObjectFile::parse(bytes);
    // `shndx` keeps the raw escape value, while `section` holds the index resolved through the
    // extended index table.
    const Symbol start = file.symbol(symbol_named(file, "start"));
    EXPECT_EQ(start.shndx, kShnXindex);
    EXPECT_EQ(start.section, 1u);
    EXPECT_EQ(file.symbol(symbol_named(file, "far_data")).section, 3u);
    // An extended index of 0 names no section, although st_shndx is not SHN_UNDEF.
    const Symbol none = file.symbol(symbol_named(file, "no_section"));
    EXPECT_EQ(none.shndx, kShnXindex);
    EXPECT_FALSE(none.section.has_value());
}

TEST(ObjectFile, ReadsRelAndRelaEntriesWithAddends) {
    const Bytes bytes = fixture("cases");
    const ObjectFile file = ObjectFile::parse(bytes);
    // `relocation_sections_of` returns the indices of the relocation sections that apply to the
    // given section.
    const std::size_t text = section_named(file, ".text.rela");
    ASSERT_EQ(file.relocation_sections_of(text).size(), 1u);
    const auto rela = file.relocations(file.relocation_sections_of(text)[0]);
    ASSERT_EQ(rela.size(), 1u);
    EXPECT_EQ(rela[0].type, 4u);
    EXPECT_EQ(rela[0].addend, 8);
    EXPECT_EQ(file.symbol_name(file.symbol(rela[0].symbol)), ".data.rela");

    const std::size_t chain = section_named(file, ".text.chain");
    const auto entries = file.relocations(file.relocation_sections_of(chain)[0]);
    ASSERT_EQ(entries.size(), 3u);
    // A negative addend survives sign extension.
    EXPECT_EQ(entries[1].addend, -0x4C014);
    EXPECT_EQ(entries[2].offset, 4u);

    const std::size_t rel_text = section_named(file, ".text.rel");
    const auto rel = file.relocations(file.relocation_sections_of(rel_text)[0]);
    ASSERT_EQ(rel.size(), 1u);
    // A REL entry carries no addend field, and the reader reports 0 for it.
    EXPECT_EQ(rel[0].addend, 0);
    EXPECT_EQ(rel[0].type, 4u);
    // A section with no relocation section pointing at it gives an empty list, not an error.
    EXPECT_TRUE(file.relocation_sections_of(section_named(file, ".text.unused")).empty());
}

TEST(ObjectFile, DecodesElf64RelocationInfo) {
    const Bytes bytes = fixture("elf64_be");
    const ObjectFile file = ObjectFile::parse(bytes);
    // The ELF64 big-endian fixture checks that `r_info` is split into symbol and type at the
    // 64-bit boundary.
    const auto entries = file.relocations(file.relocation_sections_of(section_named(file, ".text"))[0]);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].type, 4u);
    EXPECT_EQ(entries[0].addend, 16);
    EXPECT_EQ(file.symbol_name(file.symbol(entries[1].symbol)), "value");
    EXPECT_EQ(entries[1].type, 5u);
    EXPECT_EQ(entries[1].offset, 4u);
}

// A relocation entry as a comparable value.
struct Entry {
    std::uint64_t offset = 0;
    std::uint32_t symbol = 0;
    std::uint32_t type = 0;
    std::int64_t addend = 0;
    // The defaulted equality lets `EXPECT_EQ` compare whole vectors of entries.
    bool operator==(const Entry&) const = default;
};

// gtest calls this to print mismatching entries. The offset is shown in hex, and `std::dec` is
// restored so the remaining fields print in decimal.
void PrintTo(const Entry& e, std::ostream* os) {
    *os << "{offset 0x" << std::hex << e.offset << std::dec << ", symbol " << e.symbol << ", type " << e.type
        << ", addend " << e.addend << "}";
}

// Drops the reader's `Relocation` down to the four compared fields.
Entry entry(const Relocation& r) { return {r.offset, r.symbol, r.type, r.addend}; }

using Entries = std::vector<Entry>;

// Materialises every entry by iterating the table, so the whole table is decoded.
Entries entries_of(const Relocations& table) {
    Entries out;
    for (const Relocation& r : table) out.push_back(entry(r));
    return out;
}

// The entries of the one relocation section that applies to section `name`.
Relocations relocations_of(const ObjectFile& file, std::string_view name) {
    const auto tables = file.relocation_sections_of(section_named(file, name));
    // Zero or several applicable tables are a fixture problem, so it throws `runtime_error`, which
    // no `ObjectError` handler catches.
    if (tables.size() != 1) throw std::runtime_error("not one relocation section for " + std::string(name));
    return file.relocations(tables[0]);
}

TEST(ObjectFile, ReadsCompactEntriesAsTheirRelAndRelaCounterparts) {
    const Bytes compact = fixture("compact");
    const Bytes reference = fixture("compact_reference");
    const ObjectFile file = ObjectFile::parse(compact);
    const ObjectFile plain = ObjectFile::parse(reference);
    // With addends and offsets stored shifted, one offset delta spilling into a second byte.
    EXPECT_EQ(entries_of(relocations_of(file, ".text")),
              (Entries{{0, 1, 4, 8}, {4, 2, 6, 4}, {0x100, 1, 17, -4}, {0x104, 2, 4, 0x100}}));
    // Without addends, an offset going back through a delta that wraps at 32 bits.
    EXPECT_EQ(entries_of(relocations_of(file, ".text.more")), (Entries{{0, 1, 4, 0}, {8, 3, 4, 0}, {4, 3, 7, 0}}));
    // Each compact table must equal its REL/RELA counterpart in the reference fixture through all
    // three access paths: range iteration, indexing and `for_each`.
    for (const char* name : {".text", ".text.more"}) {
        SCOPED_TRACE(name);
        const Relocations table = relocations_of(file, name);
        const Entries expected = entries_of(relocations_of(plain, name));
        EXPECT_EQ(entries_of(table), expected);
        // Checked before the indexed loop so that a size mismatch stops here instead of reading
        // past the end.
        ASSERT_EQ(table.size(), expected.size());
        Entries indexed;
        for (std::size_t i = 0; i < table.size(); ++i) indexed.push_back(entry(table[i]));
        EXPECT_EQ(indexed, expected);
        Entries visited;
        table.for_each([&](const Relocation& r) { visited.push_back(entry(r)); });
        EXPECT_EQ(visited, expected);
    }
}

TEST(ObjectFile, GivesLoadSegmentsWithTheirFileData) {
    const Bytes bytes = fixture("segments");
    const ObjectFile file = ObjectFile::parse(bytes);
    // There are three program headers, but only two are loadable, so `load_segments` filters by
    // segment type.
    EXPECT_EQ(file.program_headers().size(), 3u);
    const auto segments = file.load_segments();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].header.virtual_address, 0x4C000u);
    EXPECT_EQ(Bytes(segments[0].data.begin(), segments[0].data.end()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    // The memory size (0x10) exceeds the four file bytes, so `data` covers only the file part.
    EXPECT_EQ(segments[1].header.memory_size, 0x10u);
    EXPECT_EQ(Bytes(segments[1].data.begin(), segments[1].data.end()), (Bytes{0xA0, 0xA1, 0xA2, 0xA3}));
}

// Hostile input. Each case damages a fixture at a place found through the reader itself and
// names the reader's message for it, whether parsing or a later read fails.

void put32(Bytes& bytes, std::size_t at, std::uint32_t v) {
    // Writes `v` little-endian. For example, 0x11223344 becomes 44 33 22 11, which fits the ELF32
    // little-endian fixtures only.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(Bytes& bytes, std::size_t at, std::uint16_t v) {
    // The 16-bit counterpart of `put32`: the low byte is written first.
    bytes[at] = static_cast<std::uint8_t>(v);
    bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Offset of section header `index`'s field at `field` in an ELF32 little-endian file.
std::size_t header_field(const Bytes& bytes, std::size_t index, std::size_t field) {
    // The file is parsed afresh on every call, so callers must use it before damaging the bytes it
    // depends on. 40 is the size of an ELF32 section header.
    const ObjectFile file = ObjectFile::parse(bytes);
    return static_cast<std::size_t>(file.header().section_header_offset) + index * 40 + field;
}

std::size_t index_of(const Bytes& bytes, std::string_view name) {
    // Parses the given bytes and returns the section's index, as with `header_field`, so a lambda
    // calls it before its own edit.
    return section_named(ObjectFile::parse(bytes), name);
}

// Reads everything the file offers, as the linker and inspection do.
void read_everything(const ObjectFile& file) {
    // Every section's name and contents are read, and compressed ones are inflated here, so damage
    // that parsing tolerates still surfaces.
    for (std::size_t i = 0; i < file.section_count(); ++i) {
        file.section_name(i);
        file.section_contents(i);
        // Each relocation's symbol is looked up, which checks symbol indices against the symbol
        // table.
        for (std::uint32_t r : file.relocation_sections_of(i))
            for (const Relocation& relocation : file.relocations(r)) file.symbol(relocation.symbol);
    }
    for (std::size_t i = 0; i < file.symbol_count(); ++i) file.symbol_name(file.symbol(i));
    // Segment data is checked against the file only when segments are requested.
    file.load_segments();
}

// One hostile case: `name` becomes the gtest parameter name, `apply` edits a fresh copy of
// `fixture`, and `message` must equal `what()` of the thrown `ObjectError`.
struct Damage {
    const char* name;
    const char* fixture;
    void (*apply)(Bytes&);
    const char* message;
};

// Prints only the case name, which keeps failure output short.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

// Offsets 32, 46, 48 and 50 are the ELF32 header's section table offset, entry size, count and
// name index. The header-field offsets 0, 8, 16, 20, 24 and 28 are the section header's name,
// flags, offset, size, link and info.
const Damage kDamages[] = {
    {"short", "weak", [](Bytes& b) { b.resize(15); }, "file too short for an ELF identification"},
    {"magic", "weak", [](Bytes& b) { b[1] = 'e'; }, "not an ELF file"},
    {"class", "weak", [](Bytes& b) { b[4] = 3; }, "unknown ELF class"},
    {"byte_order", "weak", [](Bytes& b) { b[5] = 0; }, "unknown ELF byte order"},
    {"header_cut", "weak", [](Bytes& b) { b.resize(40); }, "file too short for an ELF header"},
    {"section_table_past_end", "weak", [](Bytes& b) { put32(b, 32, static_cast<std::uint32_t>(b.size() - 8)); },
     "section header table outside the file"},
    {"section_count_past_end", "weak", [](Bytes& b) { put16(b, 48, 0xFFFE); }, "section header table outside the file"},
    {"section_entry_size", "weak", [](Bytes& b) { put16(b, 46, 39); }, "unexpected section header size"},
    {"names_index", "weak", [](Bytes& b) { put16(b, 50, 99); }, "section name table index out of range"},
    {"program_table_past_end", "weak",
     [](Bytes& b) {
         // Points the program header table right after the 52-byte ELF32 header, with 32-byte
         // entries, then claims 0x7FFF of them, far more than the file holds.
         put32(b, 28, 52);
         put16(b, 42, 32);
         put16(b, 44, 0x7FFF);
     },
     "program header table outside the file"},
    {"symbols_not_whole", "weak", [](Bytes& b) { put32(b, header_field(b, index_of(b, ".symtab"), 20), 20); },
     "symbol table size is not a whole number of entries"},
    {"symbols_past_end", "weak", [](Bytes& b) { put32(b, header_field(b, index_of(b, ".symtab"), 16), 0xFFFFFFF0); },
     "symbol table outside the file"},
    {"symbol_strings_index", "weak", [](Bytes& b) { put32(b, header_field(b, index_of(b, ".symtab"), 24), 77); },
     "symbol string table index out of range"},
    {"extended_indices_short", "xindex",
     [](Bytes& b) { put32(b, header_field(b, index_of(b, ".symtab_shndx"), 20), 8); },
     "extended section index table does not match the symbol table"},
    {"relocation_target_is_relocations", "cases",
     [](Bytes& b) { put32(b, header_field(b, index_of(b, ".rela.text.rela"), 28), 3); },
     "relocation section applies to a relocation section"},
    {"section_data_past_end", "weak", [](Bytes& b) { put32(b, header_field(b, 1, 20), 0xFFFFFFFF); },
     "section data outside the file"},
    {"name_offset_outside", "weak", [](Bytes& b) { put32(b, header_field(b, 1, 0), 0xFFFF); },
     "string offset outside its string table"},
    {"name_unterminated", "weak",
     [](Bytes& b) {
         // The index and header are taken before either write below, while the name table is still
         // intact.
         const std::size_t names = index_of(b, ".shstrtab");
         const ObjectFile f = ObjectFile::parse(b);
         const SectionHeader h = f.section(names);
         // Overwrites the table's final byte, its closing NUL, and then points the table's own
         // name at that byte, leaving a string with no terminator.
         b[h.offset + h.size - 1] = 'x';
         put32(b, header_field(b, names, 0), static_cast<std::uint32_t>(h.size - 1));
     },
     "unterminated string in string table"},
    {"name_not_utf8", "weak",
     [](Bytes& b) {
         const ObjectFile f = ObjectFile::parse(b);
         const SectionHeader h = f.section(f.header().section_names_index);
         // 0xC0 is never a valid UTF-8 byte, and it lands on the first byte of section 1's name.
         b[h.offset + f.section(1).name] = 0xC0;
     },
     "string is not valid UTF-8"},
    {"compressed_size_impossible", "compressed",
     [](Bytes& b) {
         const ObjectFile f = ObjectFile::parse(b);
         // Offset 4 inside the section is the compression header's uncompressed size. 0x7FFFFFFF
         // is more than the stream's few bytes could produce.
         put32(b, f.section(index_of(b, ".debug_z")).offset + 4, 0x7FFFFFFF);
     },
     "compressed section declares more bytes than its data can hold"},
    {"compressed_size_too_small", "compressed",
     [](Bytes& b) {
         const ObjectFile f = ObjectFile::parse(b);
         // The stream inflates to 35 bytes, one more than the 34 declared.
         put32(b, f.section(index_of(b, ".debug_z")).offset + 4, 34);
     },
     "compressed section inflates to more than its declared size"},
    {"compressed_size_too_large", "compressed",
     [](Bytes& b) {
         const ObjectFile f = ObjectFile::parse(b);
         // Declares 36 bytes, one more than the stream yields.
         put32(b, f.section(index_of(b, ".debug_z")).offset + 4, 36);
     },
     "compressed section inflates to fewer bytes than declared"},
    {"compressed_stream_corrupt", "compressed",
     [](Bytes& b) {
         const ObjectFile f = ObjectFile::parse(b);
         // Byte 12 is the first byte after the 12-byte ELF32 compression header, which is the
         // start of the zlib stream.
         b[f.section(index_of(b, ".debug_z")).offset + 12] = 0x00;
     },
     "compressed section data is corrupt"},
    {"compressed_stream_cut", "compressed",
     [](Bytes& b) {
         const std::size_t index = index_of(b, ".debug_z");
         const ObjectFile f = ObjectFile::parse(b);
         // Cutting 8 bytes off the section size removes the stream's tail while the header still
         // fits.
         put32(b, header_field(b, index, 20), static_cast<std::uint32_t>(f.section(index).size - 8));
     },
     "compressed section data ends early"},
    {"compressed_kind", "compressed",
     [](Bytes& b) {
         const ObjectFile f = ObjectFile::parse(b);
         // A compression type of 2 instead of 1 (zlib) is not supported.
         put32(b, f.section(index_of(b, ".debug_z")).offset, 2);
     },
     "unsupported section compression"},
    {"compressed_header_cut", "compressed",
     [](Bytes& b) { put32(b, header_field(b, index_of(b, ".debug_z"), 20), 11); },
     "compressed section too short for its header"},
    {"relocations_share_data", "cases",
     [](Bytes& b) {
         const ObjectFile f = ObjectFile::parse(b);
         const SectionHeader& other = f.section(index_of(b, ".rela.text.zero"));
         // Moves `.rela.text.abs`'s data to start 4 bytes into `.rela.text.zero`'s, so the two
         // ranges overlap.
         put32(b, header_field(b, index_of(b, ".rela.text.abs"), 16), static_cast<std::uint32_t>(other.offset + 4));
     },
     "relocation sections share their data"},
    {"compact_relocations_compressed", "compact",
     [](Bytes& b) {
         // Replaces the compact section's flags with only the compressed flag.
         put32(b, header_field(b, index_of(b, ".crel.text"), 8), static_cast<std::uint32_t>(kShfCompressed));
     },
     "compressed relocation section"},
    {"relocations_not_whole", "cases",
     [](Bytes& b) { put32(b, header_field(b, index_of(b, ".rela.text.rela"), 20), 13); },
     "relocation section size is not a whole number of entries"},
    {"segment_past_end", "segments",
     [](Bytes& b) {
         const ObjectFile f = ObjectFile::parse(b);
         // Offset 16 within the first ELF32 program header is its file size. It is set to 0x10000,
         // which runs past the end of the file.
         put32(b, static_cast<std::size_t>(f.header().program_header_offset) + 16, 0x10000);
     },
     "segment data outside the file"},
};

// Runs once for each entry in `kDamages`.
class DamagedObject : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedObject, FailsWithItsMessage) {
    const Damage& d = GetParam();
    Bytes bytes = fixture(d.fixture);
    // `apply` runs outside the `try`, so a failing lookup inside it fails the test instead of
    // being taken for the expected error.
    d.apply(bytes);
    try {
        // Parsing and the full read are both inside the `try`, because some damage is caught only
        // when the damaged part is read.
        read_everything(ObjectFile::parse(bytes));
        FAIL() << "read without error";
    } catch (const ObjectError& e) {
        EXPECT_STREQ(e.what(), d.message);
    }
}

// Names each instance after its case, so every name must be a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(Reader, DamagedObject, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// The declared size 1 never matches, and 35 matches the undamaged contents. Both must raise the
// same message that `read_everything` would.
TEST(ObjectFile, CheckingCompressedContentsFailsAsReadingThem) {
    // A size the contents cannot have sends a compressed section through the checking window
    // instead of keeping it; every damage must still give the message that reading gives.
    for (const Damage& d : kDamages) {
        // Keeps only the compression damages applied to the `compressed` fixture.
        if (std::string_view(d.fixture) != "compressed" || !std::string_view(d.name).starts_with("compressed")) continue;
        Bytes bytes = fixture(d.fixture);
        d.apply(bytes);
        // Parsing does not inflate, so it succeeds and the error must come from the size check.
        const ObjectFile file = ObjectFile::parse(bytes);
        const std::size_t index = section_named(file, ".debug_z");
        for (const std::uint64_t size : {std::uint64_t{1}, std::uint64_t{35}}) {
            try {
                file.section_contents_if_size(index, size);
                ADD_FAILURE() << d.name << " checked without error";
            } catch (const ObjectError& e) {
                EXPECT_STREQ(e.what(), d.message) << d.name;
            }
        }
    }
}

// An ELF32 object of one compressed section (zlib, declaring `declared` bytes, then `stream`) and
// the section-name table.
Bytes with_compressed_section(const Bytes& stream, std::uint32_t declared) {
    // Leaves 52 zero bytes for the ELF32 header, which is filled in last once the section table
    // offset is known.
    Bytes out(52, 0);
    const std::size_t data = out.size();
    // Writes the ELF32 compression header: type 1 (zlib), the declared size, and alignment 1.
    for (const std::uint32_t v : {1u, declared, 1u}) {
        out.resize(out.size() + 4);
        put32(out, out.size() - 4, v);
    }
    out.insert(out.end(), stream.begin(), stream.end());
    const std::size_t names = out.size();
    // Name offsets: 1 is ".z" and 4 is ".shstrtab", matching the `name` arguments passed to
    // `section` below.
    const std::string name_table("\0.z\0.shstrtab\0", 14);
    out.insert(out.end(), name_table.begin(), name_table.end());
    while (out.size() % 4) out.push_back(0);
    const std::size_t headers = out.size();
    // Three 40-byte section headers. Entry 0 stays all zero as the null section.
    out.resize(out.size() + 3 * 40, 0);
    const auto section = [&](std::size_t i, std::uint32_t name, std::uint32_t type, std::uint32_t flags,
                             std::size_t offset, std::size_t size) {
        const std::size_t at = headers + i * 40;
        put32(out, at, name);
        put32(out, at + 4, type);
        put32(out, at + 8, flags);
        put32(out, at + 16, static_cast<std::uint32_t>(offset));
        put32(out, at + 20, static_cast<std::uint32_t>(size));
        put32(out, at + 32, 1);
    };
    // The compressed section's size spans the compression header and the stream, ending where the
    // name table starts.
    section(1, 1, kShtProgbits, static_cast<std::uint32_t>(kShfCompressed), data, names - data);
    // Type 3 is a string table, which makes section 2 the name table that header field 50 points
    // at.
    section(2, 4, 3, 0, names, name_table.size());
    // The identification bytes are the magic, class 1 (32-bit), byte order 1 (little-endian) and
    // version 1. The rest stays zero.
    const std::uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::copy(std::begin(ident), std::end(ident), out.begin());
    put16(out, 16, 1);
    put16(out, 18, 0xF8);
    put32(out, 20, 1);
    put32(out, 32, static_cast<std::uint32_t>(headers));
    // Header size 52, section entry size 40, three sections, name table at index 2. Fields not
    // written, including the program header table, stay zero.
    put16(out, 40, 52);
    put16(out, 46, 40);
    put16(out, 48, 3);
    put16(out, 50, 2);
    return out;
}

// Reads the object's compressed section in a child process and exits 0 when it fails with
// `message` having grown the child's resident set by less than `limit_kib`.
[[noreturn]] void read_compressed_within(const Bytes& object, const char* message, long limit_kib) {
    // `ru_maxrss` is a peak, so the difference measures how far inflation pushed the peak above
    // its starting level, in kilobytes on Linux.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    try {
        ObjectFile::parse(object).section_contents(1);
        // Distinct exit codes mark the failure: 2 means the read succeeded, 3 a different message,
        // 1 too much memory.
        std::exit(2);
    } catch (const ObjectError& e) {
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        if (std::string_view(e.what()) != message) std::exit(3);
        std::exit(after.ru_maxrss - before.ru_maxrss < limit_kib ? 0 : 1);
    }
}

TEST(ObjectFile, StreamDeclaringMoreThanItHoldsCostsWhatItHolds) {
    // 1 MiB of incompressible bytes, flushed but never finished, declaring 1 GiB: the kept output
    // grows with what the stream yields, so the read fails "ends early" having held about 1 MiB.
    Bytes noise(std::size_t{1} << 20);
    // A fixed seed keeps the noise, and so the stream, the same on every run.
    std::mt19937 random(7);
    for (std::uint8_t& byte : noise) byte = static_cast<std::uint8_t>(random());
    // `compressBound` plus slack leaves room for the flush, so one `deflate` call consumes all
    // input.
    Bytes stream(compressBound(static_cast<uLong>(noise.size())) + 64);
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 1), Z_OK);
    z.next_in = noise.data();
    z.avail_in = static_cast<uInt>(noise.size());
    z.next_out = stream.data();
    z.avail_out = static_cast<uInt>(stream.size());
    // Z_SYNC_FLUSH writes out all pending output without a final block, so the stream never ends
    // and inflation runs out of input.
    ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    // Trims the buffer to the bytes actually produced.
    stream.resize(stream.size() - z.avail_out);
    deflateEnd(&z);
    // 1u << 30 is the declared 1 GiB.
    const Bytes object = with_compressed_section(stream, 1u << 30);
    // `EXPECT_EXIT` runs the read in a child process, so the memory measurement is not affected by
    // the test process. 16 * 1024 KiB allows 16 MiB for about 1 MiB of output.
    EXPECT_EXIT(read_compressed_within(object, "compressed section data ends early", 16 * 1024),
                ::testing::ExitedWithCode(0), "");
}

TEST(ObjectFile, EveryTruncationFailsCleanlyOrReadsConsistently) {
    // Each fixture is cut at every length from 0 to one byte short of whole.
    for (const char* name :
         {"cases", "elf64_be", "xindex", "compressed", "segments", "extended_count", "compact", "compact_elf64"}) {
        const Bytes whole = fixture(name);
        for (std::size_t size = 0; size < whole.size(); ++size) {
            const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
            try {
                // An `ObjectError` is the accepted outcome, and reading without error is accepted
                // too. Any other exception escapes and fails the test.
                read_everything(ObjectFile::parse(cut));
            } catch (const ObjectError&) {
            }
        }
    }
}

// Contents for a compact relocation table, put in place of `name`'s in `object`, appended to the
// file.
Bytes with_contents(Bytes object, std::string_view name, const Bytes& contents) {
    // The header's position is computed from a parse of the unedited bytes.
    const ObjectFile file = ObjectFile::parse(object);
    const bool is64 = file.header().elf_class == ElfClass::Elf64;
    const bool big = file.header().byte_order == ByteOrder::Big;
    const std::size_t width = is64 ? 8 : 4;
    // 64 and 40 are the section header sizes of ELF64 and ELF32.
    const std::size_t header =
        static_cast<std::size_t>(file.header().section_header_offset) + section_named(file, name) * (is64 ? 64 : 40);
    // Writes a field of the file's width in its byte order. For a big-endian value 0x1234 with
    // width 4, `at + 3` gets 0x34 and `at + 2` gets 0x12.
    const auto put = [&](std::size_t at, std::uint64_t value) {
        for (std::size_t i = 0; i < width; ++i)
            object[at + (big ? width - 1 - i : i)] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    // The section's offset becomes the current end of the file, where `contents` is appended next.
    // Its old bytes stay in place, unused.
    put(header + (is64 ? 24 : 16), object.size());
    put(header + (is64 ? 32 : 20), contents.size());
    object.insert(object.end(), contents.begin(), contents.end());
    return object;
}

struct CompactCase {
    const char* what;
    const char* fixture;  // an object whose .crel.text takes the contents
    Bytes contents;
    Entries entries;
};

TEST(ObjectFile, DecodesCompactTablesByTheirRules) {
    // Each case gives the contents of `.crel.text` and the entries it must decode to, in order.
    const std::vector<CompactCase> cases = {
        {"no entries", "compact", {0x00}, {}},
        {"no entries, with addends and a shift", "compact", {0x07}, {}},
        // Offsets are stored shifted right by the header's low two bits.
        {"shift 3", "compact", {0x0B, 0x04}, {{8, 0, 0, 0}}},
        // Without addends only two flag bits: bit 2 is the offset's.
        {"bit 2 without addends", "compact", {0x08, 0x04}, {{1, 0, 0, 0}}},
        {"bit 2 with addends", "compact", {0x0C, 0x04, 0x05}, {{0, 0, 0, 5}}},
        // A number may carry zero bits past its value.
        {"padded numbers", "compact", {0x88, 0x80, 0x00, 0x81, 0x80, 0x00, 0x81, 0x80, 0x00}, {{0, 1, 0, 0}}},
        {"ten-byte change", "compact", {0x0C, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
         {{0, 0, 0, -1}}},
        // An ELF32 addend is 32 bits wide and signed.
        {"ELF32 addend wraps", "compact", {0x14, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x04, 0x01},
         {{0, 0, 0, 0x7FFFFFFF}, {0, 0, 0, -0x80000000LL}}},
        // Running ELF32 values wrap at 32 bits before they are held to r_info's fields.
        {"ELF32 symbol wraps", "compact", {0x08, 0x01, 0x81, 0x80, 0x80, 0x80, 0x10}, {{0, 1, 0, 0}}},
        {"largest ELF32 symbol and type", "compact", {0x08, 0x03, 0xFF, 0xFF, 0xFF, 0x07, 0xFF, 0x01},
         {{0, 0xFFFFFF, 0xFF, 0}}},
        // ELF64: offsets and addends of 64 bits, symbol index and type of 32.
        {"ELF64 widths", "compact_elf64",
         {0x0C, 0x87, 0x80, 0x80, 0x80, 0x80, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x80, 0x02, 0x80, 0x80, 0x80, 0x80,
          0x70},
         {{0x100000000, 0xFFFFFFFF, 0x100, -0x100000000LL}}},
        // Only a tenth byte reaches bit 63, which an ELF64 addend keeps: 0x7F there sets it, 0x00
        // leaves it clear. Padded numbers read as their value.
        {"ELF64 addend of -2^63", "compact_elf64",
         {0x0C, 0x04, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}, {{0, 0, 0, INT64_MIN}}},
        {"ELF64 addend -2 in ten bytes", "compact_elf64",
         {0x0C, 0x04, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, {{0, 0, 0, -2}}},
        {"ELF64 addend of 2^63 - 1", "compact_elf64",
         {0x0C, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, {{0, 0, 0, INT64_MAX}}},
    };
    for (const CompactCase& c : cases) {
        SCOPED_TRACE(c.what);
        // `with_contents` takes the fixture by value, so every case starts from an unedited file.
        const Bytes bytes = with_contents(fixture(c.fixture), ".crel.text", c.contents);
        const ObjectFile file = ObjectFile::parse(bytes);
        EXPECT_EQ(entries_of(relocations_of(file, ".text")), c.entries);
    }
}

struct BrokenCompactCase {
    const char* what;
    const char* fixture;
    Bytes contents;
    const char* message;
};

// Each broken table is refused when it is asked for, before any entry is handed out.
TEST(ObjectFile, RefusesBrokenCompactTables) {
    // The three shared messages are named once because several cases expect each of them.
    constexpr const char* kEndsEarly = "compact relocation section ends early";
    constexpr const char* kTooWide = "compact relocation number does not fit in 64 bits";
    constexpr const char* kTooLarge = "compact relocation symbol index or type does not fit its ELF class";
    // Nine bytes with the continuation bit set, used as the body of numbers that are too long.
    const Bytes nine(9, 0x80);
    // Joins head, middle and tail into one contents buffer.
    const auto with = [](Bytes head, const Bytes& middle, Bytes tail) {
        head.insert(head.end(), middle.begin(), middle.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::vector<BrokenCompactCase> cases = {
        {"empty, without a header", "compact", {}, kEndsEarly},
        {"header cut", "compact", {0x80}, kEndsEarly},
        {"header of eleven bytes", "compact", with({}, nine, {0x80, 0x00}), kTooWide},
        {"header beyond 64 bits", "compact", with({}, nine, {0x02}), kTooWide},
        {"count beyond the bytes", "compact", {0x18, 0x00, 0x00}, "compact relocation count exceeds its section"},
        {"count of 2^61 - 1", "compact", with({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {}, {0x01}),
         "compact relocation count exceeds its section"},
        {"entry cut in its offset", "compact", {0x08, 0x80}, kEndsEarly},
        {"entry cut in its symbol change", "compact", {0x08, 0x01}, kEndsEarly},
        {"entry cut in its addend change", "compact", {0x0C, 0x04, 0x80}, kEndsEarly},
        {"second entry missing", "compact", {0x10, 0x03, 0x01, 0x04}, kEndsEarly},
        {"change of eleven bytes", "compact", with({0x08, 0x01}, nine, {0x80, 0x00}), kTooWide},
        {"change beyond 64 bits", "compact", with({0x08, 0x01}, nine, {0x01}), kTooWide},
        {"ELF64 addend of eleven bytes", "compact_elf64", with({0x0C, 0x04}, nine, {0xFF, 0x7F}), kTooWide},
        {"ELF64 addend of 2^63", "compact_elf64", with({0x0C, 0x04}, nine, {0x01}), kTooWide},
        {"ELF64 addend of -2^64", "compact_elf64", with({0x0C, 0x04}, nine, {0x7E}), kTooWide},
        {"offset delta beyond 64 bits", "compact", with({0x08, 0x80}, Bytes(8, 0x80), {0x80, 0x01}),
         "compact relocation offset delta does not fit in 64 bits"},
        {"bytes after the last entry", "compact", {0x08, 0x00, 0x00},
         "compact relocation section has bytes after its last entry"},
        {"ELF32 type of 9 bits", "compact", {0x08, 0x02, 0x80, 0x02}, kTooLarge},
        {"ELF32 symbol of 25 bits", "compact", {0x08, 0x01, 0x80, 0x80, 0x80, 0x08}, kTooLarge},
        {"ELF32 symbol below 0", "compact", {0x08, 0x01, 0x7F}, kTooLarge},
        {"ELF64 type of 33 bits", "compact_elf64", {0x08, 0x02, 0x80, 0x80, 0x80, 0x80, 0x10}, kTooLarge},
    };
    // Parsing succeeds, and the error must appear only when `relocations_of` decodes the table.
    for (const BrokenCompactCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = with_contents(fixture(c.fixture), ".crel.text", c.contents);
        const ObjectFile file = ObjectFile::parse(bytes);
        try {
            relocations_of(file, ".text");
            ADD_FAILURE() << "read without error";
        } catch (const ObjectError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// Looking up one past the last section or symbol throws `ObjectError`.
TEST(ObjectFile, IndexChecksOnLookup) {
    const Bytes bytes = fixture("weak");
    const ObjectFile file = ObjectFile::parse(bytes);
    EXPECT_THROW(file.section(file.section_count()), ObjectError);
    EXPECT_THROW(file.symbol(file.symbol_count()), ObjectError);
    // `relocations` throws for section 1 of this fixture, and `relocation_sections_of` returns an
    // empty list for an index out of range.
    EXPECT_THROW(file.relocations(1), ObjectError);
    EXPECT_TRUE(file.relocation_sections_of(1000).empty());
}

// Every offset of string tables built from long runs of ASCII, well-formed and ill-formed UTF-8,
// NULs and an unterminated tail reads as the plain rule says: up to the next NUL, which must
// exist, and valid UTF-8.
TEST(StringTable, EveryOffsetReadsAsTheNulTerminatedUtf8StringThere) {
    // Valid UTF-8 of one to four bytes, followed by ill-formed sequences: a 0xFF byte, an overlong
    // NUL, an encoded surrogate, a cut three-byte sequence, a lone continuation byte, a NUL, and a
    // code point above U+10FFFF.
    const std::vector<Bytes> pieces = {
        {'a'},  {'b', 'c'},       {0xC3, 0xA9},       {0xE2, 0x82, 0xAC}, {0xF0, 0x9F, 0x98, 0x80},
        {0xFF}, {0xC0, 0x80},     {0xED, 0xA0, 0x80}, {0xE2, 0x82},       {0x9F},
        {0x00}, {0xF4, 0x90, 0x80, 0x80},
    };
    // A fixed seed makes each round reproducible from the round number in a failure message.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        Bytes table;
        const std::size_t length = 1 + random() % 400;
        // Mostly long runs of one kind, so that strings longer than any direct read occur.
        while (table.size() < length) {
            const Bytes& piece = pieces[random() % pieces.size()];
            // One draw in four repeats the piece 1 to 40 times. Otherwise it appears once.
            const std::size_t repeat = random() % 4 == 0 ? 1 + random() % 40 : 1;
            // Two out of three NUL draws are dropped, so the strings between NULs stay long.
            if (piece == Bytes{0x00} && random() % 3 != 0) continue;
            for (std::size_t i = 0; i < repeat; ++i) table.insert(table.end(), piece.begin(), piece.end());
        }
        const StringTable strings(table);
        // The offset equal to the table size is included, to check the out-of-range error.
        for (std::size_t offset = 0; offset <= table.size(); ++offset) {
            std::string expected;
            if (offset == table.size()) {
                expected = "error: string offset outside its string table";
            } else {
                const auto nul = std::find(table.begin() + static_cast<std::ptrdiff_t>(offset), table.end(), 0);
                const std::string text(table.begin() + static_cast<std::ptrdiff_t>(offset), nul);
                // No NUL after the offset means an unterminated string, whether or not the bytes
                // are valid UTF-8.
                if (nul == table.end())
                    expected = "error: unterminated string in string table";
                else if (!is_valid_utf8(text))
                    expected = "error: string is not valid UTF-8";
                else
                    expected = text;
            }
            std::string actual;
            try {
                actual = std::string(strings.at(offset));
            } catch (const ObjectError& e) {
                // The "error: " prefix keeps an error from ever equalling a string that was read
                // successfully.
                actual = std::string("error: ") + e.what();
            }
            // `ASSERT_EQ` stops at the first mismatch, so a bad table does not flood the output.
            ASSERT_EQ(actual, expected) << "round " << round << " offset " << offset;
        }
    }
}

// Cross-reading with binutils readelf: the same fixtures must read the same there.

struct ToolRun {
    int status = -1;
    std::string out;
};

// Collects the command's standard output. The status stays -1 when `popen` fails or the command
// does not exit normally.
ToolRun run(const std::string& command) {
    ToolRun result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.out.append(buffer.data(), n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// "yes" is echoed only when `readelf --version` exits 0, so the test reads nothing into a missing
// tool.
bool have_readelf() { return run("readelf --version >/dev/null 2>&1 && echo yes").out == "yes\n"; }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// ELF32 and ELF64 fixtures, with and without compression, extended indices and reference
// relocations.
const char* const kCrossRead[] = {"cases",  "elf64_be", "xindex", "compressed", "extended_count",
                                  "pair_a", "compact_reference"};

TEST(ReadelfCrossRead, SectionHeaders) {
    if (!have_readelf()) GTEST_SKIP() << "readelf is not installed";
    // The captured groups are the index, the name, the address, then the offset, size and entry
    // size in hex, a flags word, and the link, info and alignment in decimal.
    const std::regex row(R"(^\s*\[\s*(\d+)\]\s+(\S+)\s+.*?\s([0-9a-f]{8}|[0-9a-f]{16})\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+\w*\s+(\d+)\s+(\d+)\s+(\d+)$)");
    for (const char* name : kCrossRead) {
        const Bytes bytes = fixture(name);
        const ObjectFile file = ObjectFile::parse(bytes);
        const ToolRun r = run("readelf -S -W " + fixture_path(name));
        ASSERT_EQ(r.status, 0) << name;
        std::size_t seen = 0;
        for (const std::string& line : lines(r.out)) {
            std::smatch m;
            if (!std::regex_match(line, m, row)) continue;
            const std::size_t index = std::stoul(m[1]);
            // Skips the null section, which is why `seen` is compared against one less than the
            // section count.
            if (index == 0) continue;
            ASSERT_LT(index, file.section_count()) << name;
            const SectionHeader& h = file.section(index);
            EXPECT_EQ(file.section_name(index), m[2].str()) << name << " " << index;
            EXPECT_EQ(h.offset, std::stoull(m[4], nullptr, 16)) << name << " " << index;
            EXPECT_EQ(h.size, std::stoull(m[5], nullptr, 16)) << name << " " << index;
            EXPECT_EQ(h.entry_size, std::stoull(m[6], nullptr, 16)) << name << " " << index;
            EXPECT_EQ(h.link, std::stoul(m[7])) << name << " " << index;
            EXPECT_EQ(h.info, std::stoul(m[8])) << name << " " << index;
            EXPECT_EQ(h.alignment, std::stoull(m[9])) << name << " " << index;
            ++seen;
        }
        EXPECT_EQ(seen, file.section_count() - 1) << name;
    }
}

TEST(ReadelfCrossRead, Symbols) {
    if (!have_readelf()) GTEST_SKIP() << "readelf is not installed";
    // The captured groups are the index, the value, the binding, the section column, and the
    // possibly empty name.
    const std::regex row(R"(^\s*(\d+):\s+([0-9a-f]+)\s+\d+\s+\w+\s+(\w+)\s+\w+\s+(\w+)\s*(\S*)$)");
    for (const char* name : kCrossRead) {
        const Bytes bytes = fixture(name);
        const ObjectFile file = ObjectFile::parse(bytes);
        const ToolRun r = run("readelf -s -W " + fixture_path(name));
        ASSERT_EQ(r.status, 0) << name;
        std::size_t seen = 0;
        for (const std::string& line : lines(r.out)) {
            std::smatch m;
            if (!std::regex_match(line, m, row)) continue;
            const Symbol s = file.symbol(std::stoul(m[1]));
            EXPECT_EQ(s.value, std::stoull(m[2], nullptr, 16)) << line;
            const char* bindings[] = {"LOCAL", "GLOBAL", "WEAK"};
            // Only the three bindings in `bindings` are expected, and the index is checked before
            // the array is used.
            ASSERT_LT(s.binding(), 3) << line;
            EXPECT_EQ(bindings[s.binding()], m[3].str()) << line;
            // readelf shows the resolved section (UND for an extended index of 0).
            const std::string ndx = m[4];
            // "UND" covers both SHN_UNDEF and an extended index of 0, and in both cases the reader
            // gives no section.
            if (ndx == "UND")
                EXPECT_FALSE(s.section.has_value()) << line;
            else if (ndx == "ABS")
                EXPECT_EQ(s.shndx, kShnAbs) << line;
            else
                EXPECT_EQ(s.section, std::stoul(ndx)) << line;
            EXPECT_EQ(file.symbol_name(s), m[5].str()) << line;
            ++seen;
        }
        // readelf lists the null symbol too, so every symbol, index 0 included, must be seen.
        EXPECT_EQ(seen, file.symbol_count()) << name;
    }
}

TEST(ReadelfCrossRead, Relocations) {
    if (!have_readelf()) GTEST_SKIP() << "readelf is not installed";
    const std::regex heading(R"(^Relocation section '(\S+)' at offset .*)");
    // The captured groups are the offset, the raw `r_info`, and an optional signed hex addend. REL
    // rows have no addend and skip the addend check.
    const std::regex row(R"(^([0-9a-f]{8,16})\s+([0-9a-f]{8,16})\s.*?(?:([+-]) ([0-9a-f]+))?$)");
    for (const char* name : kCrossRead) {
        const Bytes bytes = fixture(name);
        const ObjectFile file = ObjectFile::parse(bytes);
        const bool wide = file.header().elf_class == ElfClass::Elf64;
        const ToolRun r = run("readelf -r -W " + fixture_path(name));
        ASSERT_EQ(r.status, 0) << name;
        Relocations entries;
        std::size_t next = 0;
        for (const std::string& line : lines(r.out)) {
            std::smatch m;
            if (std::regex_match(line, m, heading)) {
                // Each heading switches to that section's entries, and the rows below it are
                // matched to them in order.
                entries = file.relocations(section_named(file, m[1].str()));
                next = 0;
                continue;
            }
            if (!std::regex_match(line, m, row)) continue;
            ASSERT_LT(next, entries.size()) << line;
            const Relocation& e = entries[next++];
            EXPECT_EQ(e.offset, std::stoull(m[1], nullptr, 16)) << line;
            // Rebuilds `r_info` from symbol and type: symbol << 32 for ELF64 and symbol << 8 for
            // ELF32. For example, symbol 2 with type 4 gives 0x204 in ELF32.
            const std::uint64_t info = wide ? (std::uint64_t{e.symbol} << 32 | e.type) : (e.symbol << 8 | e.type);
            EXPECT_EQ(info, std::stoull(m[2], nullptr, 16)) << line;
            if (m[3].matched) {
                const auto magnitude = static_cast<std::int64_t>(std::stoull(m[4], nullptr, 16));
                EXPECT_EQ(e.addend, m[3] == "-" ? -magnitude : magnitude) << line;
            }
        }
    }
}

TEST(ReadelfCrossRead, DecompressedContents) {
    if (!have_readelf()) GTEST_SKIP() << "readelf is not installed";
    const Bytes bytes = fixture("compressed");
    const ObjectFile file = ObjectFile::parse(bytes);
    // `-z` makes readelf decompress before `-x` dumps the section in hex.
    const ToolRun r = run("readelf -z -x .rodata.eq " + fixture_path("compressed"));
    ASSERT_EQ(r.status, 0);
    std::string hex;
    // Captures up to four groups of hex words per dump row, leaving out the ASCII column after
    // them.
    const std::regex row(R"(^\s+0x[0-9a-f]+ ((?:[0-9a-f]+ ){1,4}).*$)");
    for (const std::string& line : lines(r.out)) {
        std::smatch m;
        if (std::regex_match(line, m, row))
            for (char c : m[1].str())
                if (c != ' ') hex.push_back(c);
    }
    std::string ours;
    const SectionContents contents = file.section_contents(section_named(file, ".rodata.eq"));
    // Formats each byte as two lowercase hex digits to match readelf's dump.
    for (std::uint8_t b : contents.bytes()) {
        const char digits[] = "0123456789abcdef";
        ours.push_back(digits[b >> 4]);
        ours.push_back(digits[b & 15]);
    }
    EXPECT_EQ(ours, hex);
    // 92 hex digits are the 46 inflated bytes, which guards against both sides coming out empty.
    EXPECT_EQ(ours.size(), 92u);
}

}  // namespace
}  // namespace vqu::elf
