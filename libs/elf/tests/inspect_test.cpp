#include "vqu/elf/inspect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "vqu/elf/error.hpp"
#include "vqu/support/file.hpp"
#include "vqu/support/json_error.hpp"
#include "vqu/testing/fixture.hpp"

namespace vqu::elf {
namespace {

using Names = std::vector<std::string>;
using Types = std::vector<std::uint32_t>;

std::string fixture(const std::string& name) { return vqu::testing::inspect_fixture_path(name); }

Bytes load(const std::string& name) { return read_file(fixture(name)); }

ElfError inspect_error(const Bytes& bytes) {
    try {
        inspect_object(bytes);
    } catch (const ElfError& error) {
        return error;
    }
    ADD_FAILURE() << "inspection succeeded";
    return ElfError::link("");
}

void put_u16(Bytes& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint32_t get_u32(const Bytes& bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

struct Refusal {
    const char* what;
    std::function<void(Bytes&)> damage;
    const char* message;
};

TEST(InspectObject, RefusesObjectsThatAreNotTileObjects) {
    constexpr const char* kNotElf32 = "link error: kernel object is not little-endian ELF32";
    const std::vector<Refusal> cases = {
        {"empty", [](Bytes& b) { b.clear(); }, kNotElf32},
        {"19 bytes", [](Bytes& b) { b.resize(19); }, kNotElf32},
        {"magic byte 0", [](Bytes& b) { b[0] = 0x7E; }, kNotElf32},
        {"magic byte 1", [](Bytes& b) { b[1] = 'e'; }, kNotElf32},
        {"magic byte 2", [](Bytes& b) { b[2] = 'l'; }, kNotElf32},
        {"magic byte 3", [](Bytes& b) { b[3] = 'G'; }, kNotElf32},
        {"ELF64", [](Bytes& b) { b[4] = 2; }, kNotElf32},
        {"no class", [](Bytes& b) { b[4] = 0; }, kNotElf32},
        {"big-endian", [](Bytes& b) { b[5] = 2; }, kNotElf32},
        {"no byte order", [](Bytes& b) { b[5] = 0; }, kNotElf32},
        // The header is refused before the machine is looked at.
        {"ELF64 for another machine", [](Bytes& b) { b[4] = 2; put_u16(b, 18, 40); }, kNotElf32},
        {"big-endian machine field", [](Bytes& b) { b[5] = 2; b[18] = 0; b[19] = 0xF8; }, kNotElf32},
        {"machine 40", [](Bytes& b) { put_u16(b, 18, 40); }, "link error: ELF machine 0x28 is not Brontar"},
        {"machine 0", [](Bytes& b) { put_u16(b, 18, 0); }, "link error: ELF machine 0x0 is not Brontar"},
        {"machine bytes swapped", [](Bytes& b) { put_u16(b, 18, 0xF800); },
         "link error: ELF machine 0xf800 is not Brontar"},
        {"the tile's machine in the low byte only", [](Bytes& b) { put_u16(b, 18, 0x1F8); },
         "link error: ELF machine 0x1f8 is not Brontar"},
        // The machine is judged from the first 20 bytes, before the reader sees the rest.
        {"header only, machine 40", [](Bytes& b) { b.resize(20); put_u16(b, 18, 40); },
         "link error: ELF machine 0x28 is not Brontar"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = load("kernel");
        c.damage(bytes);
        const ElfError error = inspect_error(bytes);
        EXPECT_EQ(error.kind(), ElfError::Kind::Link);
        EXPECT_STREQ(error.what(), c.message);
        EXPECT_EQ(error.source(), nullptr);
    }
}

TEST(InspectObject, PassesReaderFailuresUpWithTheirCause) {
    const std::vector<std::pair<const char*, std::function<void(Bytes&)>>> cases = {
        {"header only", [](Bytes& b) { b.resize(20); }},
        {"section table cut short", [](Bytes& b) { b.pop_back(); }},
        {"section table past the end", [](Bytes& b) { b[0x20] = 0xFF; b[0x21] = 0xFF; b[0x22] = 0xFF; }},
        // Byte 6 is not part of the tile check; the reader refuses any version but 1.
        {"identification version 0", [](Bytes& b) { b[6] = 0; }},
        {"identification version 2", [](Bytes& b) { b[6] = 2; }},
        // Only 0xFFFF sends the reader to section 0 for the name table's index.
        {"name table index in the reserved range", [](Bytes& b) { put_u16(b, 0x32, 0xFF00); }},
    };
    for (const auto& [what, damage] : cases) {
        SCOPED_TRACE(what);
        Bytes bytes = load("kernel");
        damage(bytes);
        const ElfError error = inspect_error(bytes);
        EXPECT_EQ(error.kind(), ElfError::Kind::Object);
        ASSERT_NE(error.source(), nullptr);
        EXPECT_EQ(std::string(error.what()), "object error: " + error.source()->message());
        EXPECT_NE(dynamic_cast<const ObjectError*>(error.source().get()), nullptr);
    }
}

TEST(InspectObject, SummarisesAKernel) {
    const ObjectSummary summary = inspect_object(load("kernel"));
    EXPECT_EQ(summary.architecture, "Brontar");
    EXPECT_EQ(summary.sections,
              (Names{".text", ".data", ".bss", ".rela.text", ".rel.data", ".symtab", ".strtab", ".shstrtab"}));
    EXPECT_EQ(summary.defined_symbols, (Names{"helper", "scratch", "table", "vqu_kernel_add"}));
    EXPECT_EQ(summary.undefined_symbols, (Names{"memcpy", "vqu_stack_start"}));
    // RELA gives 4, 1, 4 and 17, REL gives 5.
    EXPECT_EQ(summary.relocation_types, (Types{1, 4, 5, 17}));
}

TEST(InspectObject, ClassifiesSymbols) {
    const ObjectSummary summary = inspect_object(load("symbols"));
    // Left out: the local untyped "$loc", the absolute and common symbols, the file symbol, the
    // TLS symbol, and the three whose names are not UTF-8, lie outside the string table or are
    // empty. "far" lies in a section reached through the extended index table. The local "twin"
    // is defined twice and listed twice; "\xc3\x84x" sorts after every ASCII name.
    EXPECT_EQ(summary.defined_symbols,
              (Names{"$glob", "$obj", "Zeta", "_under", "alpha", "far", "plain", "twin", "twin", "\xc3\x84x"}));
    EXPECT_EQ(summary.undefined_symbols, (Names{"$ref", "ext"}));
    EXPECT_EQ(summary.relocation_types, Types{});
}

// The symbol table lists its names in no order; the summary sorts each list by bytes, so "B"
// comes before "_x" and "a", and a name given twice stays twice. The relocation types, met as
// 255, 22, 3 for .text in a section placed before it, 12, 3 for .data, and 200 for .text again in a
// second section, come out ascending once each.
TEST(InspectObject, SortsWhatTheTablesListOutOfOrder) {
    const ObjectSummary summary = inspect_object(load("unsorted"));
    EXPECT_EQ(summary.defined_symbols, (Names{"$weak", "Z", "_start", "b", "m_local", "m_local"}));
    EXPECT_EQ(summary.undefined_symbols, (Names{"$u", "Ab", "B", "_x", "a", "a", "zeta_ref", "\xc3\xa9t\xc3\xa9"}));
    EXPECT_EQ(summary.relocation_types, (Types{3, 12, 22, 200, 255}));
    EXPECT_EQ(summary.sections, (Names{".rel.text", ".text", ".data", ".rela.data", ".rela.text", ".crel.dyn", ".dynsym",
                                       ".dynstr", ".symtab", ".strtab", ".shstrtab"}));
}

// Compact relocation sections count like REL and RELA ones: 17, 4, 17, 6 from a table with addends
// and shifted offsets, 200, 4 from one without; type 99, in a table tied to the dynamic symbols,
// does not.
TEST(InspectObject, ListsTheTypesOfCompactRelocations) {
    EXPECT_EQ(inspect_object(load("compact")).relocation_types, (Types{4, 6, 17, 200}));
}

// A compact table that does not decode fails inspection with the reader's error, rather than
// leaving its types out.
TEST(InspectObject, PassesBrokenCompactRelocationsUp) {
    Bytes bytes = load("compact");
    const std::size_t section_headers = get_u32(bytes, 0x20);
    constexpr std::size_t kCrelData = 4;  // index in the fixture
    const std::size_t contents = get_u32(bytes, section_headers + 40 * kCrelData + 16);
    bytes[contents] = 0x18;  // three entries where the table holds two
    const ElfError error = inspect_error(bytes);
    EXPECT_EQ(error.kind(), ElfError::Kind::Object);
    ASSERT_NE(error.source(), nullptr);
    EXPECT_STREQ(error.what(), "object error: compact relocation section ends early");
}

TEST(InspectObject, ListsTheSectionNamesThatCanBeRead) {
    const ObjectSummary summary = inspect_object(load("sections"));
    // Left out: a name that is not UTF-8, one at the very end of the table and one far past it.
    // An empty name is listed, and so is a name that starts inside another.
    EXPECT_EQ(summary.sections, (Names{".text", "", "ext", ".symtab", ".strtab", ".shstrtab"}));
    EXPECT_EQ(summary.defined_symbols, Names{"start"});
}

TEST(InspectObject, CollectsRelocationTypesOfSectionsBoundToTheSymbolTable) {
    const ObjectSummary summary = inspect_object(load("relocations"));
    // Type 7 belongs to a section tied to the dynamic symbols, type 8 to one that applies to no
    // section; neither counts.
    EXPECT_EQ(summary.relocation_types, (Types{1, 4, 9, 17}));
}

// Relocations count wherever they apply: tied to a symbol table that holds only the null symbol,
// of type 0, against zero-initialised data, and against the last section, which is not allocated.
TEST(InspectObject, CountsRelocationsWhereverTheyApply) {
    const ObjectSummary summary = inspect_object(load("reloc_targets"));
    EXPECT_EQ(summary.relocation_types, (Types{0, 2, 7}));
    EXPECT_EQ(summary.sections, (Names{".text", ".bss", ".rel.text", ".rela.bss", ".rel.comment", ".symtab",
                                       ".strtab", ".shstrtab", ".comment"}));
    EXPECT_TRUE(summary.defined_symbols.empty());
    EXPECT_TRUE(summary.undefined_symbols.empty());
}

// The object's symbol table is the first section of type SHT_SYMTAB. A second one adds neither its
// symbols nor the types of the relocations tied to it.
TEST(InspectObject, ReadsTheFirstSymbolTableOnly) {
    const ObjectSummary summary = inspect_object(load("two_symtabs"));
    EXPECT_EQ(summary.defined_symbols, Names{"start"});
    EXPECT_EQ(summary.undefined_symbols, Names{"ext"});
    EXPECT_EQ(summary.relocation_types, Types{3});
}

// Without a section-name table no section name can be read, so none is listed; the symbols, named
// through the symbol table's own string table, still are. Without a section header table there is
// nothing to list, and that is no error.
TEST(InspectObject, ObjectsWithoutTheirTables) {
    Bytes no_names = load("kernel");
    put_u16(no_names, 0x32, 0);  // e_shstrndx
    const ObjectSummary named = inspect_object(no_names);
    EXPECT_EQ(named.sections, Names{});
    EXPECT_EQ(named.defined_symbols, (Names{"helper", "scratch", "table", "vqu_kernel_add"}));
    EXPECT_EQ(named.undefined_symbols, (Names{"memcpy", "vqu_stack_start"}));
    EXPECT_EQ(named.relocation_types, (Types{1, 4, 5, 17}));

    Bytes no_sections = load("kernel");
    put_u32(no_sections, 0x20, 0);  // e_shoff
    put_u16(no_sections, 0x30, 0);  // e_shnum
    put_u16(no_sections, 0x32, 0);  // e_shstrndx
    const ObjectSummary bare = inspect_object(no_sections);
    EXPECT_EQ(bare.architecture, "Brontar");
    EXPECT_EQ(bare.sections, Names{});
    EXPECT_EQ(bare.defined_symbols, Names{});
    EXPECT_EQ(bare.undefined_symbols, Names{});
    EXPECT_EQ(bare.relocation_types, Types{});
}

TEST(InspectObject, ObjectWithoutSymbolTable) {
    const ObjectSummary summary = inspect_object(load("bare"));
    EXPECT_EQ(summary.sections, (Names{".text", ".rel.text", ".strtab", ".shstrtab"}));
    EXPECT_TRUE(summary.defined_symbols.empty());
    EXPECT_TRUE(summary.undefined_symbols.empty());
    EXPECT_TRUE(summary.relocation_types.empty());
}

// Every symbol of the "symbols" fixture renamed to one name of `length` bytes in a string table
// appended to the file.
Bytes symbols_sharing_one_name(std::size_t length) {
    Bytes bytes = load("symbols");
    const std::size_t section_headers = get_u32(bytes, 0x20);
    const auto header = [&](std::size_t index) { return section_headers + 40 * index; };
    constexpr std::size_t kStrtab = 4, kSymtab = 6;  // indices in the fixture
    const std::size_t strings = bytes.size();
    put_u32(bytes, header(kStrtab) + 16, static_cast<std::uint32_t>(strings));
    put_u32(bytes, header(kStrtab) + 20, static_cast<std::uint32_t>(length + 2));
    const std::size_t symbols = get_u32(bytes, header(kSymtab) + 16);
    const std::size_t count = get_u32(bytes, header(kSymtab) + 20) / 16;
    for (std::size_t i = 1; i < count; ++i) put_u32(bytes, symbols + 16 * i, 1);
    bytes.push_back(0);
    bytes.insert(bytes.end(), length, 'n');
    bytes.push_back(0);
    return bytes;
}

// Where one symbol lands, by its type, binding, st_shndx and name: the edges of the
// classification. The name's four bytes replace "Zeta" in place, so a NUL among them ends it
// early; only a leading "$" marks a local untyped symbol as no definition, and any binding but the
// local one makes an untyped symbol a definition.
TEST(InspectObject, ClassifiesBySectionIndexTypeAndBinding) {
    enum class Lands { Defined, Undefined, Neither };
    struct Case {
        const char* what;
        std::uint8_t type, binding;
        std::uint16_t shndx;
        Lands lands;
        std::string name = "Zeta";
    };
    constexpr std::uint8_t kLocal = 0, kGlobal = 1, kWeak = 2, kUnique = 10;
    const std::vector<Case> cases = {
        {"function", 2, kLocal, 1, Lands::Defined},
        {"last ordinary section index", 1, kGlobal, 0xFEFF, Lands::Defined},
        {"first reserved index", 2, kGlobal, 0xFF00, Lands::Neither},
        {"processor-specific index", 2, kGlobal, 0xFF1F, Lands::Neither},
        {"absolute", 1, kGlobal, 0xFFF1, Lands::Neither},
        {"common", 1, kGlobal, 0xFFF2, Lands::Neither},
        // Its extended entry is 0, yet st_shndx alone makes it a definition.
        {"extended index", 2, kGlobal, 0xFFFF, Lands::Defined},
        {"untyped weak", 0, kWeak, 1, Lands::Defined},
        {"untyped local", 0, kLocal, 1, Lands::Defined},
        {"untyped local, a dollar inside", 0, kLocal, 1, Lands::Defined, "Z$ta"},
        {"untyped local, a dollar last", 0, kLocal, 1, Lands::Defined, "Zet$"},
        {"untyped local, a dollar first", 0, kLocal, 1, Lands::Neither, "$eta"},
        {"untyped weak, a dollar first", 0, kWeak, 1, Lands::Defined, "$eta"},
        {"untyped global, a dollar first", 0, kGlobal, 1, Lands::Defined, "$eta"},
        {"untyped local, a lone dollar", 0, kLocal, 1, Lands::Neither, std::string("$\0ta", 4)},
        {"untyped global, a lone dollar", 0, kGlobal, 1, Lands::Defined, std::string("$\0ta", 4)},
        {"untyped unique binding, a dollar first", 0, kUnique, 1, Lands::Defined, "$eta"},
        {"local function, a dollar first", 2, kLocal, 1, Lands::Defined, "$eta"},
        {"section symbol", 3, kGlobal, 1, Lands::Neither},
        {"common type in a section", 5, kGlobal, 1, Lands::Neither},
        {"TLS", 6, kGlobal, 1, Lands::Neither},
        {"indirect function", 10, kGlobal, 1, Lands::Neither},
        {"undefined object", 1, kGlobal, 0, Lands::Undefined},
        {"undefined section symbol", 3, kLocal, 0, Lands::Undefined},
        {"undefined file symbol", 4, kGlobal, 0, Lands::Neither},
    };
    constexpr std::size_t kStrtab = 4, kSymtab = 6, kZeta = 4;  // indices in the fixture
    constexpr std::size_t kZetaName = 17;                           // offset in .strtab
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.name.size(), 4u);
        Bytes bytes = load("symbols");
        const std::size_t section_headers = get_u32(bytes, 0x20);
        const std::size_t symbol = get_u32(bytes, section_headers + 40 * kSymtab + 16) + 16 * kZeta;
        bytes[symbol + 12] = static_cast<std::uint8_t>(c.binding << 4 | c.type);
        put_u16(bytes, symbol + 14, c.shndx);
        const std::size_t name = get_u32(bytes, section_headers + 40 * kStrtab + 16) + kZetaName;
        std::copy(c.name.begin(), c.name.end(), bytes.begin() + static_cast<std::ptrdiff_t>(name));
        const ObjectSummary summary = inspect_object(bytes);
        const std::string listed = c.name.substr(0, c.name.find('\0'));
        const auto count = [&](const Names& names) { return std::count(names.begin(), names.end(), listed); };
        EXPECT_EQ(count(summary.defined_symbols), c.lands == Lands::Defined ? 1 : 0);
        EXPECT_EQ(count(summary.undefined_symbols), c.lands == Lands::Undefined ? 1 : 0);
    }
}

// The null symbol at index 0 is never read, even when its name field points at a name.
TEST(InspectObject, LeavesOutTheNullSymbolWhateverItsName) {
    Bytes bytes = load("symbols");
    constexpr std::size_t kSymtab = 6;  // index in the fixture
    constexpr std::uint32_t kZetaName = 17;
    const std::size_t section_headers = get_u32(bytes, 0x20);
    put_u32(bytes, get_u32(bytes, section_headers + 40 * kSymtab + 16), kZetaName);
    const ObjectSummary summary = inspect_object(bytes);
    EXPECT_EQ(summary.undefined_symbols, (Names{"$ref", "ext"}));
    EXPECT_EQ(std::count(summary.defined_symbols.begin(), summary.defined_symbols.end(), "Zeta"), 1);
}

TEST(InspectObject, HoldsTheListedNamesToABudget) {
    // 16 of the symbols are listed, so 3 MiB names stay within 64 MiB and 5 MiB names do not.
    const ObjectSummary summary = inspect_object(symbols_sharing_one_name(std::size_t{3} << 20));
    EXPECT_EQ(summary.defined_symbols.size() + summary.undefined_symbols.size(), 16u);
    const ElfError error = inspect_error(symbols_sharing_one_name(std::size_t{5} << 20));
    EXPECT_EQ(error.kind(), ElfError::Kind::Link);
    EXPECT_STREQ(error.what(), "link error: object summary exceeds 67108864 bytes of names");
}

TEST(ObjectSummaryJson, MembersInFieldOrderPrettyPrinted) {
    const ObjectSummary summary{"Brontar", {".text", ""}, {"a", "a"}, {}, {1, 17}};
    EXPECT_EQ(summary_json(summary), R"({
  "architecture": "Brontar",
  "sections": [
    ".text",
    ""
  ],
  "defined_symbols": [
    "a",
    "a"
  ],
  "undefined_symbols": [],
  "relocation_types": [
    1,
    17
  ]
})");
}

// The writer's own refusal comes out as our error, with the writer's text and no cause.
TEST(ObjectSummaryJson, NameThatIsNotUtf8IsAJsonError) {
    const ObjectSummary summary{"Brontar", {".text"}, {"ok", "b\xc3"}, {}, {}};
    try {
        summary_json(summary);
        ADD_FAILURE() << "written";
    } catch (const JsonError& error) {
        EXPECT_STREQ(error.what(), "[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0xC3");
        EXPECT_EQ(error.source(), nullptr);
    }
}

// --- Cross-reading with readelf -------------------------------------------------------------

std::string command_output(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return {};
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
    return out;
}

bool have_readelf() { return std::system("readelf --version >/dev/null 2>&1") == 0; }

std::vector<std::string> split(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// A name as readelf prints it with "-U hex": valid multi-byte characters as <0x..>, bytes that are
// not UTF-8 as {0x..}, names it cannot read as "<corrupt>". Gives the name's bytes, or none when
// inspection has to leave the name out.
std::optional<std::string> decode_readelf_name(const std::string& text) {
    if (text == "<corrupt>" || text.find("{0x") != std::string::npos) return std::nullopt;
    std::string name;
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 3, "<0x") == 0) {
            const std::size_t end = text.find('>', i);
            for (std::size_t j = i + 3; j + 1 < end; j += 2)
                name.push_back(static_cast<char>(std::stoi(text.substr(j, 2), nullptr, 16)));
            i = end + 1;
        } else {
            name.push_back(text[i++]);
        }
    }
    return name;
}

