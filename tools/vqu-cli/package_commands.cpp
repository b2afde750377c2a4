#include <fcntl.h>

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "commands.hpp"
#include "vqu/elf/link.hpp"
#include "vqu/elf/object.hpp"
#include "vqu/package/application.hpp"
#include "vqu/support/error.hpp"
#include "vqu/support/file.hpp"
#include "vqu/support/memory_map.hpp"
#include "vqu/support/text.hpp"

namespace vqu::cli {

namespace {

// What the card expects of a test worker's segment and its diagnostic area; written as they are.
constexpr std::uint32_t kSegmentFlags = 5;
constexpr std::uint32_t kDiagnosticAddress = 0x52020;

}  // namespace

void run_package_inspect(PackageInspect args) {
    const package::Application app = package::Application::read(open_file(args.package, O_RDONLY));
    std::size_t uncompressed = 0;
    for (const package::Blob& blob : app.blobs) uncompressed += blob.bytes.size();
    print_line(fmt::format("compiler={} tiles={} blobs={} uncompressedBytes={} inputs={} outputs={} weights={} entries={}",
                           printable(app.compiler_version), app.tiles.size(), app.blobs.size(), uncompressed, app.inputs.size(),
                           app.outputs.size(), app.weights.size(), app.entry_points.size()));
}

void run_package_runtime_fixture(PackageRuntimeFixture args) {
    const Bytes object = read_file(args.object, elf::kObjectFileLimit);
    const elf::LinkOptions options{memory_map::kApplicationBase, "vqu_stack_start", {}};
    elf::LinkedImage image = elf::link(std::vector<Bytes>{object}, options);

    package::Application app;
    const std::size_t blob = app.add_blob(std::move(image.bytes));
    // Every tile runs the same image from the one blob; the file stores it once.
    const auto size = static_cast<std::uint32_t>(app.blobs[blob].bytes.size());
    package::Segment segment;
    segment.address = image.base;
    segment.memory_size = size;
    segment.blob = blob;
    segment.blob_offset = 0;
    segment.file_size = size;
    segment.flags = kSegmentFlags;
    // A count whose tiles alone overflow the package message would take gigabytes to build before
    // write() refused it: only the first tile is built, so that a rule it breaks is still reported
    // first, and the size is refused once the file is created, as write() would do.
    const bool fits = package::tiles_fit_message(args.tiles, 1);
    const std::uint32_t built = fits ? args.tiles : 1;
    app.tiles.reserve(built);
    for (std::uint32_t tile = 0; tile < built; ++tile) {
        package::TileImage tile_image;
        tile_image.physical_tile = tile;
        tile_image.entry_point = image.entry;
        tile_image.command_address = 0;
        tile_image.diagnostic_address = kDiagnosticAddress;
        tile_image.segments.push_back(segment);
        app.tiles.push_back(std::move(tile_image));
    }
    app.entry_points.push_back({"worker-gang-test", 0});

    FileDescriptor output = open_file(args.output, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fits) {
        app.validate();
        throw package::message_too_large();
    }
    app.write(std::move(output));
    print_line(fmt::format("tiles={} linkedBytes={} blobs={} output={}", args.tiles, app.blobs[blob].bytes.size(),
                           app.blobs.size(), printable(args.output)));
}

}  // namespace vqu::cli
