// What the loader's tests reach beyond its public interface: the bootloader installation alone,
// without a package to load.
#pragma once

#include <cstddef>

#include "vqu/driver/loader.hpp"

namespace vqu::driver {

struct LoaderInternals {
    static void install_bootloader(Loader& loader, std::size_t tile_count) { loader.install_bootloader(tile_count); }
};

}  // namespace vqu::driver
