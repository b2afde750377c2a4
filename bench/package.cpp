// Writing and reading a large package (2048 tiles, one 30 KiB blob each, about 60 MiB in all, half
// of it compressible and half random), against two baselines over the same stored blob bytes:
//   cli_pipeline     `zstd -d | sha256sum` over the compressed frames, `sha256sum` over the raw
//                    blobs: what checking a package with the command-line tools costs;
//   in_process_floor one-shot zstd decompression and the reader's own SHA-256 of every blob in a
//                    tight loop into a reused buffer: the least any reader that checks every
//                    digest can do.
// bench/compare_package.py runs this and reports the ratios and the reader's peak memory, which
// `bench_package --read-peak FILE` measures in a fresh process.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "vqu/package/application.hpp"
#include "vqu/support/file.hpp"
#include "vqu/support/memory_map.hpp"
#include "vqu/support/sha256.hpp"

namespace {

using vqu::Bytes;
using vqu::package::Application;

constexpr std::uint32_t kTiles = 2048;
constexpr std::size_t kBlobBytes = 30 * 1024;

std::string work_path(const std::string& name) {
    const char* dir = std::getenv("VQU_BENCH_DIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/vqu-bench-" + name;
}

// Code-like bytes: runs copied from a small vocabulary of instruction sequences, with a few fresh
// bytes between them, which level-3 zstd shrinks about threefold.
Bytes compressible(std::uint32_t seed) {
    static const Bytes vocabulary = [] {
        Bytes v(4096);
        std::uint64_t state = 0x243F6A8885A308D3ull;
        for (auto& b : v) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            b = static_cast<std::uint8_t>(state >> 56);
        }
        return v;
    }();
    std::uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
    const auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    };
    Bytes bytes;
    bytes.reserve(kBlobBytes);
    while (bytes.size() < kBlobBytes) {
        const std::size_t length = 8 + next() % 56;
        const std::size_t from = next() % (vocabulary.size() - length);
        bytes.insert(bytes.end(), vocabulary.begin() + from, vocabulary.begin() + from + length);
        for (int i = next() % 20; i > 0; --i) bytes.push_back(static_cast<std::uint8_t>(next()));
    }
    bytes.resize(kBlobBytes);
    return bytes;
}

Bytes random(std::uint32_t seed) {
    std::uint64_t state = 0xD1B54A32D192ED03ull ^ seed;
    Bytes bytes(kBlobBytes);
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const std::uint64_t v = state * 0x2545F4914F6CDD1Dull;
        std::memcpy(bytes.data() + i, &v, 8);
    }
    return bytes;
}

struct Fixture {
    Application app;
    std::string package = work_path("package.vqu");
    std::string frames = work_path("frames.zst");  // the stored zstd frames, one after another
    std::string raw = work_path("raw.bin");        // the blobs stored raw, one after another
    std::vector<Bytes> stored;                     // each blob as the package stores it
    std::vector<bool> zstd;
    std::size_t decoded_bytes = 0;

    Fixture() {
        for (std::uint32_t t = 0; t < kTiles; ++t) {
            const std::size_t blob = app.add_blob(t % 2 == 0 ? compressible(t) : random(t));
            app.tiles.push_back({t, vqu::memory_map::kApplicationBase, 0, 0x52020,
                                 {{vqu::memory_map::kApplicationBase, static_cast<std::uint32_t>(kBlobBytes), blob, 0,
                                   static_cast<std::uint32_t>(kBlobBytes), 5}}});
        }
        app.entry_points.push_back({"worker-gang-test", 0});
        app.write(vqu::open_file(package, O_WRONLY | O_CREAT | O_TRUNC, 0644));

        // The same choice as the writer: a level-3 frame when it is strictly shorter.
        Bytes frames_file, raw_file;
        for (const auto& blob : app.blobs) {
            decoded_bytes += blob.bytes.size();
            Bytes frame(ZSTD_compressBound(blob.bytes.size()));
            frame.resize(ZSTD_compress(frame.data(), frame.size(), blob.bytes.data(), blob.bytes.size(), 3));
            const bool shorter = frame.size() < blob.bytes.size();
            stored.push_back(shorter ? frame : blob.bytes);
            zstd.push_back(shorter);
            Bytes& out = shorter ? frames_file : raw_file;
            out.insert(out.end(), stored.back().begin(), stored.back().end());
        }
        vqu::write_file(frames, frames_file);
        vqu::write_file(raw, raw_file);
    }

    // Kept for `--read-peak` when the caller chose the directory, removed otherwise.
    ~Fixture() {
        if (std::getenv("VQU_BENCH_DIR") != nullptr) return;
        for (const std::string* path : {&package, &frames, &raw}) std::remove(path->c_str());
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_PackageWrite(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string path = work_path("written.vqu");
    for (auto _ : state) f.app.write(vqu::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.decoded_bytes));
    std::remove(path.c_str());
}

void BM_PackageRead(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        Application app = Application::read(vqu::open_file(f.package, O_RDONLY));
        benchmark::DoNotOptimize(app.blobs.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.decoded_bytes));
}

void BM_CliPipeline(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string command = "zstd -d -q -c '" + f.frames + "' | sha256sum > /dev/null && sha256sum '" + f.raw +
                                "' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("zstd or sha256sum failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.decoded_bytes));
}

void BM_InProcessFloor(benchmark::State& state) {
    Fixture& f = fixture();
    Bytes buffer(kBlobBytes);
    for (auto _ : state) {
        for (std::size_t i = 0; i < f.stored.size(); ++i) {
            const Bytes& s = f.stored[i];
            vqu::Digest digest;
            if (f.zstd[i]) {
                const std::size_t n = ZSTD_decompress(buffer.data(), buffer.size(), s.data(), s.size());
                digest = vqu::sha256({buffer.data(), n});
            } else {
                digest = vqu::sha256(s);
            }
            benchmark::DoNotOptimize(digest);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.decoded_bytes));
}

BENCHMARK(BM_PackageWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PackageRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CliPipeline)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_InProcessFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

long resident_kib() {
    long pages = 0, resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    if (statm != nullptr) std::fclose(statm);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Reads one package in this fresh process and prints, as JSON, how far the resident set grew.
int read_peak(const char* path) {
    struct stat info {};
    if (::stat(path, &info) != 0) return 1;
    const long before = resident_kib();
    const Application app = Application::read(vqu::open_file(path, O_RDONLY));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::size_t decoded = 0;
    for (const auto& blob : app.blobs) decoded += blob.bytes.size();
    std::printf("{\"file_bytes\": %lld, \"decoded_bytes\": %zu, \"resident_before_kib\": %ld, \"peak_kib\": %ld}\n",
                static_cast<long long>(info.st_size), decoded, before, usage.ru_maxrss);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--read-peak") return read_peak(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
