// The exchange-block guard, the bootloader installation and whole loads on the card stand-in,
// which reassembles every tile it is handed and records what it saw.
#include <gmock/gmock.h>

#include <fmt/format.h>

#include "card_fixture.hpp"
#include "vqu/driver/host_buffer.hpp"
#include "vqu/driver/loader.hpp"
#include "vqu/support/endian.hpp"
#include "vqu/support/file.hpp"
#include "vqu/testing/varied_application.hpp"

namespace vqu::driver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using package::Application;
using package::Segment;
using package::TileImage;
using testing::pattern;
using testing::varied_application;

// Reads a bootloader object from the fixture's boot directory by base name, so boot("boot_4096")
// reads <fixture dir>/boot/boot_4096.o.
Bytes boot(const std::string& name) { return read_file(std::string(VQU_FIXTURE_DIR) + "/boot/" + name + ".o"); }

// Builds one trace line in the card's own format, with the offset and value in prefixed lowercase
// hex, so access("write", 0x2068, 0) gives "access write offset=0x2068 value=0x0".
std::string access(const char* kind, std::uint32_t offset, std::uint32_t value) {
    return fmt::format("access {} offset={:#x} value={:#x}", kind, offset, value);
}

using GuardOnCard = CardTest;

TEST_F(GuardOnCard, HoldsAndRestoresTheExchangeBlocksAndCcsr) {
    // Turns on access tracing and presets offset 0x2000 to all ones, so the guard's first read of
    // ccsr sees 0xffffffff.
    faults("trace,preset=0x2000:0xffffffff");
    Device device = Device::open(device_path());
    {
        ExchangeBufferGuard guard(device);
        // While the guard is held, every block holds xb::control(63) = 0x7FFFFFA, and ccsr loses
        // bits 1 and 10: 0xFFFFFFFF with 0x402 cleared is 0xFFFFFBFD.
        for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(device.read_config(xb::address(i)), 0x7FFFFFAu) << i;
        EXPECT_EQ(device.read_config(kCcsrRegister), 0xFFFFFBFDu);
        // Only the first bank of eight goes back to control(0) = 0x2; the second bank keeps the
        // held value until the guard is released.
        guard.restore_primary();
        for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(device.read_config(xb::address(i)), 0x2u) << i;
        for (std::size_t i = 8; i < 16; ++i) EXPECT_EQ(device.read_config(xb::address(i)), 0x7FFFFFAu) << i;
    }
    // After release, block i holds control(i >> 3): 0x2 for the first bank and 0x20820A for the
    // second. Ccsr gets back the value read at creation.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(device.read_config(xb::address(i)), 0x2u) << i;
    for (std::size_t i = 8; i < 16; ++i) EXPECT_EQ(device.read_config(xb::address(i)), 0x20820Au) << i;
    EXPECT_EQ(device.read_config(kCcsrRegister), 0xFFFFFFFFu);

    const std::vector<std::string> accesses = record_of("access");
    // Creation is one read of 0x2000, sixteen block writes, a ccsr write and its read-back, which
    // is 19 entries in all and the 19 used below.
    std::vector<std::string> creation = {access("read", 0x2000, 0xFFFFFFFF)};
    for (std::size_t i = 0; i < 16; ++i) creation.push_back(access("write", xb::address(i), 0x7FFFFFA));
    creation.push_back(access("write", 0x2000, 0xFFFFFBFD));
    creation.push_back(access("read", 0x2000, 0xFFFFFBFD));
    ASSERT_GE(accesses.size(), creation.size());
    EXPECT_EQ(std::vector(accesses.begin(), accesses.begin() + 19), creation);
    // Release: all sixteen control words, then ccsr written and read back.
    const std::size_t release = 19 + 17 + 8 + 16;  // the checks' reads and restore_primary between
    // After the release come the 18 release entries (16 writes, the ccsr write and its read-back)
    // and the 17 reads of the checks above: 60 + 18 + 17 = 95.
    ASSERT_EQ(accesses.size(), release + 18 + 17);
    // i >> 3 is 0 for blocks 0 to 7 and 1 for blocks 8 to 15, matching the values read back after
    // the scope.
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_EQ(accesses[release + i], access("write", xb::address(i), xb::control(static_cast<std::uint32_t>(i >> 3))));
    EXPECT_EQ(accesses[release + 16], access("write", 0x2000, 0xFFFFFFFF));
    EXPECT_EQ(accesses[release + 17], access("read", 0x2000, 0xFFFFFFFF));
}

