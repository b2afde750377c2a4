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
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "definition.hpp"
#include "relocation.hpp"
#include "vqu/elf/error.hpp"
#include "vqu/elf/object.hpp"
#include "vqu/log/log.hpp"
#include "vqu/support/text.hpp"

namespace vqu::elf {

namespace {

constexpr std::uint64_t kAddressLimit = 0xFFFFFFFF;

// An object's position as a key holds it: a list of more than 2^32 objects cannot be in memory.
std::uint32_t object_index(std::size_t position) { return static_cast<std::uint32_t>(position); }

// Kept small: the walk holds one per non-local definition and per undefined symbol it follows.
struct SectionKey {
    std::uint32_t object_index = 0;
    std::uint32_t section_index = 0;
};

// Four-byte fields: an image is addressed in 32 bits, and its size is the section's own.
struct PlacedSection {
    std::uint32_t object_index = 0;
    std::uint32_t section_index = 0;
    std::uint32_t address = 0;
    std::uint32_t offset = 0;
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

// One input object: the parsed file and what the link needs of its symbols, read in one pass.
// Nothing per relocation is held: entries are decoded where they lie, when the walk reaches their
// section and again when it is patched. Held for every object at once, decoded entries or symbols
// would cost more to fault in than decoding them again costs.
struct Input {
    explicit Input(ObjectFile parsed) : file(std::move(parsed)), kept(file.section_count(), 0) {
        leads.resize(file.symbol_count());
        for (std::size_t i = 0; i < leads.size(); ++i) {
            const Symbol symbol = file.symbol(i);
            leads[i] = symbol.section && *symbol.section < kLeadsByName ? *symbol.section : kLeadsByName;
            // Only a symbol that some name would make a definition can be one.
            if (symbol.section && is_definition(symbol, std::string_view()))
                definitions.push_back(static_cast<std::uint32_t>(i));
        }
    }

    ObjectFile file;
    std::vector<char> kept;
    // Per symbol, where a relocation naming it leads the walk.
    std::vector<std::uint32_t> leads;
    // The symbols in a section that may be definitions, in table order.
    std::vector<std::uint32_t> definitions;

    // Where a relocation naming symbol `index` leads the walk.
    std::uint32_t lead(std::uint32_t index) const {
        return index == 0 ? kLeadsNowhere : index < leads.size() ? leads[index] : kLeadsByName;
    }

    // Calls `each(relocation)` for the entries of `section` in order, relocation section by
    // relocation section; throws the reader's error where it meets one it refuses, after the
    // entries of those before it.
    template <typename Each>
    [[gnu::always_inline]] void for_each_relocation(std::size_t section, Each each) const {
        for (const std::uint32_t table : file.relocation_sections_of(section)) file.relocations(table).for_each(each);
    }
};

// The walk's sections reached but not yet followed. A section is marked kept when it is first
// reached and waits here until it is taken, so the list stays as small as the number of sections
// however many relocations reach each one. A section reached again while it waits moves to the
// front: sections are taken in the order a stack holding every reach would take them (the one
// reached last first), which decides which broken section the walk meets first.
//
// A key beyond its object's section headers is not a section and is never kept: it waits like one,
// in one place of its own that the latest such key takes, and fails when it is taken. An earlier
// one, lying behind it, could never be taken before it.
class WorkList {
public:
    explicit WorkList(std::vector<Input>& inputs) : inputs_(inputs) {
        // Node 0 heads the ring, each section of each object has one node after it, and the last
        // is the key out of range. Every section header takes at least 40 bytes of an object held
        // in memory: 2^32 nodes would take 160 GiB of objects.
        std::uint32_t nodes = 1;
        first_.reserve(inputs.size());
        for (const Input& input : inputs) {
            first_.push_back(nodes);
            nodes += static_cast<std::uint32_t>(input.kept.size());
        }
        stray_ = nodes++;
        next_.assign(nodes, kUnlinked);
        prev_.assign(nodes, kUnlinked);
        next_[0] = prev_[0] = 0;
    }

