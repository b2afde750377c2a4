// The tile linker. It runs as separate stages so each can be reasoned about alone: read every
// object, map global definitions, walk reachability from the entry symbol, place the kept
// sections, fill the image, build the symbol table, then patch relocations in order.
//
// Sections are named by (object index, section header index). Reachability follows relocations
// through symbols: a symbol with a section leads to that section of the same object; an undefined
// one leads through the map of non-local definitions. Local symbols never resolve across objects
// during the walk, but do enter the final table, which is why the table, not the walk, reports
// duplicate names of placed symbols.
#include "vqu/elf/link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "definition.hpp"
#include "relocation.hpp"
#include "vqu/elf/error.hpp"
#include "vqu/elf/object.hpp"
#include "vqu/log/log.hpp"

namespace vqu::elf {

namespace {

constexpr std::uint64_t kAddressLimit = 0xFFFFFFFF;

struct SectionKey {
    std::size_t object_index = 0;
    std::size_t section_index = 0;
};

struct PlacedSection {
    std::size_t object_index = 0;
    std::size_t section_index = 0;
    std::uint32_t address = 0;
    std::size_t offset = 0;
    std::size_t size = 0;
};

[[noreturn]] void fail(std::string text) { throw ElfError::link(std::move(text)); }

// Bytes of symbol names that one link may hash, compare or copy. Any number of symbols can name
// offsets inside one long string, so without a bound a small file could stand for names whose
// lengths add up to the square of its size. Tile objects use a tiny fraction of this.
constexpr std::size_t kNameBudget = std::size_t{64} << 20;

class NameBudget {
public:
    std::string_view take(std::string_view name) {
        if (name.size() > left_) fail(fmt::format("symbol names exceed {} bytes", kNameBudget));
        left_ -= name.size();
        return name;
    }

private:
    std::size_t left_ = kNameBudget;
};

std::optional<std::string_view> try_symbol_name(const ObjectFile& file, const Symbol& symbol) {
    try {
        return file.symbol_name(symbol);
    } catch (const ObjectError&) {
        return std::nullopt;
    }
}

bool is_placeable(const SectionHeader& section) {
    if (section.type == kShtProgbits)
        return (section.flags & kShfAlloc) && ((section.flags & kShfExecinstr) || !(section.flags & kShfTls));
    if (section.type == kShtNobits) return !(section.flags & kShfTls);
    return false;
}

// Sections of every object that the entry symbol reaches through relocations.
class Reachability {
public:
    Reachability(const std::vector<ObjectFile>& files, NameBudget& budget) : files_(files), budget_(budget) {}

    std::vector<std::vector<char>> kept_sections(const std::string& entry_symbol) {
        std::unordered_map<std::string_view, SectionKey> definitions;
        for (std::size_t o = 0; o < files_.size(); ++o) {
            const ObjectFile& file = files_[o];
            for (std::size_t i = 0; i < file.symbol_count(); ++i) {
                const Symbol symbol = file.symbol(i);
                if (symbol.binding() == kStbLocal || !is_definition(symbol, std::nullopt)) continue;
                const auto name = try_symbol_name(file, symbol);
                if (!name || !symbol.section) continue;
                if (!definitions.emplace(budget_.take(*name), SectionKey{o, *symbol.section}).second)
                    fail(fmt::format("duplicate symbol {}", *name));
            }
        }
        const auto root = definitions.find(entry_symbol);
        if (root == definitions.end()) fail(fmt::format("missing entry symbol {}", entry_symbol));

        std::vector<std::vector<char>> kept(files_.size());
        for (std::size_t o = 0; o < files_.size(); ++o) kept[o].assign(files_[o].section_count(), 0);
        std::vector<SectionKey> work{root->second};
        // Where each object's undefined symbols lead, looked up once however many relocations name
        // them.
        std::vector<std::unordered_map<std::uint32_t, std::optional<SectionKey>>> resolved(files_.size());
        // A key already kept adds nothing, so it is not queued again: the work list stays as small
        // as the number of sections rather than growing with every relocation. Keys whose index is
        // out of range are queued and fail when taken.
        auto visit = [&](SectionKey next) {
            const auto& per_object = kept[next.object_index];
            if (next.section_index < per_object.size() && per_object[next.section_index]) return;
            work.push_back(next);
        };
        while (!work.empty()) {
            const SectionKey key = work.back();
            work.pop_back();
            const ObjectFile& file = files_[key.object_index];
            // An index from a symbol is checked here, when the section is first visited.
            file.section(key.section_index);
            if (kept[key.object_index][key.section_index]) continue;
            kept[key.object_index][key.section_index] = 1;
            for (std::uint32_t relocation_section : file.relocation_sections_of(key.section_index)) {
                for (const Relocation& relocation : file.relocations(relocation_section)) {
                    if (relocation.symbol == 0) continue;
                    const Symbol symbol = file.symbol(relocation.symbol);
                    if (symbol.section) {
                        visit({key.object_index, *symbol.section});
                        continue;
                    }
                    auto [entry, first] = resolved[key.object_index].try_emplace(relocation.symbol);
                    if (first) {
                        const auto found = definitions.find(budget_.take(file.symbol_name(symbol)));
                        if (found != definitions.end()) entry->second = found->second;
                    }
                    if (entry->second) visit(*entry->second);
                }
            }
        }
        return kept;
    }

private:
    const std::vector<ObjectFile>& files_;
    NameBudget& budget_;
};

// The placements in order, and per object the index of each section's placement.
struct Layout {
    std::vector<PlacedSection> placed;
    std::vector<std::vector<std::ptrdiff_t>> index;
    std::size_t size = 0;

