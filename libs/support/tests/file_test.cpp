#include "vqu/support/file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "failing_close.hpp"
#include "vqu/support/error.hpp"
#include "vqu/testing/file_size_limit.hpp"
#include "vqu/testing/slurp.hpp"
#include "vqu/testing/temp_dir.hpp"

namespace vqu {
namespace {

using vqu::testing::FailingClose;
using vqu::testing::FileSizeLimit;
using vqu::testing::slurp;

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

// Makes writing fail while it lives: past 4096 bytes (a file-size limit), or only when the file at
// `path` is closed (as a network file system reports a write it could not complete).
class WriteFailure {
public:
    WriteFailure(bool at_close, const std::string& path) {
        if (at_close)
            failing_close_.emplace(path);
        else
            limit_.emplace(4096);
    }
    int error() const { return failing_close_ ? EIO : EFBIG; }

private:
    std::optional<FileSizeLimit> limit_;
    std::optional<FailingClose> failing_close_;
};

// A failed write leaves nothing that could pass for the whole content: a file it created is
// removed, and a file that was there before, or one reached through a link, is emptied and kept.
TEST_F(FileTest, AFailedWriteLeavesNoPartialFile) {
    const Bytes bytes(10000, 0xAB);
    const std::string path = dir_ + "/out";
    const std::string target = dir_ + "/target";
    const std::string link = dir_ + "/link";
    std::filesystem::create_symlink(target, link);
    for (const bool at_close : {false, true}) {
        SCOPED_TRACE(at_close ? "failing at close" : "failing as it writes");
        std::filesystem::remove(path);
        std::ofstream(target) << "earlier content";
        for (const bool existing : {false, true}) {
            if (existing) std::ofstream(path) << "earlier content";
            {
                const WriteFailure failure(at_close, path);
                try {
                    write_file(path, bytes);
                    ADD_FAILURE() << "written";
                } catch (const OsError& e) {
                    EXPECT_EQ(e.code(), failure.error());
                }
            }
            if (existing)
                EXPECT_EQ(slurp(path), "");
            else
                EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
        }
        {
            const WriteFailure failure(at_close, link);
            EXPECT_THROW(write_file(link, bytes), OsError);
        }
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(slurp(target), "");
    }

    const FileSizeLimit limit(4096);
    write_file(path, Bytes(4096, 1));
    EXPECT_EQ(slurp(path), std::string(4096, '\1'));
}

// Up to the limit an input is read whole; past it, it is refused, a regular file by its size and
// before anything is held for it, a stream once one byte more than the limit has come.
TEST_F(FileTest, ABoundedReadRefusesMoreThanTheLimit) {
    const InputLimit limit{100000, "a test input"};
    const auto written = [&](std::size_t size) {
        const std::string path = dir_ + "/in-" + std::to_string(size);
        write_file(path, Bytes(size, 0x5A));
        return path;
    };
    // A pipe that carries `size` bytes, named by its path under /proc.
    const auto piped = [](std::size_t size, int fds[2]) {
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        std::thread([fd = fds[1], size] {
            const Bytes bytes(size, 0x5A);
            std::size_t done = 0;
            while (done < size) {
                const ssize_t n = ::write(fd, bytes.data() + done, size - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        }).detach();
        return "/proc/self/fd/" + std::to_string(fds[0]);
    };
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, limit.bytes}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(read_file(written(size), limit), Bytes(size, 0x5A));
        int fds[2];
        EXPECT_EQ(read_file(piped(size, fds), limit), Bytes(size, 0x5A));
        ::close(fds[0]);
    }
    const std::string sparse = dir_ + "/sparse";
    std::ofstream(sparse).close();
    std::filesystem::resize_file(sparse, std::uintmax_t{1} << 40);
    int fds[2];
    const std::vector<std::string> too_large = {written(limit.bytes + 1), piped(limit.bytes + 1, fds), "/dev/zero",
                                                sparse};
    for (const std::string& path : too_large) {
        SCOPED_TRACE(path);
        try {
            read_file(path, limit);
            ADD_FAILURE() << "read";
        } catch (const OsError& e) {
            EXPECT_EQ(e.code(), EFBIG);
            EXPECT_EQ(e.message(), path + " is larger than 100000 bytes, the most a test input may hold");
            EXPECT_NE(dynamic_cast<const InputTooLarge*>(e.share().get()), nullptr);
        }
    }
    ::close(fds[0]);
}

TEST(FileWrite, AFullDeviceIsNotRemoved) {
    if (!std::filesystem::is_character_file("/dev/full")) GTEST_SKIP() << "/dev/full is absent";
    const std::uint8_t byte = 1;
    EXPECT_THROW(write_file("/dev/full", {&byte, 1}), OsError);
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

}  // namespace
}  // namespace vqu
