// Writing and reading a large package (2048 tiles, one 30 KiB blob each, about 60 MiB in all, half
// of it compressible and half random), against baselines over the same stored blob bytes:
//   cli_pipeline         `zstd -d | sha256sum` over the compressed frames, `sha256sum` over the
//                        raw blobs: what checking a package with the command-line tools costs;
//   cli_pipeline_openssl the same with `openssl dgst -sha256`, which uses the processor's SHA
//                        instructions as the reader does (coreutils' sha256sum does not);
//   in_process_floor     one-shot zstd decompression and the reader's own SHA-256 of every blob in
//                        a tight loop into a reused buffer;
//   in_process_floor_reused_context
//                        the same through one decompression context made once, as the reader
//                        decodes: the least any reader that checks every digest can do.
// bench/compare_package.py runs this, then `vqu-cli package-inspect` and the shell pipelines on
// the files it leaves in VQU_BENCH_DIR, and reports the ratios and the command's peak memory.
#include <fcntl.h>

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
            stored.push_back(shorter ? frame : Bytes(blob.bytes.begin(), blob.bytes.end()));
            zstd.push_back(shorter);
            Bytes& out = shorter ? frames_file : raw_file;
            out.insert(out.end(), stored.back().begin(), stored.back().end());
        }
        vqu::write_file(frames, frames_file);
        vqu::write_file(raw, raw_file);
    }

    // Kept for compare_package.py when the caller chose the directory, removed otherwise.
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

// `digest` is the command that hashes its standard input or the file named after it.
void cli_pipeline(benchmark::State& state, const std::string& digest) {
    Fixture& f = fixture();
    const std::string command = "zstd -d -q -c '" + f.frames + "' | " + digest + " > /dev/null && " + digest + " '" +
                                f.raw + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError(("zstd or " + digest + " failed").c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.decoded_bytes));
}

void BM_CliPipeline(benchmark::State& state) { cli_pipeline(state, "sha256sum"); }

void BM_CliPipelineOpenssl(benchmark::State& state) { cli_pipeline(state, "openssl dgst -sha256"); }

// Decodes every stored blob through `decompress(out, capacity, frame, frame_size)` into one reused
// buffer and hashes it.
template <typename Decompress>
void in_process_floor(benchmark::State& state, Decompress decompress) {
    Fixture& f = fixture();
    Bytes buffer(kBlobBytes);
    for (auto _ : state) {
        for (std::size_t i = 0; i < f.stored.size(); ++i) {
            const Bytes& s = f.stored[i];
            vqu::Digest digest;
            if (f.zstd[i]) {
                const std::size_t n = decompress(buffer.data(), buffer.size(), s.data(), s.size());
                digest = vqu::sha256({buffer.data(), n});
            } else {
                digest = vqu::sha256(s);
            }
            benchmark::DoNotOptimize(digest);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.decoded_bytes));
}

void BM_InProcessFloor(benchmark::State& state) {
    in_process_floor(state, [](void* out, std::size_t capacity, const void* frame, std::size_t size) {
        return ZSTD_decompress(out, capacity, frame, size);
    });
}

void BM_InProcessFloorReusedContext(benchmark::State& state) {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    in_process_floor(state, [context](void* out, std::size_t capacity, const void* frame, std::size_t size) {
        return ZSTD_decompressDCtx(context, out, capacity, frame, size);
    });
    ZSTD_freeDCtx(context);
}

BENCHMARK(BM_PackageWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PackageRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CliPipeline)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CliPipelineOpenssl)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_InProcessFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_InProcessFloorReusedContext)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