    const PlacedSection* find(std::size_t object_index, std::size_t section_index) const {
        const auto& per_object = index[object_index];
        if (section_index >= per_object.size() || per_object[section_index] < 0) return nullptr;
        return &placed[static_cast<std::size_t>(per_object[section_index])];
    }

    const PlacedSection& placement(std::size_t object_index, std::size_t section_index) const {
        const PlacedSection* found = find(object_index, section_index);
        if (found == nullptr) fail("symbol refers to discarded section");
        return *found;
    }
};

std::size_t count_kept(const std::vector<std::vector<char>>& kept) {
    std::size_t count = 0;
    for (const auto& per_object : kept) count += static_cast<std::size_t>(std::count(per_object.begin(), per_object.end(), 1));
    return count;
}

Layout place(const std::vector<ObjectFile>& files, const std::vector<std::vector<char>>& kept,
             std::uint32_t image_base) {
    Layout layout;
    layout.index.resize(files.size());
    layout.placed.reserve(count_kept(kept));
    std::size_t cursor = 0;
    for (std::size_t o = 0; o < files.size(); ++o) {
        const auto sections = files[o].sections();
        layout.index[o].assign(sections.size(), -1);
        for (std::size_t s = 0; s < sections.size(); ++s) {
            const SectionHeader& section = sections[s];
            if (!kept[o][s] || !is_placeable(section) || section.size == 0) continue;
            cursor = align(cursor, std::max<std::uint64_t>(section.alignment, 1));
            const std::uint64_t address = std::uint64_t{image_base} + cursor;
            if (address > kAddressLimit) fail("image address overflow");
            layout.index[o][s] = static_cast<std::ptrdiff_t>(layout.placed.size());
            layout.placed.push_back({o, s, static_cast<std::uint32_t>(address), cursor, section.size});
            if (__builtin_add_overflow(cursor, section.size, &cursor)) fail("image size overflow");
            // The last byte must still have a tile address: otherwise one huge section would make a
            // multi-gigabyte image that no tile can hold.
            if (cursor > kAddressLimit + 1 - image_base) fail("image address overflow");
        }
    }
    layout.size = cursor;
    return layout;
}

std::vector<std::uint8_t> fill_image(const std::vector<ObjectFile>& files, const Layout& layout) {
    std::vector<std::uint8_t> image;
    try {
        image.assign(layout.size, 0);
    } catch (const std::bad_alloc&) {
        fail(fmt::format("image of {} bytes cannot be allocated", layout.size));
    } catch (const std::length_error&) {
        fail(fmt::format("image of {} bytes cannot be allocated", layout.size));
    }
    for (const PlacedSection& placed : layout.placed) {
        const ObjectFile& file = files[placed.object_index];
        if (file.section(placed.section_index).type == kShtNobits) continue;
        const SectionContents contents = file.section_contents(placed.section_index);
        if (contents.size() != placed.size) fail("section data size mismatch");
        std::copy(contents.bytes().begin(), contents.bytes().end(),
                  image.begin() + static_cast<std::ptrdiff_t>(placed.offset));
    }
    return image;
}

std::map<std::string, std::uint32_t> symbol_table(const std::vector<ObjectFile>& files, const Layout& layout,
                                                  const LinkOptions& options, NameBudget& budget) {
    std::map<std::string, std::uint32_t> table;
    for (std::size_t o = 0; o < files.size(); ++o) {
        const ObjectFile& file = files[o];
        for (std::size_t i = 0; i < file.symbol_count(); ++i) {
            const Symbol symbol = file.symbol(i);
            if (symbol.shndx == kShnUndef || !symbol.section) continue;
            const auto name = try_symbol_name(file, symbol);
            if (!name || name->empty() || !is_definition(symbol, name)) continue;
            const PlacedSection* placed = layout.find(o, *symbol.section);
            if (placed == nullptr) continue;
            std::uint64_t value = 0;
            if (__builtin_add_overflow(std::uint64_t{placed->address}, symbol.value, &value) || value > kAddressLimit)
                fail("symbol address overflow");
            if (!table.emplace(budget.take(*name), static_cast<std::uint32_t>(value)).second)
                fail(fmt::format("duplicate symbol {}", *name));
        }
    }
    for (const auto& [name, value] : options.externals) table.insert_or_assign(name, value);
    return table;
}

// Resolves relocation targets. The value of each object's undefined symbols is looked up in the
// symbol table once, however many relocations name them.
class Targets {
public:
    Targets(const std::vector<ObjectFile>& files, const Layout& layout,
            const std::map<std::string, std::uint32_t>& table, NameBudget& budget)
        : files_(files), layout_(layout), table_(table), budget_(budget), undefined_(files.size()) {}

