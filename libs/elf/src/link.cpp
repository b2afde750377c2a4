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

// An object's position as a key holds it: a list of more than 2^32 objects cannot be in memory.
std::uint32_t object_index(std::size_t position) { return static_cast<std::uint32_t>(position); }

// Kept small: the walk's work list holds one per relocation that leads to a section not yet kept.
struct SectionKey {
    std::uint32_t object_index = 0;
    std::uint32_t section_index = 0;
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

// Where a relocation leads the walk: the section of its symbol, or one of these two.
constexpr std::uint32_t kLeadsNowhere = 0xFFFFFFFF;  // symbol index 0
constexpr std::uint32_t kLeadsByName = 0xFFFFFFFE;   // anything the walk must look at symbol by symbol

// One input object: the parsed file with its symbols and relocations decoded once, in file order,
// for both the walk and the patching to read.
struct Input {
    explicit Input(ObjectFile parsed)
        : file(std::move(parsed)), symbols(file.symbols()), kept(file.section_count(), 0),
          first(file.section_count() + 1, 0), unreadable(file.section_count(), 0) {
        decode_relocations();
    }

    ObjectFile file;
    std::vector<Symbol> symbols;
    std::vector<char> kept;
    // The entries of every readable relocation section that applies to a section, by the section
    // they apply to in header order, and within that in the order the reader gives them, so the
    // entries of one section lie together.
    std::vector<Relocation> relocations;
    // Per entry of `relocations`, where it leads the walk. The walk visits sections in no useful
    // order, and this keeps what it reads of each entry to four bytes.
    std::vector<std::uint32_t> leads;
    // Per section, where its entries begin in `relocations`; they end where the next section's
    // begin.
    std::vector<std::size_t> first;
    // Per section, whether the reader refused one of its relocation sections: that is reported only
    // if the section is reached, and after the entries of the relocation sections before it.
    std::vector<char> unreadable;

    const Symbol& symbol(std::uint32_t index) const {
        // The reader reports an index beyond its table.
        if (index >= symbols.size()) static_cast<void>(file.symbol(index));
        return symbols[index];
    }

    // Calls `each(first, count)` for the runs of entries of `section` in order, one per relocation
    // section; throws the reader's error where it meets a refused relocation section.
    template <typename Each>
    void for_each_run(std::size_t section, Each each) const {
        if (!unreadable[section]) {
            each(first[section], first[section + 1] - first[section]);
            return;
        }
        std::size_t at = first[section];
        for (const std::uint32_t relocation_section : file.relocation_sections_of(section)) {
            const std::size_t count = file.relocations(relocation_section).size();
            each(at, count);
            at += count;
        }
    }

private:
    void decode_relocations() {
        // The tables first, so the entries are decoded into one allocation of their exact size.
        std::vector<Relocations> tables;
        std::vector<std::size_t> applies_to;
        std::size_t total = 0;
        for (std::size_t s = 0; s < file.section_count(); ++s) {
            for (const std::uint32_t index : file.relocation_sections_of(s)) {
                try {
                    tables.push_back(file.relocations(index));
                } catch (const ObjectError&) {
                    unreadable[s] = 1;
                    break;
                }
                applies_to.push_back(s);
                total += tables.back().size();
            }
        }
        relocations.reserve(total);
        leads.resize(total);
        std::vector<std::uint32_t> by_symbol(symbols.size());
        for (std::size_t i = 0; i < symbols.size(); ++i)
            by_symbol[i] = symbols[i].section && *symbols[i].section < kLeadsByName ? *symbols[i].section : kLeadsByName;
        // The tables are in section order, so each section's entries follow those of the one before.
        std::size_t table = 0;
        for (std::size_t s = 0; s < file.section_count(); ++s) {
            first[s] = relocations.size();
            for (; table < tables.size() && applies_to[table] == s; ++table) {
                const std::size_t from = relocations.size();
                tables[table].append_to(relocations);
                // The entries just decoded are still at hand.
                for (std::size_t i = from; i < relocations.size(); ++i) {
                    const std::uint32_t symbol = relocations[i].symbol;
                    leads[i] = symbol == 0 ? kLeadsNowhere : symbol < by_symbol.size() ? by_symbol[symbol] : kLeadsByName;
                }
            }
        }
        first[file.section_count()] = relocations.size();
    }
};

// Marks the sections of every object that the entry symbol reaches through relocations.
class Reachability {
public:
    Reachability(std::vector<Input>& inputs, NameBudget& budget) : inputs_(inputs), budget_(budget) {}