    bool empty() const { return next_[0] == 0; }

    // Called once per relocation: a section already followed, or waiting at the front, costs a
    // test.
    void reach(SectionKey key) {
        std::vector<char>& kept = inputs_[key.object_index].kept;
        std::uint32_t node = stray_;
        if (key.section_index < kept.size()) {
            node = first_[key.object_index] + key.section_index;
            if (kept[key.section_index]) {
                if (prev_[node] == kUnlinked || next_[0] == node) return;
                unlink(node);
            }
            kept[key.section_index] = 1;
        } else {
            stray_key_ = key;
            if (prev_[node] != kUnlinked) unlink(node);
        }
        next_[node] = next_[0];
        prev_[node] = 0;
        prev_[next_[0]] = node;
        next_[0] = node;
    }

    // The section reached last of those waiting; the list must not be empty.
    SectionKey take() {
        const std::uint32_t node = next_[0];
        unlink(node);
        if (node == stray_) return stray_key_;
        const auto object = std::upper_bound(first_.begin(), first_.end(), node) - first_.begin() - 1;
        return {object_index(static_cast<std::size_t>(object)), node - first_[static_cast<std::size_t>(object)]};
    }

private:
    static constexpr std::uint32_t kUnlinked = 0xFFFFFFFF;

    void unlink(std::uint32_t node) {
        next_[prev_[node]] = next_[node];
        prev_[next_[node]] = prev_[node];
        prev_[node] = next_[node] = kUnlinked;
    }

    std::vector<Input>& inputs_;
    std::vector<std::uint32_t> first_;  // per object, the node of its section 0
    std::vector<std::uint32_t> next_;
    std::vector<std::uint32_t> prev_;
    std::uint32_t stray_ = 0;
    SectionKey stray_key_;
};

// Marks the sections of every object that the entry symbol reaches through relocations.
class Reachability {
public:
    Reachability(std::vector<Input>& inputs, NameBudget& budget) : inputs_(inputs), budget_(budget) {}

    void keep_from(const std::string& entry_symbol) {
        std::unordered_map<std::string_view, SectionKey> definitions;
        for (std::size_t o = 0; o < inputs_.size(); ++o) {
            const Input& input = inputs_[o];
            for (const std::uint32_t index : input.definitions) {
                const Symbol symbol = input.file.symbol(index);
                if (symbol.binding() == kStbLocal || !is_definition(symbol, std::nullopt)) continue;
                const auto name = try_symbol_name(input.file, symbol);
                if (!name || !symbol.section) continue;
                if (!definitions.emplace(budget_.take(*name), SectionKey{object_index(o), *symbol.section}).second)
                    fail(fmt::format("duplicate symbol {}", printable(*name)));
            }
        }
        const auto root = definitions.find(entry_symbol);
        if (root == definitions.end()) fail(fmt::format("missing entry symbol {}", printable(entry_symbol)));

        WorkList work(inputs_);
        work.reach(root->second);
        // Where each object's undefined symbols lead, looked up once however many relocations name
        // them.
        std::vector<std::unordered_map<std::uint32_t, std::optional<SectionKey>>> resolved(inputs_.size());
        while (!work.empty()) {
            const SectionKey key = work.take();
            const Input& input = inputs_[key.object_index];
            // An index from a symbol is checked here, when the walk takes it: the reader reports one
            // beyond the section headers.
            if (key.section_index >= input.kept.size()) input.file.section(key.section_index);
            // The per-entry work is inlined into the loop that decodes the entries.
            const auto follow = [&](const Relocation& relocation) __attribute__((always_inline)) {
                const std::uint32_t lead = input.lead(relocation.symbol);
                if (lead == kLeadsNowhere) return;
                if (lead != kLeadsByName) {
                    work.reach({key.object_index, lead});
                    return;
                }
                const std::uint32_t index = relocation.symbol;
                const Symbol symbol = input.file.symbol(index);
                if (symbol.section) {
                    work.reach({key.object_index, *symbol.section});
                    return;
                }
                auto [entry, first_time] = resolved[key.object_index].try_emplace(index);
                if (first_time) {
                    const auto found = definitions.find(budget_.take(input.file.symbol_name(symbol)));
                    if (found != definitions.end()) entry->second = found->second;
                }
                if (entry->second) work.reach(*entry->second);
            };
            input.for_each_relocation(key.section_index, follow);
        }
    }

private:
    std::vector<Input>& inputs_;
    NameBudget& budget_;
};

// The placements in order, and per object the index of each section's placement.
struct Layout {
    std::vector<PlacedSection> placed;
    // Four bytes a section: every placed section takes at least one byte of an image whose addresses
    // are 32 bits, so there are fewer placements than kNotPlaced unless there are 2^32 one-byte
    // sections, whose headers alone no memory could hold.
    std::vector<std::vector<std::uint32_t>> index;
    static constexpr std::uint32_t kNotPlaced = 0xFFFFFFFF;
    std::size_t size = 0;

