// Inspection of arbitrary bytes: any input either gives a summary whose JSON form can be written
// or fails with an ElfError. Any other exception, a crash or a sanitizer report is a fault.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vqu/elf/error.hpp"
#include "vqu/elf/inspect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const vqu::elf::ObjectSummary summary = vqu::elf::inspect_object(std::span(data, size));
        // Writing throws JsonError on a name that is not UTF-8, which inspection must never let through.
        static_cast<void>(vqu::elf::summary_json(summary));
    } catch (const vqu::elf::ElfError&) {
    }
    return 0;
}
