// The relocation engine's failures and the alignment rounding of placement; the patching itself is
// inline in the header.
#include "relocation.hpp"

#include <fmt/format.h>

#include "vqu/elf/error.hpp"

namespace vqu::elf {

namespace relocation_failure {

void unrepresentable(std::uint32_t type, std::uint64_t shown) {
    throw ElfError::link(fmt::format("unrepresentable relocation type {} value 0x{:x}", type, shown));
}

void outside() { throw ElfError::link("relocation outside section"); }

void unknown(std::uint32_t type) { throw ElfError::link(fmt::format("unknown Brontar relocation {}", type)); }

}  // namespace relocation_failure

std::size_t align(std::size_t value, std::size_t alignment) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0)
        throw ElfError::link("non-power-of-two section alignment");
    std::size_t sum = 0;
    if (__builtin_add_overflow(value, alignment - 1, &sum)) throw ElfError::link("alignment overflow");
    return sum & ~(alignment - 1);
}

}  // namespace vqu::elf
