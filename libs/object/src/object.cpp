// Reading ELF objects. Each record is decoded from raw bytes through a small cursor that knows the
// file's class and byte order; every range is checked against the file before it is touched, with
// checked arithmetic, because all offsets and sizes come from the file.
//
// What parse() checks up front is what every user needs (the tables that map indices to
// sections, symbols and names); section contents and relocation entries are checked when asked
// for, so one broken section that nobody reads does not reject a file.
#include "vqu/elf/object.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "vqu/support/text.hpp"

namespace vqu::elf {

namespace {

constexpr std::uint16_t kPnXnum = 0xFFFF;
constexpr std::uint32_t kCompressZlib = 1;
// Deflate cannot expand data more than about 1032 times; a larger declared size is a lie.
constexpr std::uint64_t kMaxInflateRatio = 1032;

[[noreturn]] void fail(const char* message) { throw ObjectError(message); }

// Bytes [offset, offset + size) of `bytes`, or an error naming `what`.
std::span<const std::uint8_t> range(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::uint64_t size,
                                    const char* what) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(offset, size, &end) || end > bytes.size()) fail(what);
    return bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

// Loads of one file's fields at fixed positions inside an already bounds-checked record.
struct Layout {
    bool is64 = false;
    bool big = false;

    std::uint16_t u16(const std::uint8_t* p) const { return detail::load<std::uint16_t>(p, big); }
    std::uint32_t u32(const std::uint8_t* p) const { return detail::load<std::uint32_t>(p, big); }
    std::uint64_t u64(const std::uint8_t* p) const { return detail::load<std::uint64_t>(p, big); }
    // A class-sized word: 32 bits in ELF32, 64 bits in ELF64.
    std::uint64_t word(const std::uint8_t* p) const { return is64 ? u64(p) : u32(p); }

    std::size_t section_header_size() const { return is64 ? 64 : 40; }
    std::size_t program_header_size() const { return is64 ? 56 : 32; }
    std::size_t symbol_size() const { return is64 ? 24 : 16; }
    std::size_t relocation_size(bool with_addend) const {
        return is64 ? (with_addend ? 24 : 16) : (with_addend ? 12 : 8);
    }
    std::size_t compression_header_size() const { return is64 ? 24 : 12; }

    SectionHeader section_header(const std::uint8_t* p) const {
        SectionHeader h;
        h.name = u32(p);
        h.type = u32(p + 4);
        if (is64) {
            h.flags = u64(p + 8);
            h.address = u64(p + 16);
            h.offset = u64(p + 24);
            h.size = u64(p + 32);
            h.link = u32(p + 40);
            h.info = u32(p + 44);
            h.alignment = u64(p + 48);
            h.entry_size = u64(p + 56);
        } else {
            h.flags = u32(p + 8);
            h.address = u32(p + 12);
            h.offset = u32(p + 16);
            h.size = u32(p + 20);
            h.link = u32(p + 24);
            h.info = u32(p + 28);
            h.alignment = u32(p + 32);
            h.entry_size = u32(p + 36);
        }
        return h;
    }

    ProgramHeader program_header(const std::uint8_t* p) const {
        ProgramHeader h;
        h.type = u32(p);
        if (is64) {
            h.flags = u32(p + 4);
            h.offset = u64(p + 8);
            h.virtual_address = u64(p + 16);
            h.physical_address = u64(p + 24);
            h.file_size = u64(p + 32);
            h.memory_size = u64(p + 40);
            h.alignment = u64(p + 48);
        } else {
            h.offset = u32(p + 4);
            h.virtual_address = u32(p + 8);
            h.physical_address = u32(p + 12);
            h.file_size = u32(p + 16);
            h.memory_size = u32(p + 20);
            h.flags = u32(p + 24);
            h.alignment = u32(p + 28);
        }
        return h;
    }

