// Inspection reads only what the summary needs. Names that cannot be read are not errors here: a
// kernel object with one damaged name is still worth looking at, so such names are left out, while
// anything that stops the reader from walking the tables is reported.
//
// Every symbol and section may point at the same long name, so the summary of a hostile file can
// be far larger than the file itself; the names it lists are therefore held to a fixed budget.
#include "vqu/elf/inspect.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "definition.hpp"
#include "vqu/elf/error.hpp"
#include "vqu/elf/object.hpp"

namespace vqu::elf {

namespace {

constexpr std::uint16_t kTileMachine = 0xF8;
constexpr std::size_t kIdentifiedPrefix = 20;  // e_ident and e_type, e_machine

// Bytes of names one summary may list. Tile kernels carry a small fraction of this.
constexpr std::size_t kNameBudget = std::size_t{64} << 20;

class NameBudget {
public:
    void take(std::string_view name) {
        if (name.size() > left_)
            throw ElfError::link(fmt::format("object summary exceeds {} bytes of names", kNameBudget));
        left_ -= name.size();
    }

private:
    std::size_t left_ = kNameBudget;
};

void check_header(std::span<const std::uint8_t> bytes) {
    const bool ok = bytes.size() >= kIdentifiedPrefix && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' &&
                    bytes[3] == 'F' && bytes[4] == static_cast<std::uint8_t>(ElfClass::Elf32) &&
                    bytes[5] == static_cast<std::uint8_t>(ByteOrder::Little);
    if (!ok) throw ElfError::link("kernel object is not little-endian ELF32");
    const std::uint16_t machine = static_cast<std::uint16_t>(bytes[18] | bytes[19] << 8);
    if (machine != kTileMachine) throw ElfError::link(fmt::format("ELF machine 0x{:x} is not Brontar", machine));
}

// A name, or none when the reader cannot give it (outside its table, unterminated, not UTF-8).
template <typename Read>
std::optional<std::string_view> readable(Read read) {
    try {
        return read();
    } catch (const ObjectError&) {
        return std::nullopt;
    }
}

void collect_symbols(const ObjectFile& object, ObjectSummary& summary, NameBudget& budget) {
    for (std::size_t i = 1; i < object.symbol_count(); ++i) {
        const Symbol symbol = object.symbol(i);
        // An unreadable name counts as empty, and nameless symbols are not listed.
        const std::string_view name = readable([&] { return object.symbol_name(symbol); }).value_or("");
        if (name.empty() || symbol.type() == kSttFile) continue;
        std::vector<std::string>* list = nullptr;
        if (symbol.shndx == kShnUndef)
            list = &summary.undefined_symbols;
        else if (is_definition(symbol, name))
            list = &summary.defined_symbols;
        else
            continue;
        budget.take(name);
        list->emplace_back(name);
    }
    std::sort(summary.defined_symbols.begin(), summary.defined_symbols.end());
    std::sort(summary.undefined_symbols.begin(), summary.undefined_symbols.end());
}

void collect_relocation_types(const ObjectFile& object, ObjectSummary& summary) {
    // Only relocations against the object's own symbol table count. The reader also hands out
    // sections with sh_link 0 in a file without one, so that a link fails on their symbols; such
    // sections name no symbol table and tell nothing about the object.
    if (!object.symbol_table_index()) return;
    std::array<bool, 256> used{};
    for (std::size_t section = 1; section < object.section_count(); ++section)
        for (const std::uint32_t relocation_section : object.relocation_sections_of(section))
            for (const Relocation& relocation : object.relocations(relocation_section))
                used[relocation.type & 0xFF] = true;
    for (std::uint32_t type = 0; type < used.size(); ++type)
        if (used[type]) summary.relocation_types.push_back(type);
}

void collect_sections(const ObjectFile& object, ObjectSummary& summary, NameBudget& budget) {
    for (std::size_t i = 1; i < object.section_count(); ++i) {
        // A section whose name cannot be read is left out; an empty name is listed.
        const std::optional<std::string_view> name = readable([&] { return object.section_name(i); });
        if (!name) continue;
        budget.take(*name);
        summary.sections.emplace_back(*name);
    }
}

}  // namespace

ObjectSummary inspect_object(std::span<const std::uint8_t> bytes) {
    check_header(bytes);
    try {
        const ObjectFile object = ObjectFile::parse(bytes);
        ObjectSummary summary;
        NameBudget budget;
        collect_symbols(object, summary, budget);
        collect_relocation_types(object, summary);
        summary.architecture = "Brontar";
        collect_sections(object, summary, budget);
        return summary;
    } catch (const ObjectError& error) {
        throw ElfError(error);
    }
}

}  // namespace vqu::elf
