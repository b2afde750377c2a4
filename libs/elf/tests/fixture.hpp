// The tile objects that yaml2obj builds from testing/fixtures: link/*.yaml for the linker,
// inspect/*.yaml for inspection and the toolchain.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vqu/support/file.hpp"

namespace vqu::elf::testing {

inline std::string fixture_path(const std::string& name) { return std::string(VQU_FIXTURE_DIR) + "/link/" + name + ".o"; }

inline std::vector<std::uint8_t> fixture(const std::string& name) { return read_file(fixture_path(name)); }

inline std::string inspect_fixture_path(const std::string& name) {
    return std::string(VQU_FIXTURE_DIR) + "/inspect/" + name + ".o";
}

}  // namespace vqu::elf::testing