    const PlacedSection* find(std::size_t object_index, std::size_t section_index) const {
        const auto& per_object = index[object_index];
        if (section_index >= per_object.size() || per_object[section_index] == kNotPlaced) return nullptr;
        return &placed[per_object[section_index]];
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
        layout.index[o].assign(sections.size(), Layout::kNotPlaced);
        for (std::size_t s = 0; s < sections.size(); ++s) {
            const SectionHeader& section = sections[s];
            if (!inputs[o].kept[s] || !is_placeable(section) || section.size == 0) continue;
            cursor = align(cursor, std::max<std::uint64_t>(section.alignment, 1));
            const std::uint64_t address = std::uint64_t{image_base} + cursor;
            if (address > kAddressLimit) fail("image address overflow");
            layout.index[o][s] = static_cast<std::uint32_t>(layout.placed.size());
            layout.placed.push_back({object_index(o), static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(address),
                                     static_cast<std::uint32_t>(cursor)});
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
    // Inflated contents in placement order. Other contents are only checked here, and copied from
    // the range of the file their header gives once the image exists.
    std::vector<SectionContents> inflated;
    for (const PlacedSection& placed : layout.placed) {
        const ObjectFile& file = inputs[placed.object_index].file;
        const SectionHeader& section = file.section(placed.section_index);
        if (section.type == kShtNobits) continue;
        std::optional<SectionContents> read = file.section_contents_if_size(placed.section_index, section.size);
        if (!read) fail("section data size mismatch");
        if (section.flags & kShfCompressed) inflated.push_back(std::move(*read));
    }
    std::vector<std::uint8_t> image;
    try {
        image.assign(layout.size, 0);
    } catch (const std::bad_alloc&) {
        fail(fmt::format("image of {} bytes cannot be allocated", layout.size));
    } catch (const std::length_error&) {
        fail(fmt::format("image of {} bytes cannot be allocated", layout.size));
    }
    auto next_inflated = inflated.begin();
    for (const PlacedSection& placed : layout.placed) {
        const ObjectFile& file = inputs[placed.object_index].file;
        const SectionHeader& section = file.section(placed.section_index);
        if (section.type == kShtNobits) continue;
        const auto to = image.begin() + static_cast<std::ptrdiff_t>(placed.offset);
        if (section.flags & kShfCompressed) {
            const std::span<const std::uint8_t> bytes = (next_inflated++)->bytes();
            std::copy(bytes.begin(), bytes.end(), to);
        } else {
            const auto bytes = file.bytes().subspan(section.offset, section.size);
            std::copy(bytes.begin(), bytes.end(), to);
        }
    }
    return image;
}

std::map<std::string, std::uint32_t> symbol_table(const std::vector<Input>& inputs, const Layout& layout,
                                                  const LinkOptions& options, NameBudget& budget) {
    std::map<std::string, std::uint32_t> table;
    for (std::size_t o = 0; o < inputs.size(); ++o) {
        const Input& input = inputs[o];
        for (const std::uint32_t index : input.definitions) {
            const Symbol symbol = input.file.symbol(index);
            const auto name = try_symbol_name(input.file, symbol);
            if (!name || name->empty() || !is_definition(symbol, name)) continue;
            const PlacedSection* placed = layout.find(o, *symbol.section);
            if (placed == nullptr) continue;
            std::uint64_t value = 0;
            if (__builtin_add_overflow(std::uint64_t{placed->address}, symbol.value, &value) || value > kAddressLimit)
                fail("symbol address overflow");
            if (!table.emplace(budget.take(*name), static_cast<std::uint32_t>(value)).second)
                fail(fmt::format("duplicate symbol {}", printable(*name)));
        }
    }
    for (const auto& [name, value] : options.externals) table.insert_or_assign(name, value);
    return table;
}

// Resolves relocation targets. Each symbol's target is worked out once, when a relocation first
// names it, and then looked up however many relocations name it after that. Sections are patched
// object by object, so only the current object's targets are kept.
class Targets {
public:
    Targets(const std::vector<Input>& inputs, const Layout& layout, const std::map<std::string, std::uint32_t>& table,
            NameBudget& budget)
        : inputs_(inputs), layout_(layout), table_(table), budget_(budget) {}

    // A symbol's target before a relocation has named it. A target that happens to equal it is
    // merely worked out again each time: only a symbol in a section can have it, and its target
    // is the same every time and takes no name from the budget.
    static constexpr std::int64_t kUnknown = std::numeric_limits<std::int64_t>::min();

    // Per symbol of object `object_index`, its target, or kUnknown; valid until another object
    // is asked for.
    std::span<const std::int64_t> known(std::size_t object_index) {
        if (object_index != object_) {
            known_.assign(inputs_[object_index].file.symbol_count(), kUnknown);
            object_ = object_index;
        }
        return known_;
    }

    // The target of a relocation of the object last asked for whose symbol is not known yet,
    // before its addend; afterwards it is known.
    std::int64_t first(const Relocation& relocation) {
        if (relocation.symbol == 0) fail("unsupported relocation target Absolute");
        const Symbol symbol = inputs_[object_].file.symbol(relocation.symbol);
        return known_[relocation.symbol] = resolve(object_, symbol);
    }

private:
    std::int64_t resolve(std::size_t object_index, const Symbol& symbol) {
        if (symbol.shndx == kShnUndef) {
            const std::string_view name = budget_.take(inputs_[object_index].file.symbol_name(symbol));
            const auto found = table_.find(std::string(name));
            if (found == table_.end()) fail(fmt::format("undefined symbol {}", printable(name)));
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
    std::size_t object_ = std::numeric_limits<std::size_t>::max();
    std::vector<std::int64_t> known_;
};

void apply_relocations(const std::vector<Input>& inputs, const Layout& layout, Targets& targets,
                       std::span<std::uint8_t> image, std::uint32_t image_base) {
    for (const PlacedSection& placed : layout.placed) {
        const Input& input = inputs[placed.object_index];
        const std::size_t section_offset = placed.offset;
        const std::span<const std::int64_t> known = targets.known(placed.object_index);
        const auto patch = [&, section_offset, known](const Relocation& relocation) __attribute__((always_inline)) {
            // Symbol 0 is never known, so it takes the long way and fails there.
            const std::uint32_t symbol = relocation.symbol;
            const std::int64_t target = symbol < known.size() && known[symbol] != Targets::kUnknown
                                            ? known[symbol]
                                            : targets.first(relocation);
            std::int64_t value = 0;
            if (__builtin_add_overflow(target, relocation.addend, &value)) fail("relocation value overflow");
            if (value < 0) fail("negative relocation value");
            std::size_t location = 0;
            if (__builtin_add_overflow(section_offset, relocation.offset, &location))
                fail("relocation offset overflow");
            apply_relocation(image, location, relocation.type, static_cast<std::uint64_t>(value), image_base);
        };
        input.for_each_relocation(placed.section_index, patch);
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
    if (entry == symbols.end()) fail(fmt::format("missing entry symbol {}", printable(options.entry_symbol)));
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