    Symbol symbol(const std::uint8_t* p) const {
        Symbol s;
        s.name = u32(p);
        if (is64) {
            s.info = p[4];
            s.other = p[5];
            s.shndx = u16(p + 6);
            s.value = u64(p + 8);
            s.size = u64(p + 16);
        } else {
            s.value = u32(p + 4);
            s.size = u32(p + 8);
            s.info = p[12];
            s.other = p[13];
            s.shndx = u16(p + 14);
        }
        return s;
    }
};

Layout layout_of(const FileHeader& header) {
    return Layout{header.elf_class == ElfClass::Elf64, header.byte_order == ByteOrder::Big};
}

bool is_relocation_type(std::uint32_t type) { return type == kShtRel || type == kShtRela || type == kShtCrel; }

// Strings shorter than this are read directly; longer ones through the index.
constexpr std::size_t kShortString = 64;

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Length of the UTF-8 sequence that `lead` begins, or 0 when no well-formed sequence begins so.
std::size_t sequence_length(std::uint8_t lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

std::string_view text_of(const std::uint8_t* start, const std::uint8_t* end) {
    return {reinterpret_cast<const char*>(start), static_cast<std::size_t>(end - start)};
}

// The first offset of [start, end) from which the rest is valid UTF-8. Decoding resumes one byte
// after each ill-formed sequence, so every byte that is not a continuation byte is visited as a
// sequence start; a string starting before the last failure runs into it, and one starting at a
// sequence start after it does not.
std::size_t valid_from(std::span<const std::uint8_t> table, std::size_t start, std::size_t end) {
    std::size_t from = start;
    for (std::size_t p = start; p < end;) {
        const std::size_t length = sequence_length(table[p]);
        if (length != 0 && length <= end - p && is_valid_utf8(text_of(&table[p], &table[p] + length))) {
            p += length;
        } else {
            from = ++p;
        }
    }
    return from;
}

}  // namespace

StringTable::StringTable(std::span<const std::uint8_t> bytes) : bytes_(bytes) {
    for (std::size_t start = 0; start < bytes.size();) {
        const auto* nul = static_cast<const std::uint8_t*>(std::memchr(&bytes[start], 0, bytes.size() - start));
        if (nul == nullptr) break;
        const auto end = static_cast<std::size_t>(nul - bytes.data());
        if (end - start >= kShortString) long_strings_.push_back({end, valid_from(bytes, start, end)});
        start = end + 1;
    }
}

std::string_view StringTable::at(std::uint64_t offset) const {
    if (offset >= bytes_.size()) fail("string offset outside its string table");
    const auto at = static_cast<std::size_t>(offset);
    const std::uint8_t* start = bytes_.data() + at;
    const std::size_t window = std::min(bytes_.size() - at, kShortString);
    if (const auto* nul = static_cast<const std::uint8_t*>(std::memchr(start, 0, window))) {
        const std::string_view text = text_of(start, nul);
        if (!is_valid_utf8(text)) fail("string is not valid UTF-8");
        return text;
    }
    const auto found = std::lower_bound(long_strings_.begin(), long_strings_.end(), offset,
                                        [](const LongString& s, std::uint64_t o) { return s.end < o; });
    if (found == long_strings_.end()) fail("unterminated string in string table");
    if (offset < found->valid_from || is_continuation(*start)) fail("string is not valid UTF-8");
    return text_of(start, bytes_.data() + found->end);
}

namespace {

// Runs a zlib stream that must give exactly `size` bytes. `window(produced, want)` gives where the
// next at most `want` bytes go, `produced` having come before them; a caller that keeps the bytes
// grows its buffer there, one that only checks the stream hands back the same small buffer.
template <typename Window>
void inflate_exact(std::span<const std::uint8_t> input, std::uint64_t size, Window window) {
    if (size / kMaxInflateRatio > input.size()) fail("compressed section declares more bytes than its data can hold");
    if (size > std::numeric_limits<std::size_t>::max() / 2) fail("compressed section too large");

    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) fail("cannot start decompression");
    struct End {
        z_stream* s;
        ~End() { inflateEnd(s); }
    } end{&stream};

