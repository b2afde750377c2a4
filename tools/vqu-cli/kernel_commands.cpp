#include "commands.hpp"

#include "vqu/support/error.hpp"

namespace vqu::cli {

void run_kernel_compile(KernelCompile) { throw Error("the subcommand 'kernel-compile' is not available yet"); }

void run_object_inspect(ObjectInspect) { throw Error("the subcommand 'object-inspect' is not available yet"); }

void run_object_link(ObjectLink) { throw Error("the subcommand 'object-link' is not available yet"); }

}  // namespace vqu::cli
