#include "commands.hpp"

#include "vqu/support/error.hpp"

namespace vqu::cli {

void run_device_probe(DeviceProbe) { throw Error("the subcommand 'device-probe' is not available yet"); }

void run_load(Load) { throw Error("the subcommand 'load' is not available yet"); }

}  // namespace vqu::cli
