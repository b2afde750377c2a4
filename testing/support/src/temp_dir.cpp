/*
 * Creates a uniquely named directory under /tmp with mkdtemp and removes its whole tree on
 * destruction.
 */
#include "vqu/testing/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace vqu::testing {

TempDir::TempDir() {
    char pattern[] = "/tmp/vqu-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = pattern;
}

TempDir::~TempDir() {
    // Errors are dropped so the destructor cannot throw; a tree that resists removal stays behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace vqu::testing
