// A scratch directory for one test.
#pragma once

#include <string>

namespace vqu::testing {

// A fresh directory under /tmp, removed with everything in it when the object is destroyed.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace vqu::testing
