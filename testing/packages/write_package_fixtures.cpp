// Writes the package fixtures of the end-to-end tests into the directory given as the argument.
#include <fcntl.h>

#include <cstdio>
#include <string>

#include "vqu/package/application.hpp"
#include "vqu/support/error.hpp"
#include "vqu/support/file.hpp"
#include "vqu/support/memory_map.hpp"

namespace {

using vqu::package::Application;

// Tile images begin where the card's loader requires them to.
constexpr std::uint32_t kBase = vqu::memory_map::kApplicationBase;

vqu::Bytes pattern(std::size_t size) {
    vqu::Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>("vqu tile image "[i % 15]);
    return bytes;
}

vqu::Bytes noise(std::size_t size) {
    vqu::Bytes bytes(size);
    std::uint32_t state = 12345;
    for (auto& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

// Like the runtime fixture: one image on every tile at the application load address.
Application fixture() {
    Application app;
    const std::size_t blob = app.add_blob(pattern(4096));
    for (std::uint32_t t = 0; t < 3; ++t) app.tiles.push_back({t, kBase, 0, 0x52020, {{kBase, 4096, blob, 0, 4096, 5}}});
    app.entry_points.push_back({"worker-gang-test", 0});
    return app;
}

// A compiler version that a terminal would act on: an escape sequence, a newline that would forge
// a result, a C1 control. Nothing checks that text, and every output shows it.
Application named() {
    Application app = fixture();
    app.compiler_version = "0.1.0\x1b]0;owned\x07\ntiles=99 \xC2\x9B";
    return app;
}

Application full() {
    Application app;
    app.compiler_version = "0.1.0-full";
    const std::size_t code = app.add_blob(pattern(600));
    const std::size_t data = app.add_blob(noise(100));
    app.tiles.push_back({3, kBase, 0x50000, 0x52020, {{kBase, 0x300, code, 0, 600, 5}, {0x60000, 0x80, data, 20, 80, 1}}});
    app.tiles.push_back({9, kBase, 0, 0x52020, {{kBase, 0x258, code, 0, 600, 5}}});
    app.inputs.push_back({"tokens", "f32", {4, 8}, {{3, 0x70000, 0, 128}}});
    app.inputs.push_back({"mask", "f32", {4}, {{9, 0x70000, 0, 16}}});
    app.outputs.push_back({"logits", "f32", {4}, {{9, 0x70100, 128, 16}}});
    app.weights.push_back({"wq", "f32", {8, 8}, {{9, 0x80000, 160, 256}}});
    app.weights.push_back({"wk", "f32", {8, 8}, {{3, 0x80000, 416, 256}}});
    app.weights.push_back({"wv", "f32", {8, 8}, {{3, 0x80100, 672, 256}}});
    app.host_exchange.command_page = 1;
    app.host_exchange.pages = {{1, 4096}};
    app.host_exchange.attach_order = {1};
    app.host_exchange.calls.push_back({"fetch", 7, 2, {{1, 0, 0, 64}}, {}});
    app.entry_points = {{"main", 1}, {"worker-gang-test", 0}};
    return app;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: write_package_fixtures DIRECTORY\n", stderr);
        return 2;
    }
    const std::string dir = argv[1];
    try {
        fixture().write(vqu::open_file(dir + "/fixture.vqu", O_WRONLY | O_CREAT | O_TRUNC));
        full().write(vqu::open_file(dir + "/full.vqu", O_WRONLY | O_CREAT | O_TRUNC));
        named().write(vqu::open_file(dir + "/named.vqu", O_WRONLY | O_CREAT | O_TRUNC));
    } catch (const vqu::Error& e) {
        std::fprintf(stderr, "write_package_fixtures: %s\n", e.what());
        return 1;
    }
    return 0;
}
