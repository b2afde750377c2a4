// Parses arbitrary bytes as an ELF object and reads everything the reader offers: every section's
// name and contents (inflating compressed ones), every relocation entry, every symbol and its name,
// every loadable segment. Any failure must be an ObjectError. Contents asked for at a given size
// must agree with contents read whole: the same error, or the same bytes when the size is theirs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vqu/elf/object.hpp"

namespace {

template <class F>
void tolerate(F&& f) {
    try {
        f();
    } catch (const vqu::elf::ObjectError&) {
    }
}

// The message of the ObjectError that `f` throws, or none.
template <class F>
std::optional<std::string> failure_of(F&& f) {
    try {
        f();
    } catch (const vqu::elf::ObjectError& e) {
        return e.what();
    }
    return std::nullopt;
}

void check_sized_read(const vqu::elf::ObjectFile& file, std::size_t index, std::uint64_t size) {
    std::optional<vqu::elf::SectionContents> whole;
    std::optional<vqu::elf::SectionContents> sized;
    const auto whole_failure = failure_of([&] { whole = file.section_contents(index); });
    const auto sized_failure = failure_of([&] { sized = file.section_contents_if_size(index, size); });
    if (whole_failure != sized_failure) __builtin_trap();
    if (whole_failure) return;
    if (sized.has_value() != (whole->size() == size)) __builtin_trap();
    if (sized && !std::equal(sized->bytes().begin(), sized->bytes().end(), whole->bytes().begin())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vqu::elf;
    tolerate([&] {
        const ObjectFile file = ObjectFile::parse(std::span(data, size));
        for (std::size_t i = 0; i < file.section_count(); ++i) {
            tolerate([&] { file.section_name(i); });
            check_sized_read(file, i, file.section(i).size);
            check_sized_read(file, i, size % 64);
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