    constexpr std::size_t kChunk = 256 * 1024;
    std::size_t produced = 0;
    std::size_t consumed = 0;
    for (;;) {
        // Leave one spare byte past the declared size so an overlong stream is seen.
        const std::size_t want = std::min<std::uint64_t>(size + 1 - produced, kChunk);
        stream.next_out = window(produced, want);
        stream.avail_out = static_cast<uInt>(want);
        std::size_t feed = std::min<std::size_t>(input.size() - consumed, std::numeric_limits<uInt>::max());
        stream.next_in = const_cast<Bytef*>(input.data() + consumed);
        stream.avail_in = static_cast<uInt>(feed);
        int status = inflate(&stream, Z_NO_FLUSH);
        consumed += feed - stream.avail_in;
        produced += want - stream.avail_out;
        if (produced > size) fail("compressed section inflates to more than its declared size");
        if (status == Z_STREAM_END) break;
        if (status == Z_BUF_ERROR && consumed == input.size()) fail("compressed section data ends early");
        if (status != Z_OK && status != Z_BUF_ERROR) fail("compressed section data is corrupt");
    }
    if (produced != size) fail("compressed section inflates to fewer bytes than declared");
}

// The inflated bytes, grown as the stream yields them: a stream that declares more than it holds
// costs only what it holds.
std::vector<std::uint8_t> inflate_kept(std::span<const std::uint8_t> input, std::uint64_t size) {
    std::vector<std::uint8_t> out;
    inflate_exact(input, size, [&out](std::size_t produced, std::size_t want) {
        out.resize(produced + want);
        return out.data() + produced;
    });
    out.resize(static_cast<std::size_t>(size));
    return out;
}

// Checks the stream as inflate_kept does, through one reused window, keeping nothing.
void inflate_checked(std::span<const std::uint8_t> input, std::uint64_t size) {
    std::vector<std::uint8_t> window;
    inflate_exact(input, size, [&window](std::size_t, std::size_t want) {
        if (window.size() < want) window.resize(want);
        return window.data();
    });
}

// Every relocation section that applies to a section is read in full by each user, so sections
// sharing their entries would let a small file stand for a number of relocations that grows with the
// square of its size. Compilers give each relocation section its own bytes; a file whose
// relocation sections overlap is refused. Ranges outside the file are left to the read, which
// fails on them.
void refuse_shared_relocation_data(const std::vector<SectionHeader>& sections,
                                   const std::vector<std::uint32_t>& relocation_sections, std::size_t file_size) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    ranges.reserve(relocation_sections.size());
    for (const std::uint32_t index : relocation_sections) {
        const SectionHeader& s = sections[index];
        std::uint64_t end = 0;
        if (s.size == 0 || __builtin_add_overflow(s.offset, s.size, &end) || end > file_size) continue;
        ranges.emplace_back(s.offset, end);
    }
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].first < ranges[i - 1].second) fail("relocation sections share their data");
}

}  // namespace

// What the stages of parse() after the file header take from it as stored: the table entry sizes
// and counts, the name table's index, and section 0, which holds the counts and the index that do
// not fit the file header.
struct ObjectFile::TableFields {
    std::uint16_t phentsize = 0;
    std::uint16_t phnum = 0;
    std::uint16_t shentsize = 0;
    std::uint16_t shnum = 0;
    std::uint16_t shstrndx = 0;
    SectionHeader first;
};

ObjectFile ObjectFile::parse(std::span<const std::uint8_t> bytes) {
    ObjectFile file;
    file.bytes_ = bytes;
    TableFields fields = file.read_file_header();
    file.read_section_headers(fields);
    file.read_section_names(fields);
    file.read_program_headers(fields);
    file.read_symbol_table();
    file.index_relocation_sections();
    return file;
}

