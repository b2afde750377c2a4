#include "vqu/log/log.hpp"

#include <gtest/gtest.h>

namespace vqu::log {
namespace {

TEST(Filter, InfoDefault) {
    EXPECT_TRUE(Filter::info().enabled("vqu_stack", Level::Info));
    EXPECT_FALSE(Filter::info().enabled("vqu_stack", Level::Debug));
}

}  // namespace
}  // namespace vqu::log
