// The ELF object reader: ELF32 and ELF64, either byte order.
//
// `ObjectFile` is a view over bytes it does not own; they must outlive it. Parsing checks the file
// header, the section header table, the section-name string table, the symbol table with its string
// table and extended-index table, the targets of relocation sections (whose entries must not
// overlap) and the program header table. Relocation sections may be REL, RELA or compact (CREL).
// Everything else (section contents, names, symbols, relocation entries, segment data) is checked
// when it is asked for. Every offset, size and index taken from the file is bounds-checked with
// checked arithmetic; a broken file throws ObjectError and never yields partial data.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vqu/elf/object_error.hpp"
#include "vqu/support/file.hpp"

namespace vqu::elf {

// The largest object file read whole: 64 MiB, about a hundred times the tile memory window that
// everything a tile object places must fit in (the rest of a file is symbols, relocations and
// debugging information), and as much as the package reader takes for a whole application.
inline constexpr InputLimit kObjectFileLimit{std::size_t{64} << 20, "an object file"};

// Numbers of the ELF format that the readers of objects test.
inline constexpr std::uint32_t kShtProgbits = 1;
inline constexpr std::uint32_t kShtSymtab = 2;
inline constexpr std::uint32_t kShtRela = 4;
inline constexpr std::uint32_t kShtNobits = 8;
inline constexpr std::uint32_t kShtRel = 9;
inline constexpr std::uint32_t kShtSymtabShndx = 18;
inline constexpr std::uint32_t kShtCrel = 0x40000014;

inline constexpr std::uint64_t kShfAlloc = 0x2;
inline constexpr std::uint64_t kShfExecinstr = 0x4;
inline constexpr std::uint64_t kShfTls = 0x400;
inline constexpr std::uint64_t kShfCompressed = 0x800;

inline constexpr std::uint16_t kShnUndef = 0;
inline constexpr std::uint16_t kShnLoreserve = 0xFF00;
inline constexpr std::uint16_t kShnAbs = 0xFFF1;
inline constexpr std::uint16_t kShnXindex = 0xFFFF;

inline constexpr std::uint8_t kStbLocal = 0;

inline constexpr std::uint8_t kSttNotype = 0;
inline constexpr std::uint8_t kSttObject = 1;
inline constexpr std::uint8_t kSttFunc = 2;
inline constexpr std::uint8_t kSttFile = 4;

inline constexpr std::uint32_t kPtLoad = 1;

enum class ElfClass : std::uint8_t { Elf32 = 1, Elf64 = 2 };
enum class ByteOrder : std::uint8_t { Little = 1, Big = 2 };

struct FileHeader {
    ElfClass elf_class = ElfClass::Elf32;
    ByteOrder byte_order = ByteOrder::Little;
    std::uint8_t os_abi = 0;
    std::uint8_t abi_version = 0;
    std::uint16_t type = 0;
    std::uint16_t machine = 0;
    std::uint32_t version = 0;
    std::uint64_t entry = 0;
    std::uint64_t program_header_offset = 0;
    std::uint64_t section_header_offset = 0;
    std::uint32_t flags = 0;
    // The number of section headers, taken from section 0's sh_size when e_shnum is 0.
    std::uint64_t section_count = 0;
    // The section-name string table's index, taken from section 0's sh_link when e_shstrndx is
    // SHN_XINDEX; 0 when the file has none.
    std::uint32_t section_names_index = 0;
    // The number of program headers, taken from section 0's sh_info when e_phnum is PN_XNUM.
    std::uint32_t program_header_count = 0;
};

struct SectionHeader {
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t address = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
    std::uint32_t info = 0;
    std::uint64_t alignment = 0;
    std::uint64_t entry_size = 0;
};

struct Symbol {
    std::uint32_t name = 0;
    std::uint64_t value = 0;
    std::uint64_t size = 0;
    std::uint8_t info = 0;
    std::uint8_t other = 0;
    std::uint16_t shndx = 0;
    // The section the symbol lies in: st_shndx between 1 and 0xFEFF, or the extended index for
    // SHN_XINDEX; none for SHN_UNDEF, the other reserved indices and an extended index of 0. The
    // index is not checked against the section headers.
    std::optional<std::uint32_t> section;

