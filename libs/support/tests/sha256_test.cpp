/*
 * Checks sha256() and the stepwise Sha256 against known digests, whole and fed in pieces of sizes
 * from 1 to 65 bytes, which spans the 64-byte block. It also compares against the sha256sum tool
 * on a file of pseudo-random bytes.
 */
#include "vqu/support/sha256.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vqu/support/file.hpp"
#include "vqu/support/text.hpp"

namespace vqu {
namespace {

// Views the text's bytes without copying, so the span is valid only while the text lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The published test vectors, one-shot and fed in pieces of every size up to 65 bytes.
TEST(Sha256, KnownDigestsWholeAndInPieces) {
    const struct {
        std::string text;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(to_hex(sha256(bytes_of(c.text))), c.hex);
        // For the million-byte input the step is 16, so only the sizes 1, 17, 33, 49 and 65 run;
        // shorter inputs try every size.
        for (std::size_t piece = 1; piece <= 65; piece += (c.text.size() > 1000 ? 16 : 1)) {
            Sha256 state;
            for (std::size_t at = 0; at < c.text.size(); at += piece)
                state.update(bytes_of(std::string_view(c.text).substr(at, piece)));
            EXPECT_EQ(to_hex(state.finish()), c.hex) << "pieces of " << piece;
        }
    }
}

TEST(Sha256, AgreesWithSha256sum) {
    // std::system returns nonzero when the shell cannot find the command.
    if (std::system("command -v sha256sum > /dev/null 2>&1") != 0) GTEST_SKIP() << "sha256sum is not installed";
    Bytes data(100'003);
    std::uint32_t state = 7;
    for (auto& b : data) {
        // The generator is seeded with 7 and keeps the top byte of its state, so the same 100003
        // bytes come on every run.
        state = state * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    char path[] = "/tmp/vqu-sha256-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FileDescriptor file(fd);
    write_all(file.get(), data);
    FILE* pipe = popen(("sha256sum " + std::string(path)).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[65] = {};
    // sha256sum prints the 64 hex digits first, before the file name.
    ASSERT_EQ(std::fread(line, 1, 64, pipe), 64u);
    pclose(pipe);
    std::remove(path);
    EXPECT_EQ(to_hex(sha256(data)), std::string(line, 64));
}

}  // namespace
}  // namespace vqu
