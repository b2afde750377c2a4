// Device access on the card stand-in: opening and releasing, registers, marks, waits, requests.
#include <gmock/gmock.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <vector>

#include "card_fixture.hpp"
#include "vqu/driver/device.hpp"
#include "vqu/support/file.hpp"

namespace vqu::driver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using DeviceOnCard = CardTest;

// The braces end the device's life, so the record also holds the unmap, close and exit lines that
// release writes.
TEST_F(DeviceOnCard, OpenMapsAttachesAndReleaseUnmapsThenCloses) {
    {
        Device device = Device::open(device_path());
        EXPECT_EQ(device.read_config(kCcsrRegister), 0x402u);
    }
    // Read-write and close-on-exec; the whole window, shared, readable and writable.
    EXPECT_THAT(record(), ElementsAre("open path=" + device_path() + " flags=0x80002",
                                      "map length=0x80000 offset=0x0 prot=0x3 flags=0x1",
                                      "request attach-vqu number=0xc008ed0a arg=0x0 result=0",
                                      "request set-vqu-id number=0xc008ed0e arg=0x0 result=0", "unmap-window",
                                      "close", HasSubstr("exit ccsr=0x402 ")));
}

// Each case refuses one request with an errno; requests counts the request lines up to and
// including the refused one.
TEST_F(DeviceOnCard, RefusedRequestsReleaseTheDevice) {
    const struct {
        const char* faults;
        const char* text;
        std::size_t requests;
    } cases[] = {
        {"refuse=0xc008ed0a:5", "attach VQU: Input/output error (os error 5)", 1},
        {"refuse=0xc008ed0e:16", "set VQU ID: Device or resource busy (os error 16)", 2},
    };
    for (const auto& c : cases) {
        // The record is removed so each case reads only its own lines.
        std::filesystem::remove(dir() + "/record");
        faults(c.faults);
        try {
            Device::open(device_path());
            ADD_FAILURE() << c.faults;
        } catch (const DriverError& e) {
            EXPECT_EQ(e.kind(), DriverError::Kind::Io);
            // The text is "operation: message (os error N)", as DriverError builds it from the
            // OsError.
            EXPECT_STREQ(e.what(), c.text);
        }
        const std::vector<std::string> lines = record();
        // Open and map, the request lines, then unmap-window, close and exit: for the first case 2
        // + 1 + 3 = 6 lines, the refused request at index 2.
        ASSERT_EQ(lines.size(), 2 + c.requests + 3) << c.faults;
        EXPECT_THAT(lines[1 + c.requests], HasSubstr("result=-1"));
        EXPECT_EQ(lines[2 + c.requests], "unmap-window");
        EXPECT_EQ(lines[3 + c.requests], "close");
    }
}

TEST_F(DeviceOnCard, NulInPathOpensNothing) {
    try {
        // The explicit length keeps the trailing NUL in the string; open refuses it before any
        // call reaches the card, so the record stays empty.
        Device::open(std::string("/dev/vqu\0", 9));
        FAIL();
    } catch (const DriverError& e) {
        EXPECT_STREQ(e.what(), "invalid device data: NUL in path");
    }
    EXPECT_TRUE(record().empty());
}

TEST_F(DeviceOnCard, RegistersAreReadAndWrittenAsWholeWords) {
    Device device = Device::open(device_path());
    // 0x7FFFC is the last word of the 0x80000-byte window mapped at open.
    device.write_config(0x7FFFC, 0xDEADBEEF);
    EXPECT_EQ(device.read_config(0x7FFFC), 0xDEADBEEFu);
    // 0x80000 is one past the window, and 0x2 is not a word boundary.
    EXPECT_THROW(device.write_config(0x80000, 1), DriverError);
    EXPECT_THROW(device.read_config(0x2), DriverError);
}

// With the card told never to take marks, the written mark stays readable.
TEST_F(DeviceOnCard, MarksAboveSixteenBitsAreRefusedUnwritten) {
    faults("mark-stuck-after=0");
    Device device = Device::open(device_path());
    device.set_mark(0xFFFF);
    EXPECT_EQ(device.read_config(kHspMarkRegister), 0xFFFFu);
    try {
        device.set_mark(0x10000);
        FAIL();
    } catch (const DriverError& e) {
        EXPECT_STREQ(e.what(), "invalid device data: HSP mark out of range");
    }
    // The refused 0x10000 left 0xFFFF in place, so the range check comes before the write.
    EXPECT_EQ(device.read_config(kHspMarkRegister), 0xFFFFu);
}