    std::uint8_t binding() const noexcept { return info >> 4; }
    std::uint8_t type() const noexcept { return info & 0xF; }
};

struct Relocation {
    std::uint64_t offset = 0;
    // Symbol index and type as the class lays them out in r_info (ELF32: 24 and 8 bits; ELF64:
    // 32 and 32 bits).
    std::uint32_t symbol = 0;
    std::uint32_t type = 0;
    // r_addend for RELA entries, 0 for REL entries; for compact entries their addend when the table
    // carries addends, else 0 as for REL.
    std::int64_t addend = 0;
};

struct ProgramHeader {
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint64_t offset = 0;
    std::uint64_t virtual_address = 0;
    std::uint64_t physical_address = 0;
    std::uint64_t file_size = 0;
    std::uint64_t memory_size = 0;
    std::uint64_t alignment = 0;
};

namespace detail {

// A field in the file's byte order, copied out whole and swapped when that is not the host's.
template <typename T>
[[gnu::always_inline]] inline T load(const std::uint8_t* p, bool big) {
    T v;
    std::memcpy(&v, p, sizeof v);
    if (big == (std::endian::native == std::endian::big)) return v;
    if constexpr (sizeof v == 2) return __builtin_bswap16(v);
    if constexpr (sizeof v == 4) return __builtin_bswap32(v);
    if constexpr (sizeof v == 8) return __builtin_bswap64(v);
}

// The one decoder of relocation entries. Inline, so that a loop over the entries of one table,
// whose form is fixed, folds the form's tests away.
[[gnu::always_inline]] inline Relocation decode_relocation(const std::uint8_t* p, bool is64, bool with_addend,
                                                           bool big) {
    Relocation r;
    if (is64) {
        r.offset = load<std::uint64_t>(p, big);
        const auto info = load<std::uint64_t>(p + 8, big);
        r.symbol = static_cast<std::uint32_t>(info >> 32);
        r.type = static_cast<std::uint32_t>(info);
        if (with_addend) r.addend = static_cast<std::int64_t>(load<std::uint64_t>(p + 16, big));
    } else {
        r.offset = load<std::uint32_t>(p, big);
        const auto info = load<std::uint32_t>(p + 4, big);
        r.symbol = info >> 8;
        r.type = info & 0xFF;
        if (with_addend) r.addend = static_cast<std::int32_t>(load<std::uint32_t>(p + 8, big));
    }
    return r;
}

// Where a compact relocation table stands: the bytes of its next entry and the running values that
// each entry's deltas update. Compact entries can only be read in order, each from the one before.
struct CompactCursor {
    const std::uint8_t* at = nullptr;
    const std::uint8_t* end = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t symbol = 0;
    std::uint64_t type = 0;
    std::uint64_t addend = 0;
    unsigned shift = 0;
    bool with_addend = false;
    bool is64 = false;

    // Decodes the next entry and steps past it; throws ObjectError when the bytes do not hold one.
    Relocation next();
};

}  // namespace detail

// The entries of one relocation section, decoded as they are read; a view into the file that
// allocates nothing. Its range was checked when it was made, and a compact table was decoded once
// in full, so that reading it cannot fail halfway.
class Relocations {
public:
    class Iterator {
    public:
        using value_type = Relocation;
        using difference_type = std::ptrdiff_t;
        Iterator() = default;
        Iterator(const Relocations* table, std::size_t index) : table_(table), index_(index) {
            if (table_->compact_) {
                cursor_ = table_->compact_cursor();
                step();
            }
        }
        Relocation operator*() const { return table_->compact_ ? current_ : (*table_)[index_]; }
        Iterator& operator++() {
            ++index_;
            if (table_->compact_) step();
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

    private:
        // A compact entry is decoded when the iterator reaches it.
        void step() {
            if (index_ < table_->count_) current_ = cursor_.next();
        }

        const Relocations* table_ = nullptr;
        std::size_t index_ = 0;
        detail::CompactCursor cursor_;
        Relocation current_;
    };