// Section names from `readelf -SW`, header order, index 0 left out.
Names readelf_sections(const std::string& path) {
    Names names;
    std::istringstream in(command_output("readelf -SW -U hex " + path + " 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
        const auto open = line.find("  [");
        const auto close = line.find("] ");
        if (open != 0 || close == std::string::npos) continue;
        const std::string index = split(line.substr(open + 3, close - open - 3)).front();
        if (index == "Nr" || index == "0") continue;
        const std::string rest = line.substr(close + 2);
        const auto name = decode_readelf_name(rest.starts_with(' ') ? "" : split(rest).front());
        if (name) names.push_back(*name);
    }
    return names;
}

// Defined and undefined names from the columns of `readelf -sW`: Type, Bind, Ndx and Name.
std::pair<Names, Names> readelf_symbols(const std::string& path) {
    Names defined, undefined;
    std::istringstream in(command_output("readelf -sW -U hex " + path + " 2>/dev/null"));
    bool in_symtab = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Symbol table ")) in_symtab = line.starts_with("Symbol table '.symtab'");
        const std::vector<std::string> w = split(line);
        if (!in_symtab || w.size() < 8 || w[0].back() != ':' || w[0] == "0:") continue;
        const std::string &type = w[3], &bind = w[4], &ndx = w[6];
        const auto name = decode_readelf_name(w[7]);
        if (!name || type == "FILE") continue;
        if (ndx == "UND") {
            undefined.push_back(*name);
            continue;
        }
        if (ndx == "ABS" || ndx == "COM") continue;
        if (type == "OBJECT" || type == "FUNC" || (type == "NOTYPE" && (bind != "LOCAL" || !name->starts_with('$'))))
            defined.push_back(*name);
    }
    std::sort(defined.begin(), defined.end());
    std::sort(undefined.begin(), undefined.end());
    return {defined, undefined};
}

TEST(InspectObject, AgreesWithReadelf) {
    if (!have_readelf()) GTEST_SKIP() << "readelf is not installed";
    for (const char* name :
         {"kernel", "symbols", "sections", "relocations", "unsorted", "reloc_targets", "two_symtabs"}) {
        SCOPED_TRACE(name);
        const ObjectSummary summary = inspect_object(load(name));
        EXPECT_EQ(summary.sections, readelf_sections(fixture(name)));
        const auto [defined, undefined] = readelf_symbols(fixture(name));
        EXPECT_EQ(summary.defined_symbols, defined);
        EXPECT_EQ(summary.undefined_symbols, undefined);
    }
}

}  // namespace
}  // namespace vqu::elf