ObjectFile::TableFields ObjectFile::read_file_header() {
    const std::span<const std::uint8_t> bytes = bytes_;
    FileHeader& h = header_;
    if (bytes.size() < 16) fail("file too short for an ELF identification");
    if (bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') fail("not an ELF file");
    if (bytes[4] != 1 && bytes[4] != 2) fail("unknown ELF class");
    if (bytes[5] != 1 && bytes[5] != 2) fail("unknown ELF byte order");
    if (bytes[6] != 1) fail("unknown ELF identification version");
    h.elf_class = static_cast<ElfClass>(bytes[4]);
    h.byte_order = static_cast<ByteOrder>(bytes[5]);
    h.os_abi = bytes[7];
    h.abi_version = bytes[8];
    const Layout l = layout_of(h);

    const std::size_t header_size = l.is64 ? 64 : 52;
    if (bytes.size() < header_size) fail("file too short for an ELF header");
    const std::uint8_t* p = bytes.data();
    h.type = l.u16(p + 16);
    h.machine = l.u16(p + 18);
    h.version = l.u32(p + 20);
    h.entry = l.word(p + 24);
    const std::size_t w = l.is64 ? 8 : 4;
    h.program_header_offset = l.word(p + 24 + w);
    h.section_header_offset = l.word(p + 24 + 2 * w);
    const std::uint8_t* q = p + 24 + 3 * w;
    h.flags = l.u32(q);
    TableFields fields;
    fields.phentsize = l.u16(q + 6);
    fields.phnum = l.u16(q + 8);
    fields.shentsize = l.u16(q + 10);
    fields.shnum = l.u16(q + 12);
    fields.shstrndx = l.u16(q + 14);
    return fields;
}

// With more than 0xFEFF sections the count and the name table's index live in section 0.
void ObjectFile::read_section_headers(TableFields& fields) {
    FileHeader& h = header_;
    if (h.section_header_offset == 0) {
        if (fields.shnum != 0 || fields.shstrndx != kShnUndef)
            fail("section headers declared without a section header table");
        return;
    }
    const Layout l = layout_of(h);
    const std::uint16_t shentsize = fields.shentsize;
    if (shentsize != l.section_header_size()) fail("unexpected section header size");
    fields.first =
        l.section_header(range(bytes_, h.section_header_offset, shentsize, "section header table outside the file").data());
    h.section_count = fields.shnum != 0 ? fields.shnum : fields.first.size;
    std::uint64_t table_size = 0;
    if (__builtin_mul_overflow(h.section_count, std::uint64_t{shentsize}, &table_size))
        fail("section header table outside the file");
    auto table = range(bytes_, h.section_header_offset, table_size, "section header table outside the file");
    sections_.reserve(static_cast<std::size_t>(h.section_count));
    for (std::size_t i = 0; i < h.section_count; ++i) sections_.push_back(l.section_header(table.data() + i * shentsize));
}

void ObjectFile::read_section_names(const TableFields& fields) {
    FileHeader& h = header_;
    h.section_names_index = fields.shstrndx == kShnXindex ? fields.first.link : fields.shstrndx;
    if (h.section_names_index == 0) return;
    if (h.section_names_index >= sections_.size()) fail("section name table index out of range");
    const SectionHeader& names = sections_[h.section_names_index];
    if (names.type == kShtNobits) fail("section name table has no data");
    section_names_ = StringTable(range(bytes_, names.offset, names.size, "section name table outside the file"));
}

// With PN_XNUM program headers or more, the count lives in section 0.
void ObjectFile::read_program_headers(const TableFields& fields) {
    FileHeader& h = header_;
    h.program_header_count = fields.phnum;
    if (fields.phnum == kPnXnum) {
        if (sections_.empty()) fail("extended program header count without section 0");
        h.program_header_count = fields.first.info;
    }
    if (h.program_header_count == 0) return;
    const Layout l = layout_of(h);
    const std::uint16_t phentsize = fields.phentsize;
    if (h.program_header_offset == 0) fail("program headers declared without a program header table");
    if (phentsize != l.program_header_size()) fail("unexpected program header size");
    auto table = range(bytes_, h.program_header_offset, std::uint64_t{h.program_header_count} * phentsize,
                       "program header table outside the file");
    program_headers_.reserve(h.program_header_count);
    for (std::size_t i = 0; i < h.program_header_count; ++i)
        program_headers_.push_back(l.program_header(table.data() + i * phentsize));
}

// The first symbol table, its strings and its extended section indices.
void ObjectFile::read_symbol_table() {
    const std::size_t count = sections_.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (sections_[i].type == kShtSymtab) {
            symtab_index_ = i;
            break;
        }
    }
    if (!symtab_index_) return;
    const Layout l = layout_of(header_);
    const SectionHeader& symtab = sections_[*symtab_index_];
    if (symtab.flags & kShfCompressed) fail("compressed symbol table");
    symbols_ = range(bytes_, symtab.offset, symtab.size, "symbol table outside the file");
    if (symbols_.size() % l.symbol_size() != 0) fail("symbol table size is not a whole number of entries");
    symbol_count_ = symbols_.size() / l.symbol_size();
    if (symtab.link >= count) fail("symbol string table index out of range");
    const SectionHeader& strings = sections_[symtab.link];
    if (strings.type == kShtNobits) fail("symbol string table has no data");
    symbol_names_ = StringTable(range(bytes_, strings.offset, strings.size, "symbol string table outside the file"));
    for (std::size_t i = 0; i < count; ++i) {
        const SectionHeader& s = sections_[i];
        if (s.type != kShtSymtabShndx || s.link != *symtab_index_) continue;
        extended_indices_ = range(bytes_, s.offset, s.size, "extended section index table outside the file");
        if (extended_indices_.size() != symbol_count_ * 4)
            fail("extended section index table does not match the symbol table");
        break;
    }
}

