/*
 * Sets one environment variable, or unsets it for a null value, for the object's life, then
 * restores the earlier value or its absence.
 */
#include "vqu/testing/scoped_env.hpp"

#include <stdlib.h>

namespace vqu::testing {

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) saved_ = old;
    if (value != nullptr)
        setenv(name_.c_str(), value, 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (saved_)
        setenv(name_.c_str(), saved_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

}  // namespace vqu::testing
