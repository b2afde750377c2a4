// The applications that loads are tested with, shared by the packages written for the end-to-end
// tests and by the loader's own tests, so that both hand the card the same tiles.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vqu/package/application.hpp"
#include "vqu/support/file.hpp"
#include "vqu/support/memory_map.hpp"

namespace vqu::testing {

// `size` bytes that differ from position to position and from seed to seed.
inline Bytes pattern(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 131 + i * 7 + (i >> 9));
    return bytes;
}

// `count` tiles that differ from each other: two segments each, out of address order, with a gap
// and a zero-filled tail, some images shorter and some longer than the smallest sent, later
// batches of 2048 tiles shorter than earlier ones; tile numbers are a permutation of
// 0 .. count - 1, not in list order. Segment 1 of every tile is the one at the secondary-loader
// address.
inline package::Application varied_application(std::uint32_t count) {
    using memory_map::kApplicationBase;
    package::Application app;
    for (std::uint32_t t = 0; t < count; ++t) {
        const std::uint32_t head = 64 + 29 * (t % 97);
        const std::uint32_t tail = 500 + 13 * (t % 1500);
        const std::size_t a = app.add_blob(pattern(head, t));
        const std::size_t b = app.add_blob(pattern(tail, t + count));
        const std::uint32_t second = kApplicationBase + head + 8 * (t % 3000);
        app.tiles.push_back({(t * 37 + 11) % count, kApplicationBase, 0, 0x52020,
                             {package::Segment{second, tail + 40, b, 0, tail, 5},
                              package::Segment{kApplicationBase, head, a, 0, head, 5}}});
    }
    app.entry_points.push_back({"worker-gang-test", 0});
    return app;
}

}  // namespace vqu::testing