    Relocations() = default;

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return size() == 0; }
    // The entry at `index`, which must be below size(). A compact table decodes the entries before
    // it on the way.
    Relocation operator[](std::size_t index) const {
        if (compact_) {
            detail::CompactCursor cursor = compact_cursor();
            for (std::size_t i = 0; i < index; ++i) cursor.next();
            return cursor.next();
        }
        return detail::decode_relocation(data_.data() + index * entry_size_, is64_, with_addend_, big_);
    }
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, size()}; }

    // Calls `each(relocation)` for every entry in file order. The entries of a little-endian ELF32
    // table, the tile's own format, go through a loop of their own in which only the addend is
    // left to test, for the linker, which visits every entry of every reached section twice.
    template <typename Each>
    [[gnu::always_inline]] void for_each(Each&& each) const {
        if (compact_) {
            detail::CompactCursor cursor = compact_cursor();
            for (std::size_t i = 0; i < count_; ++i) each(cursor.next());
            return;
        }
        const std::uint8_t* entry = data_.data();
        if (!is64_ && !big_) {
            for (std::size_t i = 0; i < count_; ++i, entry += entry_size_)
                each(detail::decode_relocation(entry, false, with_addend_, false));
            return;
        }
        for (std::size_t i = 0; i < count_; ++i, entry += entry_size_)
            each(detail::decode_relocation(entry, is64_, with_addend_, big_));
    }

private:
    friend class ObjectFile;

    detail::CompactCursor compact_cursor() const {
        detail::CompactCursor cursor;
        cursor.at = data_.data();
        cursor.end = data_.data() + data_.size();
        cursor.shift = shift_;
        cursor.with_addend = with_addend_;
        cursor.is64 = is64_;
        return cursor;
    }

    // The entries: fixed-size records, or for a compact table the bytes after its header.
    std::span<const std::uint8_t> data_;
    std::size_t entry_size_ = 0;
    std::size_t count_ = 0;
    bool with_addend_ = false;
    bool is64_ = false;
    bool big_ = false;
    bool compact_ = false;
    unsigned shift_ = 0;  // compact offsets are stored shifted right by this
};

// A PT_LOAD program header with the file bytes it covers.
struct LoadSegment {
    ProgramHeader header;
    std::span<const std::uint8_t> data;
};

// Section contents: a view into the file, or the inflated bytes of a compressed section.
class SectionContents {
public:
    SectionContents() = default;
    explicit SectionContents(std::span<const std::uint8_t> view) : view_(view) {}
    explicit SectionContents(std::vector<std::uint8_t> owned) : owned_(std::move(owned)), is_owned_(true) {}

    std::span<const std::uint8_t> bytes() const& noexcept {
        return is_owned_ ? std::span<const std::uint8_t>(owned_) : view_;
    }
    // A view of a temporary's inflated bytes would dangle at once.
    std::span<const std::uint8_t> bytes() const&& = delete;
    std::size_t size() const noexcept { return is_owned_ ? owned_.size() : view_.size(); }

private:
    std::span<const std::uint8_t> view_;
    std::vector<std::uint8_t> owned_;
    bool is_owned_ = false;
};

// A string table of the file, looked up by offset. Any number of symbols may name offsets inside
// one long string, so a lookup must not cost the length of what it skips: strings of some length
// are indexed once, with the point from which each is valid UTF-8 to its end.
class StringTable {
public:
    StringTable() = default;
    explicit StringTable(std::span<const std::uint8_t> bytes);

    // The NUL-terminated UTF-8 string at `offset`; throws ObjectError when the offset lies outside
    // the table, the string is unterminated or not valid UTF-8.
    std::string_view at(std::uint64_t offset) const;

private:
    struct LongString {
        std::uint64_t end = 0;         // offset of its NUL
        std::uint64_t valid_from = 0;  // the rest from here to `end` is valid UTF-8; no earlier start is
    };
    std::span<const std::uint8_t> bytes_;
    std::vector<LongString> long_strings_;  // in table order
};

