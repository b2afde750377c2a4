#include <fcntl.h>

#include <fmt/format.h>

#include "commands.hpp"
#include "vqu/package/application.hpp"
#include "vqu/support/error.hpp"
#include "vqu/support/file.hpp"

namespace vqu::cli {

void run_package_inspect(PackageInspect args) {
    const package::Application app = package::Application::read(open_file(args.package, O_RDONLY));
    std::size_t uncompressed = 0;
    for (const package::Blob& blob : app.blobs) uncompressed += blob.bytes.size();
    print_line(fmt::format("compiler={} tiles={} blobs={} uncompressedBytes={} inputs={} outputs={} weights={} entries={}",
                           app.compiler_version, app.tiles.size(), app.blobs.size(), uncompressed, app.inputs.size(),
                           app.outputs.size(), app.weights.size(), app.entry_points.size()));
}

void run_package_runtime_fixture(PackageRuntimeFixture) { throw Error("the subcommand 'package-runtime-fixture' is not available yet"); }

}  // namespace vqu::cli