// Which relocation sections apply to which section. Without a symbol table, sh_link 0 stands for
// it, so relocations in such a file are still seen (and fail on their symbols) rather than
// silently dropped.
void ObjectFile::index_relocation_sections() {
    const std::size_t count = sections_.size();
    const std::size_t symtab_ref = symtab_index_.value_or(0);
    const auto applies = [&](const SectionHeader& s) {
        return is_relocation_type(s.type) && s.link == symtab_ref && s.info != 0;
    };
    std::vector<std::uint32_t> per_target(count + 1, 0);
    for (const SectionHeader& s : sections_) {
        if (!applies(s)) continue;
        if (s.info >= count) fail("relocation section applies to a section index out of range");
        if (is_relocation_type(sections_[s.info].type)) fail("relocation section applies to a relocation section");
        ++per_target[s.info + 1];
    }
    for (std::size_t i = 0; i < count; ++i) per_target[i + 1] += per_target[i];
    relocation_starts_ = per_target;
    relocation_lists_.resize(per_target[count]);
    for (std::size_t i = 0; i < count; ++i)
        if (applies(sections_[i])) relocation_lists_[per_target[sections_[i].info]++] = static_cast<std::uint32_t>(i);
    refuse_shared_relocation_data(sections_, relocation_lists_, bytes_.size());
}

const SectionHeader& ObjectFile::section(std::size_t index) const {
    if (index >= sections_.size()) fail("section index out of range");
    return sections_[index];
}

std::string_view ObjectFile::section_name(std::size_t index) const {
    const SectionHeader& s = section(index);
    if (header_.section_names_index == 0) fail("no section name table");
    return section_names_.at(s.name);
}

SectionContents ObjectFile::section_contents(std::size_t index) const { return *read_contents(index, std::nullopt); }

std::optional<SectionContents> ObjectFile::section_contents_if_size(std::size_t index, std::uint64_t size) const {
    return read_contents(index, size);
}

std::optional<SectionContents> ObjectFile::read_contents(std::size_t index, std::optional<std::uint64_t> size) const {
    const SectionHeader& s = section(index);
    if (s.type == kShtNobits) {
        if (size && *size != 0) return std::nullopt;
        return SectionContents();
    }
    auto raw = range(bytes_, s.offset, s.size, "section data outside the file");
    if (!(s.flags & kShfCompressed)) {
        if (size && *size != raw.size()) return std::nullopt;
        return SectionContents(raw);
    }

    const Layout l = layout_of(header_);
    if (raw.size() < l.compression_header_size()) fail("compressed section too short for its header");
    const std::uint32_t kind = l.u32(raw.data());
    const std::uint64_t declared = l.is64 ? l.u64(raw.data() + 8) : l.u32(raw.data() + 4);
    if (kind != kCompressZlib) fail("unsupported section compression");
    const auto stream = raw.subspan(l.compression_header_size());
    if (size && *size != declared) {
        inflate_checked(stream, declared);
        return std::nullopt;
    }
    return SectionContents(inflate_kept(stream, declared));
}

