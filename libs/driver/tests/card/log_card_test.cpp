// The driver's log events, with their fields, as a user reads them.
#include <gmock/gmock.h>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "card_fixture.hpp"
#include "vqu/driver/loader.hpp"
#include "vqu/support/file.hpp"
#include "vqu/testing/log_capture.hpp"

namespace vqu::driver {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

using LogOnCard = CardTest;

TEST_F(LogOnCard, OpeningLogsThePathAsTextThenAsDisplay) {
    testing::LogCapture log;
    { Device device = Device::open(device_path()); }
    // The path is logged quoted before the open, then unquoted once the device is attached.
    EXPECT_THAT(log.lines(), ElementsAre("INFO opening VQU device path=\"" + device_path() + "\"",
                                         "INFO VQU device attached path=" + device_path()));
}

TEST_F(LogOnCard, MissingNodeLogsOnlyTheOpening) {
    testing::LogCapture log;
    EXPECT_THROW(Device::open(dir() + "/elsewhere"), DriverError);
    // A failed open logs only the first line.
    EXPECT_THAT(log.lines(), ElementsAre("INFO opening VQU device path=\"" + dir() + "/elsewhere\""));
}

TEST_F(LogOnCard, NulInPathIsRefusedAfterTheOpeningIsLogged) {
    testing::LogCapture log;
    // The length 9 keeps the trailing NUL in the string. Only the log line's prefix is checked, so
    // the rendering of the NUL is left open.
    EXPECT_THROW(Device::open(std::string("/dev/vqu\0", 9)), DriverError);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("INFO opening VQU device path=\"/dev/vqu", 0), 0u) << log.lines()[0];
}

TEST_F(LogOnCard, WaitMarkTracesTheWaitAndWhatItObserved) {
    // The register is preset to 0x10000 and the wait for 0 still succeeds, observing 0, so the
    // high half is not part of the mark here.
    faults("preset=0x3030:0x10000");
    Device device = Device::open(device_path());
    // The capture starts after the open, so the open's lines are not among those checked.
    testing::LogCapture log;
    device.wait_mark(0x3030, 0, 1500ms);
    EXPECT_THAT(log.lines(), ElementsAre("TRACE waiting for HSP mark register=0x3030 expected=0 timeout_ms=1500",
                                         "TRACE observed HSP mark register=0x3030 observed=0"));
}

TEST_F(LogOnCard, InitializeAndReplay) {
    Device device = Device::open(device_path());
    testing::LogCapture log;
    device.initialize();
    // The 8-byte magic and a count of 2 are followed by only 4 bytes. Replay throws on this image,
    // but only after logging the count.
    const Bytes image = {'V', 'Q', 'U', 'C', 'F', 'G', '1', 0, 2, 0, 0, 0, 0, 1, 0, 0};
    EXPECT_THROW(device.replay_configuration(image), DriverError);
    EXPECT_THAT(log.lines(), ElementsAre("INFO initializing VQU device", "INFO VQU device initialized",
                                         "INFO replaying device configuration register_writes=2"));
}

TEST_F(LogOnCard, LoadLogsItsStepsAndBatches) {
    package::Application app;
    const std::size_t blob = app.add_blob(Bytes(64, 1));
    // Each of 128 tiles has one 64-byte segment at 0x4C014, giving two batches.
    for (std::uint32_t t = 0; t < 128; ++t) app.tiles.push_back({t, 0x4C014, 0, 0, {{0x4C014, 64, blob, 0, 64, 5}}});
    Device device = Device::open(device_path());
    Loader loader(device, read_file(std::string(VQU_FIXTURE_DIR) + "/boot/boot.o"));
    // The "debug" level lets the bootloader and batch lines through.
    testing::LogCapture log("debug");
    loader.load(app, 5);
    EXPECT_THAT(log.lines(),
                ElementsAre("INFO loading application tile_count=128 final_mark=5",
                            "DEBUG installing secondary bootloader tile_count=128 bootloader_bytes=1024",
                            "DEBUG submitting application tile batch batch=0 first_tile=0 transport_bytes=1118208",
                            "DEBUG submitting application tile batch batch=1 first_tile=64 transport_bytes=1118208",
                            "INFO application loaded and initial synchronization completed tile_count=128"));
}

TEST_F(LogOnCard, InvalidPackageFailsBeforeTheLoadIsLogged) {
    package::Application app;
    Device device = Device::open(device_path());
    Loader loader(device, read_file(std::string(VQU_FIXTURE_DIR) + "/boot/boot.o"));
    testing::LogCapture log("debug");
    // An application with no tiles is refused before the load's first log line.
    EXPECT_THROW(loader.load(app, 0), DriverError);
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(BlockDeviceInterruptSignals, BlocksEverySignalOfTheCallingThreadOnly) {
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    sigset_t blocked;
    // Blocks on a separate thread and reads that thread's mask before join, so the test's own
    // thread is left as it was.
    std::thread([&] {
        block_device_interrupt_signals();
        pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
    }).join();
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE, SIGRTMIN, SIGRTMAX})
        EXPECT_EQ(sigismember(&blocked, signal), 1) << signal;
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    // The calling thread's SIGINT state is compared before and after, showing the block stayed on
    // the other thread.
    EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
}

}  // namespace
}  // namespace vqu::driver
