// Tile object inspection: checks that bytes are a 32-bit little-endian ELF object for the tile and
// summarises what it holds. Inspection is stricter than linking, which takes any object the reader
// parses: a kernel fresh from the SDK must be exactly the tile's kind of object.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vqu::elf {

struct ObjectSummary {
    std::string architecture;
    // Section names in header order; sections whose names cannot be read are left out.
    std::vector<std::string> sections;
    // Names sorted byte-wise; a name given to several symbols appears once per symbol.
    std::vector<std::string> defined_symbols;
    std::vector<std::string> undefined_symbols;
    // Distinct relocation types, ascending.
    std::vector<std::uint32_t> relocation_types;
};

// Throws ElfError: Link for an object that is not the tile's kind, Object when the reader rejects it.
ObjectSummary inspect_object(std::span<const std::uint8_t> bytes);

// The summary as one JSON object, members in field order, in the pretty form with two-space
// indentation and no line end after the closing brace. Throws JsonError when the writer refuses a
// name (one that is not valid UTF-8; inspect_object never gives such names).
std::string summary_json(const ObjectSummary& summary);

}  // namespace vqu::elf
