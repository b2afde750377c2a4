#include "vqu/testing/sdk_standin.hpp"

#include <filesystem>

namespace vqu::testing {

namespace fs = std::filesystem;

std::string sdk_standin_dir() { return VQU_SDK_STANDIN; }

std::string broken_sdk(const TempDir& dir, const std::string& tool, bool remove) {
    const std::string sdk = dir / "sdk";
    fs::copy(sdk_standin_dir(), sdk, fs::copy_options::recursive);
    if (remove)
        fs::remove(sdk + "/bin/" + tool);
    else
        fs::permissions(sdk + "/bin/" + tool, fs::perms::owner_read | fs::perms::owner_write);
    return sdk;
}

}  // namespace vqu::testing
