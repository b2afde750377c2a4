// The writer's step below Application::write, for its tests: a package written to a descriptor
// that stays the caller's.
#pragma once

#include "vqu/package/application.hpp"

namespace vqu::package {

// Application::write without the close: `output` stays open and the caller's. Nothing is written
// before the message is complete. Throws PackageError; a failed write is PackageError::Capnp.
void write_to(const Application& app, int output);

}  // namespace vqu::package
