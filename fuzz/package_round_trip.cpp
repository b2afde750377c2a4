// What the package reader accepts holds up: every tile image rebuilds, and the application
// survives a write and a second read unchanged. Slower than the reader alone, so the reader's
// own hostile inputs are package_read's.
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
