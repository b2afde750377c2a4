// The package reader on arbitrary bytes: it must refuse with a PackageError or return an
// application that holds up, never crash, leak or reserve memory the input does not justify.
// What it accepts must rebuild every tile image and survive a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>

#include "vqu/package/application.hpp"
#include "vqu/package/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vqu::package::Application;
    using vqu::package::PackageError;
    Application app;
    try {
        app = Application::parse({data, size});
    } catch (const PackageError&) {
        return 0;
    }
    for (const auto& tile : app.tiles) {
        try {
            app.tile_image(tile.physical_tile);
        } catch (const PackageError&) {
            // Only a tile without segments may be refused once the application is valid.
            if (!tile.segments.empty()) std::abort();
        }
    }
    if (!(Application::parse(app.serialize()) == app)) std::abort();
    return 0;
}