    void keep_from(const std::string& entry_symbol) {
        std::unordered_map<std::string_view, SectionKey> definitions;
        for (std::size_t o = 0; o < inputs_.size(); ++o) {
            const Input& input = inputs_[o];
            for (const Symbol& symbol : input.symbols) {
                if (symbol.binding() == kStbLocal || !is_definition(symbol, std::nullopt)) continue;
                const auto name = try_symbol_name(input.file, symbol);
                if (!name || !symbol.section) continue;
                if (!definitions.emplace(budget_.take(*name), SectionKey{object_index(o), *symbol.section}).second)
                    fail(fmt::format("duplicate symbol {}", *name));
            }
        }
        const auto root = definitions.find(entry_symbol);
        if (root == definitions.end()) fail(fmt::format("missing entry symbol {}", entry_symbol));

        std::vector<SectionKey> work{root->second};
        // Where each object's undefined symbols lead, looked up once however many relocations name
        // them.
        std::vector<std::unordered_map<std::uint32_t, std::optional<SectionKey>>> resolved(inputs_.size());
        // A key already kept adds nothing, so it is not queued again: the work list stays as small
        // as the number of sections rather than growing with every relocation. Keys whose index is
        // out of range are queued and fail when taken.
        auto visit = [&](SectionKey next) {
            const auto& kept = inputs_[next.object_index].kept;
            if (next.section_index < kept.size() && kept[next.section_index]) return;
            work.push_back(next);
        };
        while (!work.empty()) {
            const SectionKey key = work.back();
            work.pop_back();
            Input& input = inputs_[key.object_index];
            // An index from a symbol is checked here, when the section is first visited: the reader
            // reports one beyond the section headers.
            if (key.section_index >= input.kept.size()) input.file.section(key.section_index);
            if (input.kept[key.section_index]) continue;
            input.kept[key.section_index] = 1;
            input.for_each_run(key.section_index, [&](std::size_t first, std::size_t count) {
                const char* kept = input.kept.data();
                const std::uint32_t* leads = input.leads.data();
                for (std::size_t i = first; i < first + count; ++i) {
                    const std::uint32_t lead = leads[i];
                    if (lead == kLeadsNowhere) continue;
                    if (lead != kLeadsByName) {
                        // A section of the same object already kept adds nothing.
                        if (lead < input.kept.size() && kept[lead]) continue;
                        work.push_back({key.object_index, lead});
                        continue;
                    }
                    const std::uint32_t index = input.relocations[i].symbol;
                    const Symbol& symbol = input.symbol(index);
                    if (symbol.section) {
                        visit({key.object_index, *symbol.section});
                        continue;
                    }
                    auto [entry, first_time] = resolved[key.object_index].try_emplace(index);
                    if (first_time) {
                        const auto found = definitions.find(budget_.take(input.file.symbol_name(symbol)));
                        if (found != definitions.end()) entry->second = found->second;
                    }
                    if (entry->second) visit(*entry->second);
                }
            });
        }
    }

private:
    std::vector<Input>& inputs_;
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

std::size_t count_kept(const std::vector<Input>& inputs) {
    std::size_t count = 0;
    for (const Input& input : inputs)
        count += static_cast<std::size_t>(std::count(input.kept.begin(), input.kept.end(), 1));
    return count;
}

Layout place(const std::vector<Input>& inputs, std::uint32_t image_base) {
    Layout layout;
    layout.index.resize(inputs.size());
    layout.placed.reserve(count_kept(inputs));
    std::size_t cursor = 0;
    for (std::size_t o = 0; o < inputs.size(); ++o) {
        const auto sections = inputs[o].file.sections();
        layout.index[o].assign(sections.size(), -1);
        for (std::size_t s = 0; s < sections.size(); ++s) {
            const SectionHeader& section = sections[s];
            if (!inputs[o].kept[s] || !is_placeable(section) || section.size == 0) continue;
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

// Every placed section's contents are read and checked before the image is allocated, in placement
// order so the first failure is the one reported: a section whose size the file does not back must
// not cost an image of that size first.
std::vector<std::uint8_t> fill_image(const std::vector<Input>& inputs, const Layout& layout) {
    std::vector<std::span<const std::uint8_t>> contents(layout.placed.size());
    // Inflated contents, which the spans above point into.
    std::vector<SectionContents> inflated;
    for (std::size_t i = 0; i < layout.placed.size(); ++i) {
        const PlacedSection& placed = layout.placed[i];
        const ObjectFile& file = inputs[placed.object_index].file;
        const SectionHeader& section = file.section(placed.section_index);
        if (section.type == kShtNobits) continue;
        std::optional<SectionContents> read = file.section_contents_if_size(placed.section_index, placed.size);
        if (!read) fail("section data size mismatch");
        if (section.flags & kShfCompressed) {
            inflated.push_back(std::move(*read));
            contents[i] = inflated.back().bytes();
        } else {
            contents[i] = read->bytes();
        }
    }
    std::vector<std::uint8_t> image;
    try {
        image.assign(layout.size, 0);
    } catch (const std::bad_alloc&) {
        fail(fmt::format("image of {} bytes cannot be allocated", layout.size));
    } catch (const std::length_error&) {
        fail(fmt::format("image of {} bytes cannot be allocated", layout.size));
    }
    for (std::size_t i = 0; i < layout.placed.size(); ++i)
        std::copy(contents[i].begin(), contents[i].end(), image.begin() + static_cast<std::ptrdiff_t>(layout.placed[i].offset));
    return image;
}

std::map<std::string, std::uint32_t> symbol_table(const std::vector<Input>& inputs, const Layout& layout,
                                                  const LinkOptions& options, NameBudget& budget) {
    std::map<std::string, std::uint32_t> table;
    for (std::size_t o = 0; o < inputs.size(); ++o) {
        const Input& input = inputs[o];
        for (const Symbol& symbol : input.symbols) {
            if (symbol.shndx == kShnUndef || !symbol.section) continue;
            // No name makes a section symbol or the like a definition, so theirs are not read.
            if (!is_definition(symbol, std::string_view())) continue;
            const auto name = try_symbol_name(input.file, symbol);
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

// Resolves relocation targets. Each symbol's target is worked out once, when a relocation first
// names it, and then looked up however many relocations name it after that.
class Targets {
public:
    Targets(const std::vector<Input>& inputs, const Layout& layout, const std::map<std::string, std::uint32_t>& table,
            NameBudget& budget)
        : inputs_(inputs), layout_(layout), table_(table), budget_(budget), known_(inputs.size()) {
        for (std::size_t o = 0; o < inputs.size(); ++o) known_[o].resize(inputs[o].symbols.size());
    }

    // A symbol's target once a relocation has named it.
    struct Known {
        std::int64_t value = 0;
        bool resolved = false;
    };

    // Per symbol of object `object_index`, what is known of its target so far.
    std::span<const Known> known(std::size_t object_index) const { return known_[object_index]; }

    // The target of a relocation of object `object_index` whose symbol is not known yet, before
    // its addend; afterwards it is known.
    std::int64_t first(std::size_t object_index, const Relocation& relocation) {
        if (relocation.symbol == 0) fail("unsupported relocation target Absolute");
        const Symbol& symbol = inputs_[object_index].symbol(relocation.symbol);
        Known& known = known_[object_index][relocation.symbol];
        known.value = resolve(object_index, symbol);
        known.resolved = true;
        return known.value;
    }

private:
    std::int64_t resolve(std::size_t object_index, const Symbol& symbol) {
        if (symbol.shndx == kShnUndef) {
            const std::string_view name = budget_.take(inputs_[object_index].file.symbol_name(symbol));
            const auto found = table_.find(std::string(name));
            if (found == table_.end()) fail(fmt::format("undefined symbol {}", name));
            return found->second;
        }
        if (!symbol.section) fail("absolute symbol unsupported");
        const PlacedSection& placed = layout_.placement(object_index, *symbol.section);
        // An ELF64 value is taken as signed; an ELF32 value, being 32 bits, is never negative here.
        const auto value = static_cast<std::int64_t>(symbol.value);
        std::int64_t target = 0;
        if (__builtin_add_overflow(std::int64_t{placed.address}, value, &target)) fail("relocation value overflow");
        return target;
    }

    const std::vector<Input>& inputs_;
    const Layout& layout_;
    const std::map<std::string, std::uint32_t>& table_;
    NameBudget& budget_;
    std::vector<std::vector<Known>> known_;
};

void apply_relocations(const std::vector<Input>& inputs, const Layout& layout, Targets& targets,
                       std::span<std::uint8_t> image, std::uint32_t image_base) {
    for (const PlacedSection& placed : layout.placed) {
        const Input& input = inputs[placed.object_index];
        const std::size_t object = placed.object_index;
        const std::size_t section_offset = placed.offset;
        const std::span<const Targets::Known> known = targets.known(object);
        input.for_each_run(placed.section_index, [&, object, section_offset, known](std::size_t first, std::size_t count) {
            const Relocation* entries = input.relocations.data() + first;
            for (std::size_t i = 0; i < count; ++i) {
                const Relocation& relocation = entries[i];
                // Symbol 0 is never known, so it takes the long way and fails there.
                const std::uint32_t symbol = relocation.symbol;
                const std::int64_t target = symbol < known.size() && known[symbol].resolved
                                                ? known[symbol].value
                                                : targets.first(object, relocation);
                std::int64_t value = 0;
                if (__builtin_add_overflow(target, relocation.addend, &value)) fail("relocation value overflow");
                if (value < 0) fail("negative relocation value");
                std::size_t location = 0;
                if (__builtin_add_overflow(section_offset, relocation.offset, &location))
                    fail("relocation offset overflow");
                apply_relocation(image, location, relocation.type, static_cast<std::uint64_t>(value), image_base);
            }
        });
    }
}

LinkedImage link_parsed(std::span<const std::vector<std::uint8_t>> objects, const LinkOptions& options) {
    std::vector<Input> inputs;
    inputs.reserve(objects.size());
    for (const auto& object : objects) inputs.emplace_back(ObjectFile::parse(object));

    NameBudget budget;
    Reachability(inputs, budget).keep_from(options.entry_symbol);
    VQU_LOG_DEBUG(kLogTarget, "retained reachable sections", log::number("sections", count_kept(inputs)));

    const Layout layout = place(inputs, options.image_base);
    std::vector<std::uint8_t> image = fill_image(inputs, layout);
    std::map<std::string, std::uint32_t> symbols = symbol_table(inputs, layout, options, budget);
    Targets targets(inputs, layout, symbols, budget);
    apply_relocations(inputs, layout, targets, image, options.image_base);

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