class ObjectFile {
public:
    // Throws ObjectError.
    static ObjectFile parse(std::span<const std::uint8_t> bytes);

    const FileHeader& header() const noexcept { return header_; }
    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

    std::size_t section_count() const noexcept { return sections_.size(); }
    std::span<const SectionHeader> sections() const noexcept { return sections_; }
    // Throws ObjectError for an index beyond the section headers.
    const SectionHeader& section(std::size_t index) const;
    // The name from the section-name string table; throws ObjectError when there is no such
    // table, the offset lies outside it, the name is unterminated or not valid UTF-8.
    std::string_view section_name(std::size_t index) const;
    // The sh_size bytes at sh_offset, inflated for SHF_COMPRESSED; empty for SHT_NOBITS.
    // Throws ObjectError.
    SectionContents section_contents(std::size_t index) const;
    // The contents when they are `size` bytes long, none when they are not. Fails as
    // section_contents does, in the same order, so a damaged stream is still reported; but a
    // compressed section that declares another length is only checked, through a small reused
    // window, and its inflated bytes are never held.
    std::optional<SectionContents> section_contents_if_size(std::size_t index, std::uint64_t size) const;

    // Index of the first SHT_SYMTAB section, if any.
    std::optional<std::size_t> symbol_table_index() const noexcept { return symtab_index_; }
    // Entries of the symbol table, the null symbol at 0 included; 0 without a table.
    std::size_t symbol_count() const noexcept { return symbol_count_; }
    // Throws ObjectError for an index beyond the table.
    Symbol symbol(std::size_t index) const;
    // The name from the symbol table's string table; throws ObjectError like section_name.
    std::string_view symbol_name(const Symbol& symbol) const;

    // The relocation sections (SHT_REL, SHT_RELA, SHT_CREL) that apply to `section` and are linked
    // to the symbol table, in ascending header order. Empty for an index out of range.
    std::span<const std::uint32_t> relocation_sections_of(std::size_t section) const noexcept;
    // Entries of one relocation section in file order; throws ObjectError when the section is no
    // relocation section, is compressed, its contents lie outside the file or are not whole
    // entries (for SHT_CREL: do not decode to exactly the entries its header counts).
    Relocations relocations(std::size_t relocation_section) const;

    std::span<const ProgramHeader> program_headers() const noexcept { return program_headers_; }
    // The file bytes that a program header gives its segment; throws ObjectError when they lie
    // outside the file.
    std::span<const std::uint8_t> segment_data(const ProgramHeader& header) const;
    // The PT_LOAD program headers in table order with their file data; throws ObjectError when a
    // segment's file range lies outside the file.
    std::vector<LoadSegment> load_segments() const;

private:
    ObjectFile() = default;

    // The stages of parse(), in the order in which they check the file.
    struct TableFields;
    TableFields read_file_header();
    void read_section_headers(TableFields& fields);
    void read_section_names(const TableFields& fields);
    void read_program_headers(const TableFields& fields);
    void read_symbol_table();
    void index_relocation_sections();

    // The contents, or none when `size` is given and they are not that long.
    std::optional<SectionContents> read_contents(std::size_t index, std::optional<std::uint64_t> size) const;

    std::span<const std::uint8_t> bytes_;
    FileHeader header_;
    std::vector<SectionHeader> sections_;
    std::vector<ProgramHeader> program_headers_;
    std::optional<std::size_t> symtab_index_;
    std::size_t symbol_count_ = 0;
    std::span<const std::uint8_t> symbols_;        // raw symbol table entries
    StringTable symbol_names_;                     // its string table
    std::span<const std::uint8_t> extended_indices_;  // its SHT_SYMTAB_SHNDX table, if any
    StringTable section_names_;                    // the section-name string table, if any
    // Relocation sections per target section, as offsets into one list (start of section i at
    // relocation_starts_[i]).
    std::vector<std::uint32_t> relocation_starts_;
    std::vector<std::uint32_t> relocation_lists_;
};

}  // namespace vqu::elf