using LoaderOnCard = CardTest;

TEST_F(LoaderOnCard, InstallsAKibibyteBootloaderWordByWord) {
    faults("trace");
    Device device = Device::open(device_path());
    Loader loader(device, boot("boot"));
    // Installs for 64 tiles. The 1 KiB bootloader is 256 little-endian words, all written to
    // 0x2070.
    loader.install_bootloader(64);
    std::vector<std::string> accesses = record_of("access");
    // The waits read 0x2068 until the card clears the busy bit: keep one read of each.
    std::vector<std::string> expected = {access("write", 0x2068, 0)};
    const std::span<const std::uint8_t> words = loader.bootloader();
    // i % 32 == 31 holds after words 31, 63, …, 255, so eight waits are kept, each as a single
    // read of 0x2068 returning 0.
    for (std::size_t i = 0; i < 256; ++i) {
        expected.push_back(access("write", 0x2070, load_le32(words.data() + 4 * i)));
        if (i % 32 == 31) expected.push_back(access("read", 0x2068, 0));
    }
    // 0x2000000 | 1 << 10 is 0x2000400, the first autoloader zone recorded below. With the
    // 4096-byte bootloader the zone is 0x2001000 instead.
    expected.push_back(access("write", 0x206C, 0x2000000 | 1 << 10));
    ASSERT_GT(accesses.size(), expected.size());
    EXPECT_EQ(std::vector(accesses.begin(), accesses.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
    // A write is recorded with the value the word holds right after it, and the card may already
    // have cleared the busy bit by then; the values written are in the autoloader lines below.
    EXPECT_THAT(accesses[expected.size()], HasSubstr("access write offset=0x2068 value=0x1"));
    std::size_t at = expected.size() + 1;
    while (at < accesses.size() && accesses[at].rfind("access read offset=0x2068 ", 0) == 0) ++at;
    // 0x100000 | 0x3F is 0x10003F, which the final poll must show before the second zone is
    // written.
    EXPECT_EQ(accesses[at - 1], access("read", 0x2068, 0x100000 | 0x3F));
    ASSERT_LT(at + 1, accesses.size());
    // 0x209C000 | 1 is 0x209C001, the second recorded zone. The boot_4096 test expects 0x209c004
    // here.
    EXPECT_EQ(accesses[at], access("write", 0x206C, 0x209C000 | 1));
    EXPECT_THAT(accesses[at + 1], HasSubstr("access write offset=0x2068 value=0x7"));
    // 63 << 9 | 0x3F is 0x7E3F, read last from 0x2068.
    EXPECT_EQ(accesses.back(), access("read", 0x2068, 63 << 9 | 0x3F));
    EXPECT_THAT(record_of("autoloader"),
                ElementsAre("autoloader zone=0x2000400 control=0x10013f", "autoloader zone=0x209c001 control=0x7f3f"));
}

TEST_F(LoaderOnCard, InstallStartsTheAutoloaderForTheTileCountAndSize) {
    Device device = Device::open(device_path());
    Loader loader(device, boot("boot_4096"));
    // Compared with the 64-tile, 1 KiB case above, both zones and the second control word change
    // with the tile count and bootloader size.
    loader.install_bootloader(2048);
    EXPECT_THAT(record_of("autoloader"),
                ElementsAre("autoloader zone=0x2001000 control=0x10013f", "autoloader zone=0x209c004 control=0xfff3f"));
}

TEST_F(LoaderOnCard, StuckAutoloaderTimesOut) {
    // Makes the card's autoloader never finish, so the install has to give up with a timeout
    // rather than return. FAIL() catches a return.
    faults("stuck-autoloader");
    Device device = Device::open(device_path());
    Loader loader(device, boot("boot_1"));
    try {
        loader.install_bootloader(64);
        FAIL();
    } catch (const DriverError& e) {
        EXPECT_STREQ(e.what(), "device timeout: hardware autoloader");
    }
}

// What the card reassembles of a tile: its image extended to at least 0x4134 bytes and then to
// whole frame payloads.
Bytes expected_image(const Application& app, std::uint32_t physical) {
    Bytes image = app.tile_image(physical);
    // Zero-pads any image shorter than 0x4134 (16692) bytes.
    image.resize(std::max<std::size_t>(image.size(), 0x4134), 0);
    // Rounds up to whole 992-byte payloads. For example 16692 becomes (16692 + 991) / 992 × 992 =
    // 17 × 992 = 16864.
    image.resize((image.size() + 991) / 992 * 992, 0);
    return image;
}

void expect_no_violation(const std::vector<std::string>& record) {
    // rfind with position 0 only matches at the start, so a line fails only when it begins with
    // "violation".
    for (const std::string& line : record) EXPECT_EQ(line.rfind("violation", 0), std::string::npos) << line;
}

TEST_F(LoaderOnCard, LoadsEveryTileByteForByte) {
    // Each count is a whole number of 64-tile batches: 1, 2 and 32.
    for (std::uint32_t count : {64u, 128u, 2048u}) {
        SCOPED_TRACE(count);
        // Clears the previous count's tile images and record, so files and line counts cannot
        // carry over between iterations.
        std::filesystem::remove_all(dir() + "/images");
        std::filesystem::remove(dir() + "/record");
        const std::string image_dir = images();
        const Application app = varied_application(count);
        {
            // The scope destroys the loader and device before the card's output is compared.
            Device device = Device::open(device_path());
            Loader loader(device, boot("boot"));
            loader.load(app, 0);
        }
        for (const TileImage& tile : app.tiles) {
            // The card writes each reassembled tile as tile-<physical>.bin in the images
            // directory.
            const Bytes seen = read_file(fmt::format("{}/tile-{}.bin", image_dir, tile.physical_tile));
            ASSERT_EQ(seen, expected_image(app, tile.physical_tile)) << tile.physical_tile;
        }
        const std::vector<std::string> lines = record();
        expect_no_violation(lines);
        // One batch line per 64 tiles and one "tile " line per tile.
        EXPECT_EQ(record_of("batch").size(), count / 64);
        EXPECT_EQ(record_of("tile ").size(), count);
        // With argument 0 the final mark is the batch count, for example 0x20 for 2048 tiles.
        EXPECT_THAT(record_of("final-mark"), ElementsAre(fmt::format("final-mark value={:#x}", count / 64)));
    }
}

// After the initial synchronisation the loader restores every exchange block and ccsr, and the
// guard's release does it once more; both before the buffer is detached, and nothing after.
TEST_F(LoaderOnCard, RegistersAreRestoredTwiceBeforeTheDetach) {
    // The ccsr preset 0x89abcdef is the value both restores must write back to 0x2000.
    faults("trace-writes,preset=0x2000:0x89abcdef");
    {
        Device device = Device::open(device_path());
        Loader loader(device, boot("boot"));
        loader.load(varied_application(64), 0);
    }
    const std::vector<std::string> lines = record();
    expect_no_violation(lines);
    // 64 tiles give a default final mark of one batch.
    const auto final_mark = std::find(lines.begin(), lines.end(), "final-mark value=0x1");
    const auto detach = std::find(lines.begin(), lines.end(), "request detach-host-buffer number=0xc008ed0c index=0 result=0");
    ASSERT_NE(final_mark, lines.end());
    ASSERT_NE(detach, lines.end());
    std::vector<std::string> restore;
    // One restore is 17 writes: each block's control(i >> 3), then the saved ccsr. twice is those
    // 17 lines repeated.
    for (std::size_t i = 0; i < 16; ++i)
        restore.push_back(access("write", xb::address(i), xb::control(static_cast<std::uint32_t>(i >> 3))));
    restore.push_back(access("write", 0x2000, 0x89ABCDEF));
    std::vector<std::string> twice = restore;
    twice.insert(twice.end(), restore.begin(), restore.end());
    // The trace records the final mark's own write once the write is done, which may be after the
    // card has taken it.
    std::vector<std::string> after_final;
    // Writes to 0x302c are dropped because the final mark's trace line can land after it.
    for (auto it = final_mark + 1; it != detach; ++it)
        if (!it->starts_with("access write offset=0x302c ")) after_final.push_back(*it);
    EXPECT_EQ(after_final, twice);
    // Once the buffer is detached, no register access may follow.
    for (auto it = detach; it != lines.end(); ++it) EXPECT_FALSE(it->starts_with("access")) << *it;
}

// The card may hold any value in the registers the loader saves, marks with the high half set,
// take any handover late, and still be busy when the host comes to execute: none of that is the
// host's to change, and the load goes through without a breach.
TEST_F(LoaderOnCard, LoadsOnACardOfAnyRegisterValuesAndTiming) {
    const Application app = varied_application(128);
    // Each case pairs a fault string with the ccsr text the card's exit line must show, which is
    // the value preset at 0x2000.
    const struct {
        const char* faults;
        const char* ccsr;
    } cases[] = {
        {"preset=0x2000:0xffffffff,ack-high=0xffff", "0xffffffff"},
        {"preset=0x2000:0x0,preset=0x3044:0xffffffff,preset=0x3030:0xffffffff,preset=0x302c:0xffff0000", "0x0"},
        {"preset=0x2000:0x89abcdef,preset=0x2068:0xfffffeff,late=0:30,late=1:30,late=2:30,late=3:30", "0x89abcdef"},
        {"preset=0x2000:0xfffffbfd,busy-before-execute=0xffff:60", "0xfffffbfd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        // Clears the record so each case's counts and exit line are its own.
        std::filesystem::remove(dir() + "/record");
        faults(c.faults);
        {
            Device device = Device::open(device_path());
            Loader loader(device, boot("boot"));
            loader.load(app, 0);
        }
        expect_no_violation(record());
        // 128 tiles mean two batches, so the default final mark is 0x2.
        EXPECT_EQ(record_of("tile ").size(), 128u);
        EXPECT_THAT(record_of("final-mark"), ElementsAre("final-mark value=0x2"));
        ASSERT_EQ(record_of("exit").size(), 1u);
        // Ccsr at exit equals the preset, so every register value ends up as the loader found it.
        EXPECT_THAT(record_of("exit")[0], HasSubstr(fmt::format("exit ccsr={} ", c.ccsr)));
    }
    // The busy card: the host waited for it before the execute sentinel.
    const std::vector<card::RecordLine> lines = timed_record();
    // timed_record reads what the last case left, the only one with busy-before-execute. find_line
    // gives null when a line is absent, hence the check below.
    const card::RecordLine* busy = card::find_line(lines, "busy value=0xffff");
    const card::RecordLine* end = card::find_line(lines, "busy-end value=0xffff");
    const card::RecordLine* execute = card::find_line(lines, "execute");
    ASSERT_TRUE(busy && end && execute);
    // Timestamps are in microseconds: the busy spell lasted at least 60 000 µs, and execute came
    // at or after its end.
    EXPECT_GE(end->us - busy->us, 60'000);
    EXPECT_GE(execute->us, end->us);
}

TEST_F(LoaderOnCard, FinalMarkIsTheArgumentUnlessZero) {
    const Application app = varied_application(128);
    // Zero falls back to the batch count (2 for 128 tiles). Any other value up to 0xFFFF is
    // written as given.
    for (const auto& [mark, line] : {std::pair{0u, "final-mark value=0x2"}, std::pair{7u, "final-mark value=0x7"},
                                     std::pair{0xFFFFu, "final-mark value=0xffff"}}) {
        std::filesystem::remove(dir() + "/record");
        // Each mark gets a fresh device and loader on a cleared record.
        Device device = Device::open(device_path());
        Loader loader(device, boot("boot"));
        loader.load(app, mark);
        EXPECT_THAT(record_of("final-mark"), ElementsAre(line));
    }
}

TEST_F(LoaderOnCard, FinalMarkOutOfRangeFailsAfterTheExecuteHandshake) {
    const Application app = varied_application(64);
    {
        Device device = Device::open(device_path());
        Loader loader(device, boot("boot"));
        try {
            // 0x10000 does not fit in 16 bits. The error comes only after all 64 tiles and the
            // execute, and no final mark is written.
            loader.load(app, 0x10000);
            FAIL();
        } catch (const DriverError& e) {
            EXPECT_STREQ(e.what(), "invalid device data: HSP mark out of range");
        }
    }
    const std::vector<std::string> lines = record();
    expect_no_violation(lines);
    EXPECT_EQ(record_of("tile ").size(), 64u);
    EXPECT_EQ(record_of("execute").size(), 1u);
    EXPECT_TRUE(record_of("final-mark").empty());
}

TEST_F(LoaderOnCard, IncompleteBatchesAreRefusedBeforeAnyRegisterWrite) {
    faults("trace");
    // 63, 65 and 2049 are not multiples of 64. 4096 is 64 whole batches and is still refused, so
    // the check is not just divisibility by 64.
    for (std::uint32_t count : {63u, 65u, 2049u, 4096u}) {
        std::filesystem::remove(dir() + "/record");
        const Application app = varied_application(count);
        Device device = Device::open(device_path());
        Loader loader(device, boot("boot"));
        try {
            loader.load(app, 0);
            ADD_FAILURE() << count;
        } catch (const DriverError& e) {
            EXPECT_STREQ(e.what(), "invalid device data: tile count is not complete loader batches");
        }
        // Tracing is on, so an empty access record proves the refusal came before any register
        // read or write.
        EXPECT_TRUE(record_of("access").empty()) << count;
    }
}

TEST_F(LoaderOnCard, InvalidPackageTouchesNoRegister) {
    faults("trace");
    Application app = varied_application(64);
    // Blob index 1000 names no blob of this application.
    app.tiles[5].segments[0].blob = 1000;
    Device device = Device::open(device_path());
    Loader loader(device, boot("boot"));
    try {
        loader.load(app, 0);
        FAIL();
    } catch (const DriverError& e) {
        EXPECT_EQ(e.kind(), DriverError::Kind::Package);
        // The message names the tile's physical number, not its index 5.
        EXPECT_EQ(e.what(), fmt::format("package error: invalid package: invalid segment on tile {}",
                                        app.tiles[5].physical_tile));
    }
    EXPECT_TRUE(record_of("access").empty());
}

TEST_F(LoaderOnCard, FailuresInABatchReleaseBufferAttachmentAndGuard) {
    Application misplaced = varied_application(128);
    // Tile 73 is in the second batch. Its segment starts at 0x4C000 instead of 0x4C014, so the
    // first batch is already submitted when the load fails.
    misplaced.tiles[64 + 9].segments[1].address = 0x4C000;
    Application oversized;
    const std::size_t blob = oversized.add_blob(pattern(16, 1));
    for (std::uint32_t t = 0; t < 64; ++t)
        oversized.tiles.push_back(TileImage{t, 0, 0, 0, {Segment{0x4C014, 0xE8000 - 0x4C014, blob, 0, 16, 0}}});
    const struct {
        const Application* app;
        std::string text;
        std::size_t batches;
    } cases[] = {
        {&misplaced,
         fmt::format("invalid device data: tile {} does not begin at secondary-loader address 0x4c014",
                     misplaced.tiles[64 + 9].physical_tile),
         1},
        {&oversized, "invalid device data: tile batch exceeds transport", 0},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir() + "/record");
        {
            Device device = Device::open(device_path());
            Loader loader(device, boot("boot"));
            try {
                loader.load(*c.app, 0);
                ADD_FAILURE() << c.text;
            } catch (const DriverError& e) {
                EXPECT_EQ(e.what(), c.text);
            }
        }
        const std::vector<std::string> lines = record();
        expect_no_violation(lines);
        EXPECT_EQ(record_of("batch").size(), c.batches);
        // Whatever batch fails, the host buffer is detached exactly once.
        EXPECT_EQ(record_of("request detach-host-buffer").size(), 1u);
    }
}

}  // namespace
}  // namespace vqu::driver