// The preset puts 0x10000 in register 0x3030, whose low sixteen bits are zero.
TEST_F(DeviceOnCard, WaitMarkComparesTheLowSixteenBits) {
    faults("preset=0x3030:0x10000");
    Device device = Device::open(device_path());
    const auto start = std::chrono::steady_clock::now();
    // Waiting for 0 returns at once, well under the 10 s allowed.
    device.wait_mark(0x3030, 0, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    try {
        device.wait_mark(0x3030, 0x10000, 20ms);
        FAIL();
    } catch (const DriverError& e) {
        EXPECT_EQ(e.kind(), DriverError::Kind::Timeout);
        // Waiting for 0x10000 can never succeed: the observed value is the low sixteen bits, 0.
        EXPECT_STREQ(e.what(), "device timeout: HSP register 0x3030: expected 65536, observed 0");
    }
}

TEST_F(DeviceOnCard, MarkTheCardNeverTakesTimesOut) {
    faults("mark-stuck-after=0");
    Device device = Device::open(device_path());
    device.set_mark(1);
    const auto start = std::chrono::steady_clock::now();
    try {
        device.wait_mark(kHspMarkRegister, 0, 50ms);
        FAIL();
    } catch (const DriverError& e) {
        EXPECT_STREQ(e.what(), "device timeout: HSP register 0x302c: expected 0, observed 1");
    }
    // The wait gives up only after its whole time-out has passed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

// A card that takes a handover clears the mark register, which is what wait_mark waits for.
TEST_F(DeviceOnCard, MarkTheCardTakesIsSeenCleared) {
    Device device = Device::open(device_path());
    device.set_mark(5);
    device.wait_mark(kHspMarkRegister, 0, 10s);
    EXPECT_EQ(device.read_config(kHspMarkRegister), 0u);
}

// A wait reads the mark, sleeps 100 microseconds, reads again: on a card that takes the handover
// 200 ms late, the traced reads are never closer than the sleep, and mostly not much further apart
// (a loaded machine stretches some sleeps, and the trace costs a little per read; the median stays
// well under a millisecond).
TEST_F(DeviceOnCard, WaitPollsEveryHundredMicroseconds) {
    faults("trace,unchecked,late=0:200");
    {
        Device device = Device::open(device_path());
        device.set_mark(1);
        device.wait_mark(kHspMarkRegister, 0, 10s);
    }
    const std::vector<card::RecordLine> lines = timed_record();
    std::vector<std::int64_t> reads;
    bool raised = false;
    for (const card::RecordLine& line : lines) {
        // Reads are counted only once the mark is written, so they are the wait's polls.
        if (line.text == "access write offset=0x302c value=0x1") raised = true;
        if (raised && line.text.starts_with("access read offset=0x302c ")) reads.push_back(line.us);
    }
    ASSERT_GE(reads.size(), 20u);
    std::vector<std::int64_t> gaps;
    for (std::size_t i = 1; i < reads.size(); ++i) gaps.push_back(reads[i] - reads[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    // A gap under 100 microseconds would mean a read without the sleep between.
    EXPECT_GE(gaps.front(), 100) << "a poll without its sleep";
    EXPECT_LE(gaps[gaps.size() / 2], 700) << "median poll interval";
    // The polls must span nearly all of the 200 ms the card held the handover back.
    EXPECT_GE(reads.back() - reads.front(), 190'000) << "the card took the mark 200 ms late";
}

TEST_F(DeviceOnCard, AutoloaderWait) {
    {
        Device device = Device::open(device_path());
        // 0xFFFFFEFF clears only bit 8, and the wait still returns within 10 ms.
        device.write_config(kAutoloaderRegister, 0xFFFFFEFF);
        device.wait_autoloader(10ms);  // busy bit clear, whatever the rest holds
        device.write_config(kAutoloaderRegister, 0x100100);
        device.wait_autoloader(10s);
    }
    // A stuck autoloader never clears busy, and the wait gives up with fixed text.
    faults("stuck-autoloader");
    Device device = Device::open(device_path());
    device.write_config(kAutoloaderRegister, 0x100100);
    try {
        device.wait_autoloader(30ms);
        FAIL();
    } catch (const DriverError& e) {
        EXPECT_STREQ(e.what(), "device timeout: hardware autoloader");
    }
}

TEST_F(DeviceOnCard, AttachBufferChecksTheSizeBeforeAnyRequest) {
    Device device = Device::open(device_path());
    try {
        // 2^32 is one past what a 32-bit size holds.
        device.attach_buffer(0, 0x1000, std::size_t{1} << 32);
        FAIL();
    } catch (const DriverError& e) {
        EXPECT_STREQ(e.what(), "invalid device data: host buffer too large");
    }
    try {
        device.attach_buffer(0, 0x1000, 0);
        FAIL();
    } catch (const DriverError& e) {
        EXPECT_STREQ(e.what(), "invalid device data: empty host buffer");
    }
    // A detach is sent even for an index never attached.
    device.detach_buffer(7);  // never attached: returns all the same
    // Neither refused size produced an attach request, so both checks come before the request.
    EXPECT_TRUE(record_of("request attach-host-buffer").empty());
    EXPECT_EQ(record_of("request detach-host-buffer").size(), 1u);
}

TEST_F(DeviceOnCard, AttachBufferFailureCarriesTheErrno) {
    // ENOMEM from the attach request surfaces as an Io error named after the operation.
    faults("refuse=0xc008ed0b:12");
    Device device = Device::open(device_path());
    std::vector<std::uint8_t> buffer(4096);
    try {
        device.attach_buffer(3, reinterpret_cast<std::uint64_t>(buffer.data()), buffer.size());
        FAIL();
    } catch (const DriverError& e) {
        EXPECT_STREQ(e.what(), "attach host buffer: Cannot allocate memory (os error 12)");
    }
}

TEST_F(DeviceOnCard, InitializeIssuesTheRequestsInOrder) {
    Device device = Device::open(device_path());
    device.initialize();
    // The two requests of open come first, then initialize's in its order, the mailbox sending
    // icu::kResetRequest in its first word.
    EXPECT_THAT(record_of("request"),
                ElementsAre(HasSubstr("attach-vqu"), HasSubstr("set-vqu-id"),
                            "request stop-monitoring number=0xed22 arg=0x0 result=0",
                            HasSubstr("request mailbox number=0xc008ed1f sent=0x4078020e,0x0,0x0,0x0,0x0 received="),
                            "request start-monitoring number=0xed23 arg=0x0 result=0",
                            "request accumulate-errors number=0xed24 arg=0x0 result=0",
                            "request notify-reset number=0x4004ed2d arg=0x0 result=0",
                            "request set-secondary-vqu-id number=0x4008ed2f value=0x0 result=0"));
}

TEST_F(DeviceOnCard, ResetAnswerIsJudgedByItsUpperSixteenBits) {
    // 0x4078ffff shifted right by sixteen is 0x4078, the same as the request's, so this answer
    // passes.
    faults("reset-answer=0x4078ffff");
    {
        Device device = Device::open(device_path());
        device.initialize();
    }
    std::filesystem::remove(dir() + "/record");
    // 0x4079020e shifted right by sixteen is 0x4079, not 0x4078, so initialize throws right after
    // the mailbox.
    faults("reset-answer=0x4079020e");
    Device device = Device::open(device_path());
    try {
        device.initialize();
        FAIL();
    } catch (const DriverError& e) {
        EXPECT_STREQ(e.what(), "invalid device data: unexpected ICU reset response");
    }
    const std::vector<std::string> requests = record_of("request");
    // Two requests from open, stop-monitoring and the mailbox; nothing after the rejected answer.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_THAT(requests[2], HasSubstr("stop-monitoring"));
    EXPECT_THAT(requests[3], HasSubstr("mailbox"));
}

TEST_F(DeviceOnCard, FailedMailboxIsAnIoError) {
    // ETIMEDOUT from the mailbox request surfaces as an Io error.
    faults("refuse=0xc008ed1f:110");
    Device device = Device::open(device_path());
    try {
        device.initialize();
        FAIL();
    } catch (const DriverError& e) {
        EXPECT_STREQ(e.what(), "ICU mailbox transaction: Connection timed out (os error 110)");
    }
    // The failure ends initialize before monitoring is started again.
    EXPECT_TRUE(record_of("request start-monitoring").empty());
}

// Builds an image as configuration_count and configuration_records expect: the 8-byte magic, a
// little-endian count, then little-endian offset and value pairs, 12 + 8 × n bytes.
Bytes configuration(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> records) {
    Bytes image = {'V', 'Q', 'U', 'C', 'F', 'G', '1', 0};
    auto put = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) image.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(static_cast<std::uint32_t>(records.size()));
    for (const auto& [offset, value] : records) {
        put(offset);
        put(value);
    }
    return image;
}

TEST_F(DeviceOnCard, ReplayWritesRecordsInOrderUpToABadOffset) {
    Device device = Device::open(device_path());
    device.replay_configuration(configuration({{0x100, 1}, {0x100, 2}, {0x7FFFC, 3}}));
    // Records are applied in order, so the later write to 0x100 wins.
    EXPECT_EQ(device.read_config(0x100), 2u);
    EXPECT_EQ(device.read_config(0x7FFFC), 3u);
    try {
        device.replay_configuration(configuration({{0x200, 7}, {0x80000, 8}, {0x204, 9}}));
        FAIL();
    } catch (const DriverError& e) {
        EXPECT_STREQ(e.what(), "invalid device data: configuration offset 0x80000");
    }
    // Writes before the bad offset stay on the card; the one after it is never made.
    EXPECT_EQ(device.read_config(0x200), 7u);
    EXPECT_EQ(device.read_config(0x204), 0u);
}

}  // namespace
}  // namespace vqu::driver
