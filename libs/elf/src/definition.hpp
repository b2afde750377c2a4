// Which symbols of an object define something: the one rule that inspection lists and the linker
// resolves and places by.
#pragma once

#include <optional>
#include <string_view>

#include "vqu/elf/object.hpp"

namespace vqu::elf {

// A symbol in a section (SHN_XINDEX counts as one) that is an object or a function, or untyped.
// Untyped local symbols whose names begin with "$" are the assembler's markers of code and data
// runs and name nothing; `name` is none when it cannot be read, and such a local is no definition.
inline bool is_definition(const Symbol& symbol, std::optional<std::string_view> name) {
    if (symbol.shndx == kShnUndef) return false;
    if (symbol.shndx >= kShnLoreserve && symbol.shndx != kShnXindex) return false;
    switch (symbol.type()) {
    case kSttObject:
    case kSttFunc: return true;
    case kSttNotype: return symbol.binding() != kStbLocal || (name && !name->starts_with('$'));
    default: return false;
    }
}

}  // namespace vqu::elf
