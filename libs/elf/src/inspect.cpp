// Inspection reads only what the summary needs. Names that cannot be read are not errors here: a
// kernel object with one damaged name is still worth looking at, so such names are left out, while
// anything that stops the reader from walking the tables is reported.
#include "vqu/elf/inspect.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vqu/elf/error.hpp"
#include "vqu/elf/object.hpp"

namespace vqu::elf {

namespace {

constexpr std::uint16_t kTileMachine = 0xF8;
constexpr std::size_t kIdentifiedPrefix = 20;  // e_ident and e_type, e_machine

void check_header(std::span<const std::uint8_t> bytes) {
    const bool ok = bytes.size() >= kIdentifiedPrefix && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' &&
                    bytes[3] == 'F' && bytes[4] == static_cast<std::uint8_t>(ElfClass::Elf32) &&
                    bytes[5] == static_cast<std::uint8_t>(ByteOrder::Little);
    if (!ok) throw ElfError::link("kernel object is not little-endian ELF32");
    const std::uint16_t machine = static_cast<std::uint16_t>(bytes[18] | bytes[19] << 8);
    if (machine != kTileMachine) throw ElfError::link(fmt::format("ELF machine 0x{:x} is not Brontar", machine));
}

// A name the reader cannot give (outside its table, unterminated, not UTF-8) counts as empty.
template <typename Read>
std::string_view name_or_empty(Read read) {
    try {
        return read();
    } catch (const ObjectError&) {
        return {};
    }
}

// Untyped local labels beginning with "$" mark code and data runs for tools; they name nothing.
bool is_definition(const Symbol& symbol, std::string_view name) {
    if (symbol.shndx == kShnUndef) return false;
    if (symbol.shndx >= kShnLoreserve && symbol.shndx != kShnXindex) return false;
    switch (symbol.type()) {
    case kSttObject:
    case kSttFunc: return true;
    case kSttNotype: return symbol.binding() != kStbLocal || !name.starts_with('$');
    default: return false;
    }
}

void collect_symbols(const ObjectFile& object, ObjectSummary& summary) {
    for (std::size_t i = 1; i < object.symbol_count(); ++i) {
        const Symbol symbol = object.symbol(i);
        const std::string_view name = name_or_empty([&] { return object.symbol_name(symbol); });
        if (name.empty() || symbol.type() == kSttFile) continue;
        if (symbol.shndx == kShnUndef)
            summary.undefined_symbols.emplace_back(name);
        else if (is_definition(symbol, name))
            summary.defined_symbols.emplace_back(name);
    }
    std::sort(summary.defined_symbols.begin(), summary.defined_symbols.end());
    std::sort(summary.undefined_symbols.begin(), summary.undefined_symbols.end());
}

void collect_relocation_types(const ObjectFile& object, ObjectSummary& summary) {
    std::vector<std::uint32_t>& types = summary.relocation_types;
    for (std::size_t section = 1; section < object.section_count(); ++section)
        for (const std::uint32_t relocation_section : object.relocation_sections_of(section))
            for (const Relocation& relocation : object.relocations(relocation_section))
                types.push_back(relocation.type & 0xFF);
    std::sort(types.begin(), types.end());
    types.erase(std::unique(types.begin(), types.end()), types.end());
}

void collect_sections(const ObjectFile& object, ObjectSummary& summary) {
    for (std::size_t i = 1; i < object.section_count(); ++i) {
        try {
            summary.sections.emplace_back(object.section_name(i));
        } catch (const ObjectError&) {
            // Left out: the list names what can be named.
        }
    }
}

}  // namespace

ObjectSummary inspect_object(std::span<const std::uint8_t> bytes) {
    check_header(bytes);
    try {
        const ObjectFile object = ObjectFile::parse(bytes);
        ObjectSummary summary;
        collect_symbols(object, summary);
        collect_relocation_types(object, summary);
        summary.architecture = "Brontar";
        collect_sections(object, summary);
        return summary;
    } catch (const ObjectError& error) {
        throw ElfError(error);
    }
}

nlohmann::ordered_json to_json(const ObjectSummary& summary) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["architecture"] = summary.architecture;
    json["sections"] = summary.sections;
    json["defined_symbols"] = summary.defined_symbols;
    json["undefined_symbols"] = summary.undefined_symbols;
    json["relocation_types"] = summary.relocation_types;
    return json;
}

}  // namespace vqu::elf
