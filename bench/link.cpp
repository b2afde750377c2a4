// Linking cost against its floor. A small ELF writer makes ten tile objects of 2,000 code sections
// and 25,000 relocations each (and the same at a tenth of the size), chained so that every section
// is reachable from the entry. The link is measured against merely parsing the same objects and
// copying their section bytes into an image, and the full size against the tenth: linking must
// grow linearly, so that ratio should stay near 10.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vqu/elf/link.hpp"
#include "vqu/elf/object.hpp"
#include "vqu/support/memory_map.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kSectionSize = 64;
constexpr std::uint32_t kObjects = 10;

void put16(Bytes& b, std::size_t at, std::uint16_t v) { std::memcpy(&b[at], &v, 2); }
void put32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); }
void append32(Bytes& b, std::uint32_t v) {
    b.resize(b.size() + 4);
    put32(b, b.size() - 4, v);
}

struct SectionRecord {
    std::uint32_t name, type, flags, offset, size, link, info, align, entsize;
};

// One ELF32 little-endian tile object: `sections` code sections, each with its RELA section,
// `relocations` entries in all. Section i refers to section i + 1 first (so all are reachable)
// and then to sections spread over the object. Section 1 defines `root`; when `next` is given it
// also refers to that global of the next object.
Bytes write_object(std::uint32_t sections, std::uint32_t relocations, const std::string& root,
                   const std::string& next) {
    const std::string shstrtab = std::string("\0.text\0.rela.text\0.symtab\0.strtab\0.shstrtab\0", 44);
    std::string strtab(1, '\0');
    const auto root_name = static_cast<std::uint32_t>(strtab.size());
    strtab += root + '\0';
    const auto next_name = static_cast<std::uint32_t>(strtab.size());
    if (!next.empty()) strtab += next + '\0';

    Bytes file(52, 0);
    std::vector<SectionRecord> headers{{}};
    for (std::uint32_t i = 0; i < sections; ++i) {
        headers.push_back({1, 1, 0x6, static_cast<std::uint32_t>(file.size()), kSectionSize, 0, 0, 4, 0});
        file.resize(file.size() + kSectionSize, 0xA5);
    }
    // Symbols: null, one section symbol per code section, root, then next (undefined).
    const std::uint32_t symtab_index = 2 * sections + 1;
    const std::uint32_t next_symbol = sections + 2;
    for (std::uint32_t i = 0; i < sections; ++i) {
        const std::uint32_t count = relocations / sections + (i < relocations % sections ? 1 : 0);
        const auto offset = static_cast<std::uint32_t>(file.size());
        std::uint32_t written = 0;
        for (std::uint32_t j = 0; j < count; ++j, ++written) {
            const std::uint32_t target = (i + 1 + j * 37) % sections;
            const std::uint32_t type = j % 2 == 0 ? 4 : 17;
            append32(file, 4 * (j % (kSectionSize / 4)));
            append32(file, (target + 1) << 8 | type);
            append32(file, 4 * (j % 4));
        }
        if (i == 0 && !next.empty()) {
            append32(file, 0);
            append32(file, next_symbol << 8 | 4);
            append32(file, 0);
            ++written;
        }
        headers.push_back({7, 4, 0, offset, written * 12, symtab_index, i + 1, 4, 12});
    }
    const auto symtab_offset = static_cast<std::uint32_t>(file.size());
    file.resize(file.size() + 16, 0);
    for (std::uint32_t i = 0; i < sections; ++i) {
        const std::size_t at = file.size();
        file.resize(at + 16, 0);
        file[at + 12] = 0x03;  // local section symbol
        put16(file, at + 14, static_cast<std::uint16_t>(i + 1));
    }
    {
        const std::size_t at = file.size();
        file.resize(at + 16, 0);
        put32(file, at, root_name);
        file[at + 12] = 0x12;  // global function
        put16(file, at + 14, 1);
    }
    if (!next.empty()) {
        const std::size_t at = file.size();
        file.resize(at + 16, 0);
        put32(file, at, next_name);
        file[at + 12] = 0x10;  // global, undefined
    }
    const auto symtab_size = static_cast<std::uint32_t>(file.size()) - symtab_offset;
    headers.push_back({18, 2, 0, symtab_offset, symtab_size, symtab_index + 1, sections + 1, 4, 16});
    headers.push_back({26, 3, 0, static_cast<std::uint32_t>(file.size()), static_cast<std::uint32_t>(strtab.size()),
                       0, 0, 1, 0});
    file.insert(file.end(), strtab.begin(), strtab.end());
    headers.push_back({34, 3, 0, static_cast<std::uint32_t>(file.size()),
                       static_cast<std::uint32_t>(shstrtab.size()), 0, 0, 1, 0});
    file.insert(file.end(), shstrtab.begin(), shstrtab.end());
    while (file.size() % 4) file.push_back(0);

    const auto shoff = static_cast<std::uint32_t>(file.size());
    for (const SectionRecord& h : headers) {
        for (std::uint32_t v : {h.name, h.type, h.flags, 0u, h.offset, h.size, h.link, h.info, h.align, h.entsize})
            append32(file, v);
    }
    const std::uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(file.data(), ident, 16);
    put16(file, 16, 1);
    put16(file, 18, 0xF8);
    put32(file, 20, 1);
    put32(file, 32, shoff);
    put16(file, 40, 52);
    put16(file, 46, 40);
    put16(file, 48, static_cast<std::uint16_t>(headers.size()));
    put16(file, 50, static_cast<std::uint16_t>(headers.size() - 1));
    return file;
}