    // The target of one relocation of object `object_index`, before its addend.
    std::int64_t of(std::size_t object_index, const Relocation& relocation) {
        if (relocation.symbol == 0) fail("unsupported relocation target Absolute");
        const ObjectFile& file = files_[object_index];
        const Symbol symbol = file.symbol(relocation.symbol);
        if (symbol.shndx == kShnUndef) {
            auto [entry, first] = undefined_[object_index].try_emplace(relocation.symbol);
            if (first) {
                const std::string_view name = budget_.take(file.symbol_name(symbol));
                const auto found = table_.find(std::string(name));
                if (found == table_.end()) fail(fmt::format("undefined symbol {}", name));
                entry->second = found->second;
            }
            return entry->second;
        }
        if (!symbol.section) fail("absolute symbol unsupported");
        const PlacedSection& placed = layout_.placement(object_index, *symbol.section);
        // An ELF64 value is taken as signed; an ELF32 value, being 32 bits, is never negative here.
        const auto value = static_cast<std::int64_t>(symbol.value);
        std::int64_t target = 0;
        if (__builtin_add_overflow(std::int64_t{placed.address}, value, &target)) fail("relocation value overflow");
        return target;
    }

private:
    const std::vector<ObjectFile>& files_;
    const Layout& layout_;
    const std::map<std::string, std::uint32_t>& table_;
    NameBudget& budget_;
    std::vector<std::unordered_map<std::uint32_t, std::uint32_t>> undefined_;
};

void apply_relocations(const std::vector<ObjectFile>& files, const Layout& layout, Targets& targets,
                       std::vector<std::uint8_t>& image, std::uint32_t image_base) {
    for (const PlacedSection& placed : layout.placed) {
        const ObjectFile& file = files[placed.object_index];
        for (std::uint32_t relocation_section : file.relocation_sections_of(placed.section_index)) {
            for (const Relocation& relocation : file.relocations(relocation_section)) {
                const std::int64_t target = targets.of(placed.object_index, relocation);
                std::int64_t value = 0;
                if (__builtin_add_overflow(target, relocation.addend, &value)) fail("relocation value overflow");
                if (value < 0) fail("negative relocation value");
                std::size_t location = 0;
                if (__builtin_add_overflow(placed.offset, relocation.offset, &location))
                    fail("relocation offset overflow");
                apply_relocation(image, location, relocation.type, static_cast<std::uint64_t>(value), image_base);
            }
        }
    }
}

LinkedImage link_parsed(std::span<const std::vector<std::uint8_t>> objects, const LinkOptions& options) {
    std::vector<ObjectFile> files;
    files.reserve(objects.size());
    for (const auto& object : objects) files.push_back(ObjectFile::parse(object));

    NameBudget budget;
    const auto kept = Reachability(files, budget).kept_sections(options.entry_symbol);
    VQU_LOG_DEBUG(kLogTarget, "retained reachable sections", log::number("sections", count_kept(kept)));

    const Layout layout = place(files, kept, options.image_base);
    std::vector<std::uint8_t> image = fill_image(files, layout);
    std::map<std::string, std::uint32_t> symbols = symbol_table(files, layout, options, budget);
    Targets targets(files, layout, symbols, budget);
    apply_relocations(files, layout, targets, image, options.image_base);

    const auto entry = symbols.find(options.entry_symbol);
    if (entry == symbols.end()) fail(fmt::format("missing entry symbol {}", options.entry_symbol));
    LinkedImage linked{options.image_base, entry->second, std::move(image), std::move(symbols)};
    VQU_LOG_INFO(kLogTarget, "tile image linked", log::number("bytes", linked.bytes.size()),
                 log::number("symbols", linked.symbols.size()), log::address("entry", linked.entry));
    return linked;
}

}  // namespace

LinkedImage link(std::span<const std::vector<std::uint8_t>> objects, const LinkOptions& options) {
    VQU_LOG_INFO(kLogTarget, "linking tile image", log::number("objects", objects.size()),
                 log::address("base", options.image_base), log::display("entry", options.entry_symbol));
    try {
        return link_parsed(objects, options);
    } catch (const ObjectError& error) {
        throw ElfError(error);
    }
}

}  // namespace vqu::elf