namespace {

// The symbol at an index already checked against the table.
Symbol decode_symbol(const Layout& l, std::span<const std::uint8_t> symbols,
                     std::span<const std::uint8_t> extended_indices, std::size_t index) {
    Symbol s = l.symbol(symbols.data() + index * l.symbol_size());
    if (s.shndx == kShnXindex) {
        if (!extended_indices.empty()) {
            std::uint32_t extended = l.u32(extended_indices.data() + index * 4);
            if (extended != 0) s.section = extended;
        }
    } else if (s.shndx != kShnUndef && s.shndx < kShnLoreserve) {
        s.section = s.shndx;
    }
    return s;
}

}  // namespace

Symbol ObjectFile::symbol(std::size_t index) const {
    if (index >= symbol_count_) fail("symbol index out of range");
    return decode_symbol(layout_of(header_), symbols_, extended_indices_, index);
}

std::string_view ObjectFile::symbol_name(const Symbol& symbol) const {
    if (!symtab_index_) fail("no symbol table");
    return symbol_names_.at(symbol.name);
}

std::span<const std::uint32_t> ObjectFile::relocation_sections_of(std::size_t section) const noexcept {
    if (section >= sections_.size()) return {};
    return std::span<const std::uint32_t>(relocation_lists_)
        .subspan(relocation_starts_[section], relocation_starts_[section + 1] - relocation_starts_[section]);
}

namespace {

// Compact relocation tables are sequences of LEB128 numbers. Both readers take at most the ten
// bytes a 64-bit value needs, and refuse a tenth byte that carries bits beyond the 64th.
constexpr const char* kCompactEndsEarly = "compact relocation section ends early";
constexpr const char* kCompactTooWide = "compact relocation number does not fit in 64 bits";

std::uint64_t read_uleb128(const std::uint8_t*& at, const std::uint8_t* end) {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
        if (at == end) fail(kCompactEndsEarly);
        const std::uint8_t byte = *at++;
        if (shift == 63 && byte > 1) fail(kCompactTooWide);
        value |= std::uint64_t{byte & 0x7Fu} << shift;
        if (!(byte & 0x80)) return value;
    }
}

// The signed number, as its 64-bit two's complement.
std::uint64_t read_sleb128(const std::uint8_t*& at, const std::uint8_t* end) {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
        if (at == end) fail(kCompactEndsEarly);
        const std::uint8_t byte = *at++;
        if (shift == 63) {
            // Bit 0 is the value's bit 63; the rest only repeat its sign, and nothing may follow.
            if (byte != 0 && byte != 0x7F) fail(kCompactTooWide);
            return value | std::uint64_t{byte & 1u} << 63;
        }
        value |= std::uint64_t{byte & 0x7Fu} << shift;
        if (!(byte & 0x80)) {
            if (byte & 0x40) value |= ~std::uint64_t{0} << (shift + 7);
            return value;
        }
    }
}

}  // namespace

