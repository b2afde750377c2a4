#include "commands.hpp"

#include "vqu/support/error.hpp"

namespace vqu::cli {

void run_package_inspect(PackageInspect) { throw Error("the subcommand 'package-inspect' is not available yet"); }

void run_package_runtime_fixture(PackageRuntimeFixture) { throw Error("the subcommand 'package-runtime-fixture' is not available yet"); }

}  // namespace vqu::cli
