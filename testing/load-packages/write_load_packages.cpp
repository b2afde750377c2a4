// Writes the packages that the end-to-end tests of `load` hand to the card stand-in, into the
// directory given as the argument:
//   varied-N.vqu (N 64, 128, 2048)  tiles that differ from each other, two segments each out of
//                                   address order, tile numbers not in list order
//   varied-N.tiles                  the card's record line for each tile of it, as the card writes
//                                   it when it has reassembled exactly the tile's image
//   misplaced.vqu                   128 tiles, the 74th (list order) not at the secondary-loader address
//   oversized.vqu                   64 tiles reaching to the end of tile memory: 645 frames each
#include <fcntl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "vqu/package/application.hpp"
#include "vqu/support/error.hpp"
#include "vqu/support/file.hpp"
#include "vqu/support/memory_map.hpp"
#include "vqu/support/sha256.hpp"
#include "vqu/support/text.hpp"

namespace {

using vqu::Bytes;
using vqu::package::Application;
using vqu::package::Segment;
using vqu::package::TileImage;
using vqu::memory_map::kApplicationBase;

Bytes pattern(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 131 + i * 7 + (i >> 9));
    return bytes;
}

Application varied(std::uint32_t count) {
    Application app;
    for (std::uint32_t t = 0; t < count; ++t) {
        const std::uint32_t head = 64 + 29 * (t % 97);
        const std::uint32_t tail = 500 + 13 * (t % 1500);
        const std::size_t a = app.add_blob(pattern(head, t));
        const std::size_t b = app.add_blob(pattern(tail, t + count));
        const std::uint32_t second = kApplicationBase + head + 8 * (t % 3000);
        app.tiles.push_back({(t * 37 + 11) % count, kApplicationBase, 0, 0x52020,
                             {Segment{second, tail + 40, b, 0, tail, 5}, Segment{kApplicationBase, head, a, 0, head, 5}}});
    }
    app.entry_points.push_back({"worker-gang-test", 0});
    return app;
}

// The record lines of the tiles: the image extended to the smallest one sent, then to whole frames.
std::string tile_lines(const Application& app) {
    std::string out;
    for (std::size_t i = 0; i < app.tiles.size(); ++i) {
        Bytes image = app.tile_image(app.tiles[i].physical_tile);
        image.resize(std::max<std::size_t>(image.size(), 0x4134), 0);
        const std::size_t frames = (image.size() + 991) / 992;
        image.resize(frames * 992, 0);
        out += fmt::format("tile batch={} slot={} physical={} frames={} sha256={}\n", i / 64, i % 64,
                           app.tiles[i].physical_tile, frames, vqu::to_hex(vqu::sha256(image)));
    }
    return out;
}

void write(const Application& app, const std::string& path) { app.write(vqu::open_file(path, O_WRONLY | O_CREAT | O_TRUNC)); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_load_packages DIRECTORY\n");
        return 2;
    }
    const std::string dir = argv[1];
    try {
        for (std::uint32_t count : {64u, 128u, 2048u}) {
            const Application app = varied(count);
            write(app, fmt::format("{}/varied-{}.vqu", dir, count));
            const std::string lines = tile_lines(app);
            vqu::write_file(fmt::format("{}/varied-{}.tiles", dir, count),
                            {reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size()});
        }
        Application misplaced = varied(128);
        misplaced.tiles[73].segments[1].address = 0x4C100;
        write(misplaced, dir + "/misplaced.vqu");

        Application oversized;
        const std::size_t blob = oversized.add_blob(pattern(64, 1));
        const std::uint32_t size = vqu::memory_map::kTileMemoryEnd - kApplicationBase;
        for (std::uint32_t t = 0; t < 64; ++t)
            oversized.tiles.push_back({t, kApplicationBase, 0, 0x52020, {Segment{kApplicationBase, size, blob, 0, 64, 5}}});
        write(oversized, dir + "/oversized.vqu");
    } catch (const vqu::Error& e) {
        std::fprintf(stderr, "write_load_packages: %s\n", e.what());
        return 1;
    }
    return 0;
}