struct Workload {
    std::vector<Bytes> objects;
    std::uint64_t relocations = 0;
    std::uint64_t section_bytes = 0;
};

const Workload& workload(std::uint32_t sections, std::uint32_t relocations) {
    static std::map<std::uint32_t, Workload> cache;
    Workload& w = cache[sections];
    if (w.objects.empty()) {
        for (std::uint32_t k = 0; k < kObjects; ++k) {
            const std::string root = k == 0 ? "vqu_start" : "root_" + std::to_string(k);
            const std::string next = k + 1 < kObjects ? "root_" + std::to_string(k + 1) : "";
            w.objects.push_back(write_object(sections, relocations, root, next));
        }
        w.relocations = std::uint64_t{kObjects} * relocations + (kObjects - 1);
        w.section_bytes = std::uint64_t{kObjects} * sections * kSectionSize;
    }
    return w;
}

void BM_Link(benchmark::State& state) {
    const Workload& w = workload(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    const vqu::elf::LinkOptions options{vqu::memory_map::kApplicationBase, "vqu_start", {}};
    for (auto _ : state) {
        vqu::elf::LinkedImage image = vqu::elf::link(w.objects, options);
        if (image.bytes.size() != w.section_bytes) state.SkipWithError("unexpected image size");
        benchmark::DoNotOptimize(image.bytes.data());
    }
    state.counters["relocations_per_second"] =
        benchmark::Counter(static_cast<double>(w.relocations), benchmark::Counter::kIsIterationInvariantRate);
}

// The floor: parse the same objects and copy every code section's bytes into one image.
void BM_ReadAndCopy(benchmark::State& state) {
    const Workload& w = workload(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    for (auto _ : state) {
        Bytes image(w.section_bytes);
        std::size_t at = 0;
        for (const Bytes& object : w.objects) {
            const vqu::elf::ObjectFile file = vqu::elf::ObjectFile::parse(object);
            for (std::size_t i = 0; i < file.section_count(); ++i) {
                if (file.section(i).type != vqu::elf::kShtProgbits) continue;
                const vqu::elf::SectionContents contents = file.section_contents(i);
                std::memcpy(image.data() + at, contents.bytes().data(), contents.size());
                at += contents.size();
            }
        }
        benchmark::DoNotOptimize(image.data());
    }
}

BENCHMARK(BM_Link)->Args({2000, 25000})->Args({200, 2500})->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ReadAndCopy)->Args({2000, 25000})->Args({200, 2500})->Unit(benchmark::kMillisecond)->Repetitions(5);

// Prints the ratios that matter after the usual table: they do not depend on the machine's speed.
// Each is taken between the fastest repetitions, which on a shared machine are the least disturbed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.run_name.function_name + "/" + run.run_name.args;
            const double time = run.GetAdjustedRealTime();
            if (times_.count(name) == 0 || time < times_[name]) times_[name] = time;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double full = times_["BM_Link/2000/25000"], tenth = times_["BM_Link/200/2500"];
        const double copy = times_["BM_ReadAndCopy/2000/25000"], copy_tenth = times_["BM_ReadAndCopy/200/2500"];
        if (full > 0 && tenth > 0) std::printf("link time, full size / tenth size: %.2f (linear: 10)\n", full / tenth);
        if (copy > 0 && copy_tenth > 0)
            std::printf("read-and-copy time, full size / tenth size: %.2f\n", copy / copy_tenth);
        if (full > 0) {
            // Times are in milliseconds, the unit the benchmarks are registered with.
            const double relocations = kObjects * 25000.0 + (kObjects - 1);
            std::printf("link throughput, full size: %.1f million relocations per second\n",
                        relocations / full / 1000.0);
        }
        if (full > 0 && copy > 0)
            std::printf("link time / read-and-copy time, full size: %.2f; tenth size: %.2f\n", full / copy,
                        copy_tenth > 0 ? tenth / copy_tenth : 0.0);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // Keep freed blocks in the heap. Otherwise every block above the mmap threshold (the image and
    // the section tables at full size, none at a tenth) is returned to the kernel and faulted in
    // again on each iteration, and the ratio of the two sizes would measure the allocator's
    // thresholds rather than the linker.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
