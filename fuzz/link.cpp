// Links one arbitrary object at the tile application base. The entry is the object's last global
// definition when the reader can find one, so that well-formed inputs get past reachability.
// Inputs whose zero-filled sections, or whose sections with data in the file, could add up to a
// large image are skipped: such an image is legitimate (up to the 32-bit address space) and only
// measures the allocator. A section claiming data past the end of the file is not skipped: the
// link must refuse it before allocating anything for it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vqu/elf/error.hpp"
#include "vqu/elf/link.hpp"
#include "vqu/elf/object.hpp"
#include "vqu/support/memory_map.hpp"

namespace {

constexpr std::uint64_t kImageLimit = 64u << 20;

// The entry name to try and whether the image could exceed the limit.
bool choose(const std::vector<std::uint8_t>& bytes, std::string& entry) {
    using namespace vqu::elf;
    try {
        const ObjectFile file = ObjectFile::parse(bytes);
        std::uint64_t bound = 0;
        for (const SectionHeader& s : file.sections()) {
            std::uint64_t end = 0;
            const bool in_file = !__builtin_add_overflow(s.offset, s.size, &end) && end <= bytes.size();
            const std::uint64_t size = s.type == kShtNobits || in_file ? s.size : 0;
            if (__builtin_add_overflow(bound, size, &bound) || __builtin_add_overflow(bound, s.alignment, &bound))
                return false;
        }
        if (bound > kImageLimit) return false;
        for (std::size_t i = 0; i < file.symbol_count(); ++i) {
            try {
                const Symbol symbol = file.symbol(i);
                if (symbol.binding() != kStbLocal && symbol.section) entry = file.symbol_name(symbol);
            } catch (const ObjectError&) {
            }
        }
    } catch (const ObjectError&) {
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::vector<std::uint8_t>> objects{std::vector<std::uint8_t>(data, data + size)};
    std::string entry = "vqu_start";
    if (!choose(objects[0], entry)) return 0;
    try {
        const vqu::elf::LinkOptions options{vqu::memory_map::kApplicationBase, entry, {{"vqu_external", 0x100}}};
        const vqu::elf::LinkedImage image = vqu::elf::link(objects, options);
        if (image.symbols.find(entry) == image.symbols.end()) __builtin_trap();
        if (image.bytes.size() > kImageLimit + 4096) __builtin_trap();
    } catch (const vqu::elf::ElfError&) {
    }
    return 0;
}
