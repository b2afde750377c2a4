#include "vqu/elf/link.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "vqu/elf/error.hpp"
#include "vqu/testing/fixture.hpp"
#include "vqu/testing/sanitizer.hpp"
#include "vqu/testing/log_capture.hpp"

// Every byte this test program asks of operator new is counted, so that a test can see what one
// call allocates. Not inlined: the compiler would take a free() of what this new returns, seen in
// one function, for a mismatch.
namespace {
std::atomic<std::size_t> requested_bytes{0};
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
    requested_bytes.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vqu::elf {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::fixture;

constexpr std::uint32_t kBase = 0x4C014;

LinkedImage link_fixtures(std::initializer_list<const char*> names, const std::string& entry,
                          std::uint32_t base = kBase, std::unordered_map<std::string, std::uint32_t> externals = {}) {
    std::vector<Bytes> objects;
    for (const char* name : names) objects.push_back(fixture(name));
    return link(objects, LinkOptions{base, entry, std::move(externals)});
}

Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(Link, RelaPatchesDataAddressPlusAddend) {
    const LinkedImage image = link_fixtures({"cases"}, "rela_entry");
    EXPECT_EQ(image.base, kBase);
    EXPECT_EQ(image.entry, kBase);
    // The code is first at the base itself, though aligned to 8; the data follows at offset 8.
    EXPECT_EQ(image.bytes, concat({le32(kBase + 8 + 8), {0xEE, 0xEE, 0xEE, 0xEE}, {1, 2, 3, 4, 5, 6, 7, 8}}));
    // Unreferenced sections and their symbols are gone; "$" markers and section symbols never count.
    const std::map<std::string, std::uint32_t> expected = {{"data_label", kBase + 12}, {"rela_entry", kBase}};
    EXPECT_EQ(image.symbols, expected);
}

TEST(Link, RelStoresAddressWithoutReadingOldBytes) {
    const LinkedImage image = link_fixtures({"cases"}, "rel_entry");
    EXPECT_EQ(image.bytes, concat({le32(kBase + 4), {0x55, 0x55, 0x55, 0x55}}));
}

// Compact relocations patch as the RELA and REL entries they stand for: those with addends add
// them, those without read none from the bytes they patch.
TEST(Link, CompactRelocationsLinkAsTheirRelAndRelaCounterparts) {
    const LinkedImage compact = link_fixtures({"compact"}, "start");
    const LinkedImage reference = link_fixtures({"compact_reference"}, "start");
    EXPECT_EQ(compact.bytes, reference.bytes);
    EXPECT_EQ(compact.symbols, reference.symbols);
    EXPECT_EQ(compact.entry, reference.entry);
    // .text at 0, .data (table) at 0x108, .text.more (more) at 0x110.
    const std::uint32_t table = kBase + 0x108, more = kBase + 0x110;
    const auto word = [&](std::size_t at) {
        return Bytes(compact.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     compact.bytes.begin() + static_cast<std::ptrdiff_t>(at + 4));
    };
    ASSERT_EQ(compact.bytes.size(), 0x11Cu);
    EXPECT_EQ(word(0), le32(table + 8));
    EXPECT_EQ(word(4), le32((more + 4 - kBase) / 4));  // 16 bits stored, the next two stay 0
    EXPECT_EQ(word(0x100), le32(table - 4));
    EXPECT_EQ(word(0x104), le32(more + 0x100));
    EXPECT_EQ(word(0x110), le32(table));
    EXPECT_EQ(word(0x114), le32((0xBBBBBBBB & ~0x3FFFFu) | kBase / 4));
    EXPECT_EQ(word(0x118), le32(kBase));
}

TEST(Link, NobitsSectionsAreZeroFilledBetweenAndAtTheEnd) {
    const LinkedImage image = link_fixtures({"cases"}, "nobits_entry");
    const Bytes expected = concat({{1, 2, 3, 4}, Bytes(6, 0), {0xAB, 0xCD}, Bytes(16, 0)});
    EXPECT_EQ(image.bytes, expected);
    EXPECT_EQ(image.symbols.at("mid_buffer"), kBase + 4 + 2);
}

TEST(Link, RelocationsApplyInOrderOverEachOther) {
    const LinkedImage image = link_fixtures({"cases"}, "chain_entry");
    // A 20-bit field merged into all-ones, then its low byte replaced; a word offset; a data word
    // pointing back at the entry from a section that the entry reached.
    EXPECT_EQ(image.bytes, concat({{0x08, 0xC0, 0xF4, 0xFF}, {0x03, 0x00, 0x00, 0x00}, le32(kBase)}));
}

TEST(Link, RelocationJustPastItsSectionPatchesTheNextOne) {
    const LinkedImage image = link_fixtures({"cases"}, "past_section_entry");
    EXPECT_EQ(image.bytes, concat({Bytes(4, 0), le32(kBase + 4)}));
}

TEST(Link, ExternalOfTheEntryNameGivesTheEntry) {
    const LinkedImage image = link_fixtures({"cases"}, "rela_entry", kBase, {{"rela_entry", 0x1234}, {"extra", 7}});
    EXPECT_EQ(image.entry, 0x1234u);
    EXPECT_EQ(image.symbols.at("rela_entry"), 0x1234u);
    EXPECT_EQ(image.symbols.at("extra"), 7u);
    // The relocation against the data section is untouched by externals.
    EXPECT_EQ(Bytes(image.bytes.begin(), image.bytes.begin() + 4), le32(kBase + 16));
}

TEST(Link, LocalsOfOneNameClashOnlyWhenBothArePlaced) {
    const LinkedImage solo = link_fixtures({"pair_a", "pair_b"}, "solo");
    EXPECT_EQ(solo.bytes, concat({le32(kBase + 4), {0xA1, 0xA1, 0xA1, 0xA1}}));
    EXPECT_EQ(solo.symbols.at("helper"), kBase + 4);
}

TEST(Link, ExternalsOverrideUndefinedReferencesButNotTheDefiningObject) {
    // Placement: pair_a .text.ext (8), pair_b .text.user (4), pair_b .data.shared (4).
    const LinkedImage image = link_fixtures({"pair_a", "pair_b"}, "ext_user", kBase, {{"shared", 0x1234}});
    EXPECT_EQ(image.symbols.at("shared"), 0x1234u);
    EXPECT_EQ(image.bytes, concat({le32(0x1234), le32(kBase + 8), le32(kBase + 12), {0x5A, 0x5A, 0x5A, 0x5A}}));

    const LinkedImage plain = link_fixtures({"pair_a", "pair_b"}, "ext_user");
    EXPECT_EQ(plain.symbols.at("shared"), kBase + 12);
    EXPECT_EQ(Bytes(plain.bytes.begin(), plain.bytes.begin() + 4), le32(kBase + 12));
}

TEST(Link, UndefinedReferenceToAnotherObjectsLocalNeedsItPlaced) {
    const LinkedImage image = link_fixtures({"pair_a", "pair_b"}, "with_keeper");
    EXPECT_EQ(image.symbols.at("hidden"), kBase + 8 + 2);
    EXPECT_EQ(Bytes(image.bytes.begin(), image.bytes.begin() + 4), le32(kBase + 10));
}

TEST(Link, ObjectsOfAnyClassAndByteOrderGiveLittleEndianImages) {
    const LinkedImage image = link_fixtures({"elf64_be"}, "start");
    const std::uint64_t value = kBase + 16 + 4;
    Bytes expected = concat({le32(kBase + 16 + 16), le32(static_cast<std::uint32_t>(value)), le32(0), le32(0),
                             {1, 2, 3, 4, 5, 6, 7, 8}});
    EXPECT_EQ(image.bytes, expected);
    EXPECT_EQ(image.symbols.at("value"), kBase + 20);
}

TEST(Link, ExtendedSectionIndicesLocateSymbols) {
    const LinkedImage image = link_fixtures({"xindex"}, "start");
    EXPECT_EQ(image.bytes, concat({le32(kBase + 4), {0x77, 0x77, 0x77, 0x77}}));
    const std::map<std::string, std::uint32_t> expected = {{"far_data", kBase + 4}, {"start", kBase}};
    EXPECT_EQ(image.symbols, expected);
}

TEST(Link, CompressedSectionOfExactlyItsStoredSizeIsPlacedInflated) {
    const LinkedImage image = link_fixtures({"compressed"}, "equal_entry");
    ASSERT_EQ(image.bytes.size(), 4u + 46u);
    EXPECT_EQ(Bytes(image.bytes.begin(), image.bytes.begin() + 4), le32(kBase + 4));
    EXPECT_EQ(image.bytes[4], 'C');
    EXPECT_EQ(image.bytes.back(), 'D');
}

TEST(Link, SymbolValuesOf64BitObjectsAreSigned) {
    // A symbol 8 bytes before the data, plus 16, is 8 bytes into the data (placed after 4 of code).
    const LinkedImage image = link_fixtures({"wide"}, "signed_entry");
    EXPECT_EQ(image.bytes, concat({le32(kBase + 4 + 8), {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22}}));
}

TEST(Link, UnplacedEntrySectionStillKeepsWhatItRefersTo) {
    const LinkedImage image = link_fixtures({"wide"}, "kept_entry", kBase, {{"kept_entry", 0x1234}});
    EXPECT_EQ(image.entry, 0x1234u);
    // The data it refers to, then zero-filled data that is not allocated.
    EXPECT_EQ(image.bytes, concat({{0x33, 0x33, 0x33, 0x33}, Bytes(8, 0)}));
    const std::map<std::string, std::uint32_t> expected = {{"kept_data", kBase}, {"kept_entry", 0x1234}};
    EXPECT_EQ(image.symbols, expected);
}

TEST(Link, BrokenSectionsThatNothingReachesAreNotRead) {
    EXPECT_EQ(link_fixtures({"broken"}, "fine_entry").bytes, Bytes(4, 0));
}

TEST(Link, FailuresAreReportedInTheOrderTheWalkMeetsThem) {
    // A section's relocation sections are read and followed one after another, so the first
    // failure met is reported: a broken entry before a broken section, or the other way round.
    // Of the sections waiting, the one reached last is followed first, even when it was also
    // reached before another that waits; a section past the headers fails when it is taken.
    const std::pair<const char*, const char*> cases[] = {
        {"symbol_first_entry", "symbol index out of range"},
        {"outside_first_entry", "relocation section outside the file"},
        {"walk_entry", "relocation section outside the file"},
        {"stray_first_entry", "relocation section outside the file"},
        {"stray_again_entry", "section index out of range"},
        {"stray_entry", "section index out of range"},
    };
    for (const auto& [entry, message] : cases) {
        try {
            link_fixtures({"broken"}, entry);
            ADD_FAILURE() << entry << " linked";
        } catch (const ElfError& e) {
            EXPECT_EQ(e.kind(), ElfError::Kind::Object) << entry;
            ASSERT_NE(e.source(), nullptr);
            EXPECT_STREQ(e.source()->what(), message) << entry;
        }
    }
}

TEST(Link, BlocksFitWhenTheAddressSpaceHoldsThem) {
    const LinkedImage image = link_fixtures({"cases"}, "blocks_entry", 0xFFFFFFE0);
    EXPECT_EQ(image.bytes.size(), 32u);
}

struct Failure {
    const char* name;
    std::vector<const char*> objects;
    const char* entry;
    std::uint32_t base;
    ElfError::Kind kind;
    const char* text;  // the Link text; for Object failures only the kind is compared
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class LinkFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(LinkFailure, Fails) {
    const Failure& f = GetParam();
    std::vector<Bytes> objects;
    for (const char* name : f.objects) objects.push_back(fixture(name));
    try {
        link(objects, LinkOptions{f.base, f.entry, {{"externally_only", 5}}});
        FAIL() << "linked";
    } catch (const ElfError& e) {
        EXPECT_EQ(e.kind(), f.kind) << e.what();
        if (f.kind == ElfError::Kind::Link) {
            EXPECT_EQ(e.detail(), f.text);
        } else {
            ASSERT_NE(e.source(), nullptr);
            EXPECT_EQ(std::string(e.what()), "object error: " + std::string(e.source()->what()));
        }
    }
}

using K = ElfError::Kind;

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkFailure,
    ::testing::Values(
        Failure{"no_objects", {}, "vqu_start", kBase, K::Link, "missing entry symbol vqu_start"},
        Failure{"local_entry", {"cases"}, "local_entry", kBase, K::Link, "missing entry symbol local_entry"},
        Failure{"entry_only_external", {"cases"}, "externally_only", kBase, K::Link,
                "missing entry symbol externally_only"},
        Failure{"entry_undefined", {"cases"}, "nowhere", kBase, K::Link, "missing entry symbol nowhere"},
        Failure{"entry_absolute", {"cases"}, "absolute_value", kBase, K::Link, "missing entry symbol absolute_value"},
        Failure{"weak_twice", {"weak", "weak"}, "vqu_start", kBase, K::Link, "duplicate symbol vqu_start"},
        Failure{"global_twice", {"cases", "cases"}, "rela_entry", kBase, K::Link, "duplicate symbol unused_fn"},
        Failure{"entry_not_allocated", {"cases"}, "nonalloc_entry", kBase, K::Link,
                "missing entry symbol nonalloc_entry"},
        Failure{"entry_in_empty_section", {"cases"}, "empty_entry", kBase, K::Link, "missing entry symbol empty_entry"},
        Failure{"placed_locals_clash", {"pair_a", "pair_b"}, "dup_locals", kBase, K::Link, "duplicate symbol helper"},
        Failure{"local_not_reached", {"pair_a", "pair_b"}, "without_keeper", kBase, K::Link, "undefined symbol hidden"},
        Failure{"thread_local_data", {"cases"}, "tdata_entry", kBase, K::Link, "symbol refers to discarded section"},
        Failure{"thread_local_bss", {"cases"}, "tbss_entry", kBase, K::Link, "symbol refers to discarded section"},
        Failure{"symbol_index_zero", {"cases"}, "zero_entry", kBase, K::Link, "unsupported relocation target Absolute"},
        Failure{"absolute_target", {"cases"}, "abs_entry", kBase, K::Link, "absolute symbol unsupported"},
        Failure{"extended_index_zero", {"xindex"}, "nosection_entry", kBase, K::Link, "absolute symbol unsupported"},
        Failure{"negative_value", {"cases"}, "negative_entry", kBase, K::Link, "negative relocation value"},
        Failure{"target_past_signed_range", {"wide"}, "target_entry", kBase, K::Link, "relocation value overflow"},
        Failure{"addend_past_signed_range", {"wide"}, "addend_entry", kBase, K::Link, "relocation value overflow"},
        Failure{"offset_past_machine_word", {"wide"}, "offset_entry", kBase, K::Link, "relocation offset overflow"},
        Failure{"undefined", {"cases"}, "undef_entry", kBase, K::Link, "undefined symbol nowhere"},
        Failure{"unknown_type", {"cases"}, "unknown_entry", kBase, K::Link, "unknown Brontar relocation 10"},
        Failure{"alignment_twelve", {"cases"}, "align12_entry", kBase, K::Link, "non-power-of-two section alignment"},
        Failure{"past_the_image", {"cases"}, "past_image_entry", kBase, K::Link, "relocation outside section"},
        Failure{"second_block_past_address_space", {"cases"}, "blocks_entry", 0xFFFFFFF0, K::Link,
                "image address overflow"},
        Failure{"symbol_past_address_space", {"cases"}, "symaddr_entry", 0xFFFF0000, K::Link,
                "symbol address overflow"},
        Failure{"compressed_size_differs", {"compressed"}, "start", kBase, K::Link, "section data size mismatch"},
        Failure{"huge_bss_past_address_space", {"huge"}, "huge_entry", kBase, K::Link, "image address overflow"},
        Failure{"huge_64bit_bss", {"huge"}, "huge64_entry", 0, K::Link, "image address overflow"},
        Failure{"relocations_not_whole_entries", {"broken"}, "partial_entry", kBase, K::Object, ""},
        Failure{"relocations_outside_file", {"broken"}, "outside_entry", kBase, K::Object, ""},
        Failure{"relocation_target_out_of_range", {"bad_info"}, "start", kBase, K::Object, ""},
        Failure{"section_data_past_the_file", {"past_file"}, "start", kBase, K::Object, ""}),
    [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

// The address sanitizer reserves far more address space than this test allows the process.
#if !defined(VQU_TESTING_ADDRESS_SANITIZER)
// Links the "huge" fixture's entry whose image nearly fills the 32-bit space, with the address
// space of the process capped so that it cannot be allocated; exits 0 on the expected error.
[[noreturn]] void link_with_capped_memory(const Bytes& object) {
    const rlimit limit{std::uint64_t{1} << 31, std::uint64_t{1} << 31};
    setrlimit(RLIMIT_AS, &limit);
    try {
        link(std::vector<Bytes>{object}, LinkOptions{0x100, "fits_entry", {}});
    } catch (const ElfError& e) {
        std::exit(e.detail() == "image of 4026531840 bytes cannot be allocated" ? 0 : 1);
    }
    std::exit(2);
}

TEST(Link, FailedAllocationIsALinkError) {
    const Bytes object = fixture("huge");
    EXPECT_EXIT(link_with_capped_memory(object), ::testing::ExitedWithCode(0), "");
}
#endif

// A small ELF32 object built byte by byte, for inputs that yaml2obj cannot express or that are
// too large to keep as files: sections .text (4 bytes, placed), .symtab, .strtab with the given
// strings, .shstrtab, .rel.text and .data (4 bytes, placed). The relocations, all of type 0 at
// offset 0, are REL entries or one compact table without addends.
struct RawSymbol {
    std::uint32_t name;
    std::uint8_t info;
    std::uint16_t shndx;
};

constexpr std::uint16_t kRawData = 6;

enum class RawRelocations { Rel, Compact };

void put(Bytes& out, std::uint64_t v, int size) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes relocation_entries(const std::vector<std::uint32_t>& symbols, RawRelocations form) {
    Bytes out;
    if (form == RawRelocations::Rel) {
        for (const std::uint32_t symbol : symbols) {
            put(out, 0, 4);
            put(out, std::uint64_t{symbol} << 8, 4);
        }
        return out;
    }
    // A ULEB128 header (count * 8), then per entry a lead byte whose bit 0 says that a SLEB128
    // change of the symbol index follows; the offset and the type never change.
    const auto leb = [&out](std::uint64_t v, bool is_signed) {
        for (;;) {
            const auto byte = static_cast<std::uint8_t>(v & 0x7F);
            v = is_signed ? static_cast<std::uint64_t>(static_cast<std::int64_t>(v) >> 7) : v >> 7;
            const bool last = is_signed ? (v == 0 && !(byte & 0x40)) || (~v == 0 && (byte & 0x40)) : v == 0;
            out.push_back(last ? byte : byte | 0x80);
            if (last) return;
        }
    };
    leb(std::uint64_t{symbols.size()} * 8, false);
    std::uint32_t previous = 0;
    for (const std::uint32_t symbol : symbols) {
        out.push_back(symbol != previous ? 1 : 0);
        if (symbol != previous) leb(std::uint64_t{symbol} - previous, true);
        previous = symbol;
    }
    return out;
}

Bytes raw_object(const Bytes& strings, const std::vector<RawSymbol>& symbols,
                 const std::vector<std::uint32_t>& relocation_symbols, RawRelocations form = RawRelocations::Rel) {
    const char names[] = "\0.text\0.symtab\0.strtab\0.shstrtab\0.rel.text\0.data";
    const Bytes section_names(names, names + sizeof names);
    Bytes symtab(16, 0);
    for (const RawSymbol& s : symbols) {
        put(symtab, s.name, 4);
        put(symtab, 0, 8);
        symtab.push_back(s.info);
        symtab.push_back(0);
        put(symtab, s.shndx, 2);
    }
    const std::vector<Bytes> contents = {Bytes(4, 0),   symtab, strings, section_names,
                                         relocation_entries(relocation_symbols, form), Bytes(4, 0xDA)};
    Bytes out(52, 0);
    std::vector<std::size_t> offsets;
    for (const Bytes& c : contents) {
        while (out.size() % 4) out.push_back(0);
        offsets.push_back(out.size());
        out.insert(out.end(), c.begin(), c.end());
    }
    while (out.size() % 4) out.push_back(0);
    const std::size_t section_headers = out.size();
    out.resize(out.size() + 40, 0);
    const bool rel = form == RawRelocations::Rel;
    // name, type, flags, link, info, alignment, entry size of sections 1 to 6
    const std::uint32_t rows[6][7] = {{1, 1, 6, 0, 0, 4, 0},
                                      {7, 2, 0, 3, 1, 4, 16},
                                      {15, 3, 0, 0, 0, 1, 0},
                                      {23, 3, 0, 0, 0, 1, 0},
                                      {33, rel ? 9u : 0x40000014u, 0, 2, 1, 4, rel ? 8u : 0u},
                                      {43, 1, 3, 0, 0, 4, 0}};
    for (int i = 0; i < 6; ++i) {
        const auto* r = rows[i];
        for (const std::uint64_t v : {std::uint64_t{r[0]}, std::uint64_t{r[1]}, std::uint64_t{r[2]}, std::uint64_t{0},
                                      std::uint64_t{offsets[i]}, std::uint64_t{contents[i].size()},
                                      std::uint64_t{r[3]}, std::uint64_t{r[4]}, std::uint64_t{r[5]},
                                      std::uint64_t{r[6]}})
            put(out, v, 4);
    }
    Bytes header = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    header.resize(16, 0);
    put(header, 1, 2);       // ET_REL
    put(header, 0xF8, 2);
    put(header, 1, 4);
    put(header, 0, 4);       // entry
    put(header, 0, 4);       // program headers
    put(header, section_headers, 4);
    put(header, 0, 4);       // flags
    put(header, 52, 2);
    put(header, 0, 2);
    put(header, 0, 2);
    put(header, 40, 2);
    put(header, 7, 2);
    put(header, 4, 2);       // .shstrtab
    std::copy(header.begin(), header.end(), out.begin());
    return out;
}

constexpr std::uint8_t kGlobalFunc = 1 << 4 | 2;
constexpr std::uint8_t kLocalFunc = 2;
constexpr std::uint8_t kGlobalUntyped = 1 << 4;

// "start" at offset 1, then one NUL-terminated string of `length` bytes at offset 7.
Bytes start_and_long_name(std::size_t length) {
    Bytes strings(7 + length + 1, 'n');
    const char prefix[] = "\0start";
    std::copy(prefix, prefix + 7, strings.begin());
    strings.back() = 0;
    return strings;
}

TEST(Link, NamesInsideOneLongStringAreHeldToABudget) {
    // Each placed local names a later byte of one 1 MiB string: 100 such names add up to more than
    // 64 MiB, all from a file of about 1 MiB.
    std::vector<RawSymbol> symbols = {{1, kGlobalFunc, 1}};
    for (std::uint32_t i = 0; i < 100; ++i) symbols.push_back({7 + i, kLocalFunc, 1});
    const Bytes object = raw_object(start_and_long_name(std::size_t{1} << 20), symbols, {});
    try {
        link(std::vector<Bytes>{object}, LinkOptions{kBase, "start", {}});
        FAIL() << "linked";
    } catch (const ElfError& e) {
        EXPECT_EQ(e.detail(), "symbol names exceed 67108864 bytes");
    }
}

TEST(Link, ManyReferencesToOneLongNameLookItUpOnce) {
    // A placed local and an undefined global share a 1 MiB name; 200 relocations name the global.
    const std::vector<RawSymbol> symbols = {{1, kGlobalFunc, 1}, {7, kLocalFunc, 1}, {7, kGlobalUntyped, 0}};
    const Bytes object = raw_object(start_and_long_name(std::size_t{1} << 20), symbols,
                                    std::vector<std::uint32_t>(200, 3));
    const LinkedImage image = link(std::vector<Bytes>{object}, LinkOptions{kBase, "start", {}});
    EXPECT_EQ(image.bytes, Bytes(4, 0));
    EXPECT_EQ(image.symbols.size(), 2u);
}

TEST(Link, RelocationsReachingOneWaitingSectionAllocateNothingEach) {
    // .text, with the entry, is followed first; each of its relocations names "far" in .data, which
    // therefore waits to be followed while all of them are read. The link asks for as many bytes
    // with 65536 such relocations as with one.
    const Bytes strings = {0, 's', 't', 'a', 'r', 't', 0, 'f', 'a', 'r', 0};
    const std::vector<RawSymbol> symbols = {{1, kGlobalFunc, 1}, {7, kLocalFunc, kRawData}};
    for (const RawRelocations form : {RawRelocations::Rel, RawRelocations::Compact}) {
        const auto allocated = [&](std::size_t count) {
            const std::vector<Bytes> objects = {
                raw_object(strings, symbols, std::vector<std::uint32_t>(count, 2), form)};
            const std::size_t before = requested_bytes;
            const LinkedImage image = link(objects, LinkOptions{kBase, "start", {}});
            const std::size_t after = requested_bytes;
            EXPECT_EQ(image.bytes, concat({Bytes(4, 0), Bytes(4, 0xDA)}));
            return after - before;
        };
        // The first line that a program logs also sets up state that its logging keeps.
        allocated(1);
        const std::size_t one = allocated(1);
        EXPECT_EQ(allocated(std::size_t{1} << 16), one) << (form == RawRelocations::Rel ? "REL" : "compact");
    }
}

TEST(Link, LogsStartAndResult) {
    std::vector<std::string> lines;
    {
        const vqu::testing::LogCapture log("vqu_elf=debug");
        link_fixtures({"cases"}, "rela_entry");
        lines = log.lines();
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "INFO linking tile image objects=1 base=0x4c014 entry=rela_entry",
                         "DEBUG retained reachable sections sections=2",
                         "INFO tile image linked bytes=16 symbols=2 entry=0x4c014",
                     }));
}

}  // namespace
}  // namespace vqu::elf
