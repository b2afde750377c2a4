// Loading 2048 tiles of the largest images that fit a batch (644 frames each, so 64 of them all
// but fill the transport buffer) onto the card stand-in, linked in with its checks switched off,
// against a baseline measured in the same run: one memcpy of the same framed bytes, batch by
// batch, into a pre-faulted buffer of the transport's size. Both count the framed tile bytes.
// The CPU column is the calling thread's own time (the card's thread and the waits for it are not
// in it); bench/compare_load.py reports the ratio and, from `bench_load --load-peak`, the memory a
// load adds to that of the package it is given.
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vqu/driver/device.hpp"
#include "vqu/driver/host_buffer.hpp"
#include "vqu/driver/loader.hpp"
#include "vqu/package/application.hpp"
#include "vqu/support/endian.hpp"
#include "vqu/support/file.hpp"
#include "vqu/support/memory_map.hpp"

namespace {

using vqu::Bytes;
using vqu::package::Application;
using vqu::package::Segment;

constexpr std::uint32_t kTiles = 2048;
constexpr std::uint32_t kSlots = 64;
constexpr std::uint32_t kFrames = 644;
constexpr std::uint32_t kImageBytes = kFrames * 992;
constexpr std::size_t kTransportBytes = 0x2842000;
constexpr std::size_t kFramedBytes = std::size_t{kTiles} * kFrames * 1024;

Bytes noise(std::size_t size, std::uint64_t seed) {
    Bytes bytes(size);
    std::uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (auto& b : bytes) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        b = static_cast<std::uint8_t>(state >> 56);
    }
    return bytes;
}

// One blob per batch slot (41 MB in all, more than any cache), tile t runs blob t mod 64; tile
// numbers are a permutation.
Application package() {
    Application app;
    for (std::uint32_t s = 0; s < kSlots; ++s) app.add_blob(noise(kImageBytes, s));
    for (std::uint32_t t = 0; t < kTiles; ++t) {
        const Segment segment{vqu::memory_map::kApplicationBase, kImageBytes, t % kSlots, 0, kImageBytes, 5};
        app.tiles.push_back({(t * 37 + 5) % kTiles, vqu::memory_map::kApplicationBase, 0, 0x52020, {segment}});
    }
    return app;
}

const Application& app() {
    static const Application a = package();
    return a;
}

// The card stand-in claims a path of its own that does not exist and takes marks unread.
std::string card_device() {
    static const std::string path = [] {
        std::string p = "/tmp/vqu-bench-card-" + std::to_string(getpid());
        setenv("VQU_CARD_DEVICE", p.c_str(), 1);
        setenv("VQU_CARD_FAULTS", "unchecked", 1);
        unsetenv("VQU_CARD_RECORD");
        unsetenv("VQU_CARD_IMAGES");
        return p;
    }();
    return path;
}

const Bytes& bootloader() {
    static const Bytes file = [] {
        const char* path = std::getenv("VQU_BENCH_BOOTLOADER");
        return vqu::read_file(path != nullptr ? path : VQU_BENCH_BOOTLOADER);
    }();
    return file;
}

void load_once() {
    vqu::driver::Device device = vqu::driver::Device::open(card_device());
    vqu::driver::Loader loader(device, bootloader());
    loader.load(app(), 0);
}

void BM_Load(benchmark::State& state) {
    app();
    for (auto _ : state) load_once();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFramedBytes));
}

// The same framed bytes, one batch at a time, copied with one memcpy per batch.
void BM_MemcpyFramed(benchmark::State& state) {
    Bytes batch(kTransportBytes, 0);
    std::size_t cursor = 0x1000;
    for (std::uint32_t s = 0; s < kSlots; ++s) {
        const Bytes framed = vqu::driver::frame_tile(s, app().blobs[s].bytes);
        vqu::store_le32(batch.data() + 8 * s, static_cast<std::uint32_t>(cursor));
        vqu::store_le32(batch.data() + 8 * s + 4, kFrames);
        std::memcpy(batch.data() + cursor, framed.data(), framed.size());
        cursor += framed.size();
    }
    vqu::driver::MappedBuffer transport(kTransportBytes);
    for (auto _ : state) {
        for (std::uint32_t b = 0; b < kTiles / kSlots; ++b) {
            std::memcpy(transport.data(), batch.data(), cursor);
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFramedBytes));
}

BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MemcpyFramed)->Unit(benchmark::kMillisecond)->Iterations(3);

long resident_kib() {
    long pages = 0;
    long resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One load in a fresh process: resident memory with the package built, then the peak.
int load_peak() {
    std::size_t package_bytes = 0;
    for (const auto& blob : app().blobs) package_bytes += blob.bytes.size();
    bootloader();
    const long before = resident_kib();
    load_once();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("{\"package_bytes\": %zu, \"transport_bytes\": %zu, \"resident_before_kib\": %ld, \"peak_kib\": %ld}\n",
                package_bytes, kTransportBytes, before, usage.ru_maxrss);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--load-peak") return load_peak();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
