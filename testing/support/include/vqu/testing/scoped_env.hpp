// One environment variable as a test wants it.
#pragma once

#include <optional>
#include <string>

namespace vqu::testing {

// Sets the variable (or removes it, given no value) for its lifetime, and afterwards puts back
// whatever was there before. Child processes started meanwhile inherit the setting.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);
    ScopedEnv(std::string name, const std::string& value) : ScopedEnv(std::move(name), value.c_str()) {}
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace vqu::testing
