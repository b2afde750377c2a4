// The package reader on arbitrary bytes: it must refuse with a PackageError or return an
// application that holds up, never crash, leak or reserve memory the input does not justify.
// What it accepts must rebuild every tile image and survive a write and a second read unchanged.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "vqu/package/application.hpp"
#include "vqu/package/error.hpp"
#include "vqu/support/file.hpp"

namespace {

using vqu::FileDescriptor;
using vqu::package::Application;
using vqu::package::PackageError;

// One in-memory file reused for every input; each read gets its own descriptor of it.
int scratch_file(int which) {
    static const int files[2] = {memfd_create("input", MFD_CLOEXEC), memfd_create("output", MFD_CLOEXEC)};
    if (files[which] < 0) std::abort();
    return files[which];
}

FileDescriptor rewound(int fd) {
    if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
    return FileDescriptor(dup(fd));
}

FileDescriptor emptied(int fd) {
    if (ftruncate(fd, 0) != 0) std::abort();
    return rewound(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int input = scratch_file(0);
    vqu::write_all(emptied(input).get(), {data, size});
    Application app;
    try {
        app = Application::read(rewound(input));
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
    const int output = scratch_file(1);
    app.write(emptied(output));
    if (!(Application::read(rewound(output)) == app)) std::abort();
    return 0;
}