// One compact entry: a lead byte whose low bits say which of symbol index, type and addend change
// (the addend bit only in tables with addends) and whose other bits begin the offset delta, the
// rest of that delta as a ULEB128 when the lead byte's top bit is set, then the changes that the
// flags announce as SLEB128 numbers. Running values wrap at the class's width, as the r_offset,
// r_info and r_addend fields they stand for would; for offsets and addends the casts to those
// fields' widths do that at the end.
Relocation detail::CompactCursor::next() {
    const unsigned flag_bits = with_addend ? 3 : 2;
    if (at == end) fail(kCompactEndsEarly);
    const std::uint8_t lead = *at++;
    std::uint64_t delta = (lead & 0x7Fu) >> flag_bits;
    if (lead & 0x80) {
        const unsigned low_bits = 7 - flag_bits;
        const std::uint64_t high = read_uleb128(at, end);
        if (high >> (64 - low_bits) != 0) fail("compact relocation offset delta does not fit in 64 bits");
        delta |= high << low_bits;
    }
    offset += delta;
    if (lead & 1) symbol += read_sleb128(at, end);
    if (lead & 2) type += read_sleb128(at, end);
    if (with_addend && (lead & 4)) addend += read_sleb128(at, end);
    if (!is64) {
        symbol = static_cast<std::uint32_t>(symbol);
        type = static_cast<std::uint32_t>(type);
    }
    // An ELF32 r_info holds a 24-bit symbol index and an 8-bit type; a larger value would be cut
    // to another symbol or type without a word, so it is refused like any other broken entry.
    if (symbol > (is64 ? 0xFFFFFFFFu : 0xFFFFFFu) || type > (is64 ? 0xFFFFFFFFu : 0xFFu))
        fail("compact relocation symbol index or type does not fit its ELF class");
    Relocation r;
    r.offset = is64 ? offset << shift : static_cast<std::uint32_t>(offset << shift);
    r.symbol = static_cast<std::uint32_t>(symbol);
    r.type = static_cast<std::uint32_t>(type);
    if (with_addend) {
        r.addend = is64 ? static_cast<std::int64_t>(addend)
                        : static_cast<std::int32_t>(static_cast<std::uint32_t>(addend));
    }
    return r;
}

Relocations ObjectFile::relocations(std::size_t relocation_section) const {
    const SectionHeader& s = section(relocation_section);
    if (!is_relocation_type(s.type)) fail("not a relocation section");
    if (s.flags & kShfCompressed) fail("compressed relocation section");
    const Layout l = layout_of(header_);
    Relocations table;
    table.is64_ = l.is64;
    table.big_ = l.big;
    table.data_ = range(bytes_, s.offset, s.size, "relocation section outside the file");
    if (s.type == kShtCrel) {
        // The header: the entry count times 8, 4 when entries carry addends, and the shift.
        const std::uint8_t* at = table.data_.data();
        const std::uint8_t* const end = at + table.data_.size();
        const std::uint64_t header = read_uleb128(at, end);
        // Every entry takes at least its lead byte, which bounds the count by the bytes.
        if (header >> 3 > static_cast<std::size_t>(end - at)) fail("compact relocation count exceeds its section");
        table.compact_ = true;
        table.count_ = static_cast<std::size_t>(header >> 3);
        table.with_addend_ = (header & 4) != 0;
        table.shift_ = static_cast<unsigned>(header & 3);
        table.data_ = std::span<const std::uint8_t>(at, end);
        detail::CompactCursor cursor = table.compact_cursor();
        for (std::size_t i = 0; i < table.count_; ++i) cursor.next();
        // A table is exactly its entries, as a REL or RELA table is a whole number of them.
        if (cursor.at != end) fail("compact relocation section has bytes after its last entry");
        return table;
    }
    table.with_addend_ = s.type == kShtRela;
    table.entry_size_ = l.relocation_size(table.with_addend_);
    table.count_ = table.data_.size() / table.entry_size_;
    if (table.count_ * table.entry_size_ != table.data_.size())
        fail("relocation section size is not a whole number of entries");
    return table;
}

std::span<const std::uint8_t> ObjectFile::segment_data(const ProgramHeader& header) const {
    return range(bytes_, header.offset, header.file_size, "segment data outside the file");
}

std::vector<LoadSegment> ObjectFile::load_segments() const {
    std::vector<LoadSegment> out;
    for (const ProgramHeader& h : program_headers_) {
        if (h.type != kPtLoad) continue;
        out.push_back({h, segment_data(h)});
    }
    return out;
}

}  // namespace vqu::elf
