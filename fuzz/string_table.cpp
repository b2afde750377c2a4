// Reads every offset of an arbitrary string table through the indexed reader and checks each
// result against the plain rule: the bytes up to the next NUL, which must exist, as valid UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vqu/elf/object.hpp"
#include "vqu/support/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> table(data, size);
    const vqu::elf::StringTable strings(table);
    for (std::size_t offset = 0; offset < size; ++offset) {
        const auto nul = std::find(table.begin() + static_cast<std::ptrdiff_t>(offset), table.end(), 0);
        const std::string_view expected(reinterpret_cast<const char*>(data + offset),
                                        static_cast<std::size_t>(nul - table.begin()) - offset);
        const bool readable = nul != table.end() && vqu::is_valid_utf8(expected);
        try {
            const std::string_view text = strings.at(offset);
            if (!readable || text.data() != expected.data() || text.size() != expected.size()) __builtin_trap();
        } catch (const vqu::elf::ObjectError&) {
            if (readable) __builtin_trap();
        }
    }
    return 0;
}
