// Parses arbitrary bytes as an ELF object and reads everything the reader offers: every section's
// name and contents (inflating compressed ones), every relocation entry, every symbol and its name,
// every loadable segment. Any failure must be an ObjectError.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vqu/elf/object.hpp"

namespace {

template <class F>
void tolerate(F&& f) {
    try {
        f();
    } catch (const vqu::elf::ObjectError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vqu::elf;
    tolerate([&] {
        const ObjectFile file = ObjectFile::parse(std::span(data, size));
        for (std::size_t i = 0; i < file.section_count(); ++i) {
            tolerate([&] { file.section_name(i); });
            tolerate([&] {
                const SectionContents contents = file.section_contents(i);
                // Uncompressed contents are exactly the declared bytes.
                const SectionHeader& h = file.section(i);
                if (h.type != kShtNobits && !(h.flags & kShfCompressed) && contents.size() != h.size) __builtin_trap();
            });
            for (std::uint32_t r : file.relocation_sections_of(i)) {
                tolerate([&] {
                    for (const Relocation& relocation : file.relocations(r)) file.symbol(relocation.symbol);
                });
            }
        }
        for (std::size_t i = 0; i < file.symbol_count(); ++i) tolerate([&] { file.symbol_name(file.symbol(i)); });
        tolerate([&] { file.load_segments(); });
    });
    return 0;
}
