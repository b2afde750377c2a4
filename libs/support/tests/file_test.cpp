#include "vqu/support/file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "vqu/support/error.hpp"
#include "vqu/testing/temp_dir.hpp"

namespace vqu {
namespace {

class FileTest : public ::testing::Test {
protected:
    const vqu::testing::TempDir temp_;
    const std::string dir_ = temp_.path();
};

TEST_F(FileTest, RoundTripsBytesOfAnySize) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{300000}}) {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
        const std::string path = dir_ + "/f";
        write_file(path, bytes);
        EXPECT_EQ(read_file(path), bytes) << size;
    }
}

TEST_F(FileTest, ReportsOsErrors) {
    try {
        read_file(dir_ + "/missing");
        FAIL();
    } catch (const OsError& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
    EXPECT_THROW(write_file(dir_ + "/no/such/dir", {}), OsError);
    EXPECT_THROW(read_file(dir_), OsError);  // a directory cannot be read
}

TEST_F(FileTest, ReadsFromNonRegularFiles) {
    EXPECT_TRUE(read_file("/dev/null").empty());
}

TEST(FileWrite, FullDeviceIsAnError) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "/dev/full is absent";
    const std::uint8_t byte = 1;
    EXPECT_THROW(write_file("/dev/full", {&byte, 1}), OsError);
}

}  // namespace
}  // namespace vqu
