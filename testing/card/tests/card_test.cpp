// The card stand-in driven the way a host drives a card: raw open, mmap, ioctl and register
// accesses through the interposed libc calls of this very executable, and the record read back.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "faults.hpp"
#include "model.hpp"
#include "record_file.hpp"
#include "sha256.hpp"
#include "vqu/support/sha256.hpp"
#include "vqu/testing/sanitizer.hpp"
#include "vqu/testing/temp_dir.hpp"
#include "vqu/support/text.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Request numbers the card answers, named in the record as attach-vqu, set-vqu-id, attach-buffer,
// detach-buffer, mailbox, stop-monitoring and set-secondary-vqu-id. Any other number, such as
// 0xED99 below, is refused with ENOTTY.
constexpr unsigned long kAttachVqu = 0xC008ED0A;
constexpr unsigned long kSetVquId = 0xC008ED0E;
constexpr unsigned long kAttachBuffer = 0xC008ED0B;
constexpr unsigned long kDetachBuffer = 0xC008ED0C;
constexpr unsigned long kMailbox = 0xC008ED1F;
constexpr unsigned long kStopMonitoring = 0xED22;
constexpr unsigned long kSetSecondaryId = 0x4008ED2F;
// Size of the register window mapped from the node. A preset offset of this size or more is
// rejected as malformed.
constexpr std::size_t kWindow = 0x80000;

// Passed by pointer with kAttachBuffer. It holds the slot index, the byte count, and the host
// address the card reads the transport buffer from.
struct AttachBufferData {
    std::uint32_t index;
    std::uint32_t size;
    std::uint64_t address;
};

// Passed by pointer with kMailbox. Both fields are host addresses of five-word arrays: the words
// sent, and the words the card writes back.
struct MailboxArgument {
    std::uint64_t sent;
    std::uint64_t received;
};

// Register offset of exchange block `instance`: 0 to 7 are primary, 8 to 15 secondary. Examples: 3
// gives 0x5404 + 0xC00 = 0x6004, 9 gives 0x1B804 + 0x400 = 0x1BC04, and 15 gives 0x1B804 + 0x1C00
// = 0x1D404, the offsets the violation lines name.
std::uint32_t xb_address(unsigned instance) {
    return instance < 8 ? 0x5404 + 0x400 * instance : 0x1B804 + 0x400 * (instance - 8);
}

// One open card: the environment set for it, the node opened and its window mapped.
class Card : public ::testing::Test {
public:
    // Setting the environment here only names the node and the record. The card exists once open()
    // is called on that path. Images and faults are cleared so one test's settings never reach the
    // next.
    void SetUp() override {
        device_ = (dir_ / "vqu0").string();
        record_ = (dir_ / "record.txt").string();
        setenv("VQU_CARD_DEVICE", device_.c_str(), 1);
        setenv("VQU_CARD_RECORD", record_.c_str(), 1);
        unsetenv("VQU_CARD_IMAGES");
        unsetenv("VQU_CARD_FAULTS");
    }

    // Unmaps and closes only what a test left open, so a test that stopped on a failed assertion
    // still releases the window and descriptor.
    void TearDown() override {
        if (window_ != nullptr) munmap(window_, kWindow);
        if (fd_ >= 0) close(fd_);
        unsetenv("VQU_CARD_DEVICE");
    }

    // An empty `faults` still sets the variable, so an earlier test's directives are replaced.
    // With O_CLOEXEC the record shows flags=0x80002, which is O_RDWR | O_CLOEXEC on Linux.
    void open_card(const char* faults = "") {
        setenv("VQU_CARD_FAULTS", faults, 1);
        fd_ = open(device_.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd_, 0) << std::strerror(errno);
        void* window = mmap(nullptr, kWindow, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        ASSERT_NE(window, MAP_FAILED) << std::strerror(errno);
        window_ = static_cast<std::uint32_t*>(window);
    }

    // Releases in the order a well-behaved host does, unmap before close. Closing first is
    // recorded as window-unmapped-after-close, as a later test shows.
    void close_card() {
        ASSERT_EQ(munmap(window_, kWindow), 0);
        window_ = nullptr;
        ASSERT_EQ(close(fd_), 0);
        fd_ = -1;
    }

    // Offsets are in bytes and index 32-bit words, so 0x302C is word 0xB0B. The volatile access
    // makes each read and write really reach the shared window, where the card thread changes
    // values underneath the test.
    std::uint32_t read(std::uint32_t offset) { return static_cast<volatile std::uint32_t*>(window_)[offset / 4]; }
    void write(std::uint32_t offset, std::uint32_t value) { static_cast<volatile std::uint32_t*>(window_)[offset / 4] = value; }

    // Polls like the driver: true when (register & mask) == expected within the time-out.
    bool wait_for(std::uint32_t offset, std::uint32_t mask, std::uint32_t expected,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
        // Reads before checking the deadline, so a register that is already right returns true at
        // once. Polling every 100 µs with the 2 s default gives up after roughly 20000 reads.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while ((read(offset) & mask) != expected) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return true;
    }

    // Passes `argument` as a plain value, for requests that take no pointer. Requests with a
    // structure call ioctl directly.
    int request(unsigned long number, unsigned long argument) { return ioctl(fd_, number, argument); }

    // Starts the autoloader on the installed bootloader for `tiles` tiles, as the loader does, and
    // waits until the card has taken the start.
    bool start_bootloader(std::uint32_t tiles) {
        // Zone and control as recorded: for 64 tiles the control word is (63 << 9) | 0x100 | 0x3F
        // = 0x7F3F. The card clears bit 0x100 once it has taken the start, which is what the wait
        // checks.
        write(0x206C, 0x209C000 | 1);
        write(0x2068, ((tiles - 1) << 9) | 0x100 | 0x3F);
        return wait_for(0x2068, 0x100, 0);
    }

    // The registers as the loader holds them while tiles go out: the secondary exchange blocks in
    // the loading word, ccsr bits 1 and 10 cleared, 0x3044 = 0x800. Returns the saved ccsr.
    std::uint32_t hold_registers() {
        // All 16 blocks go to 0x7FFFFFA before ccsr is changed, and only then are the 8 primaries
        // set back to 0x2. At a handover the card expects primaries at 0x2 and secondaries at
        // 0x7FFFFFA. Clearing with 0xFFFFFBFD turns a preset 0x89ABCDE7 into 0x89ABC9E5.
        write(0x3044, 0x800);
        const std::uint32_t ccsr = read(0x2000);
        for (unsigned i = 0; i < 16; ++i) write(xb_address(i), 0x7FFFFFA);
        write(0x2000, ccsr & 0xFFFFFBFD);
        for (unsigned i = 0; i < 8; ++i) write(xb_address(i), 0x2);
        return ccsr;
    }

    // Secondaries return to their power-up value 0x20820A. ccsr is written last, the reverse of
    // hold_registers. A block left otherwise at close is named not-restored.
    void restore_registers(std::uint32_t ccsr) {
        for (unsigned i = 0; i < 16; ++i) write(xb_address(i), i < 8 ? 0x2 : 0x20820A);
        write(0x2000, ccsr);
    }

    // The card reads the buffer through the vector's data pointer. The vector must therefore stay
    // alive and unresized until it is detached or the card is closed.
    int attach(std::uint32_t index, std::vector<std::uint8_t>& bytes) {
        AttachBufferData data{index, static_cast<std::uint32_t>(bytes.size()), reinterpret_cast<std::uint64_t>(bytes.data())};
        return ioctl(fd_, kAttachBuffer, &data);
    }

    // Only the text after each line's time stamp. timed_record keeps the stamps.
    std::vector<std::string> record() { return vqu::card::record_texts(record_); }
    std::vector<vqu::card::RecordLine> timed_record() { return vqu::card::read_record(record_); }

    // A test passing "tile " with the space matches only lines whose first word is exactly "tile".
    std::vector<std::string> record_starting(std::string_view prefix) {
        std::vector<std::string> lines;
        for (auto& line : record()) {
            if (line.starts_with(prefix)) lines.push_back(line);
        }
        return lines;
    }

    // A directory of its own every time: the child of a death test ends without cleaning up and
    // leaves its directory behind, and a name a later process could share would have it append to
    // that child's record.
    vqu::testing::TempDir scratch_;
    fs::path dir_ = scratch_.path();
    std::string device_;
    std::string record_;
    int fd_ = -1;
    std::uint32_t* window_ = nullptr;
};

// A transport buffer of `tiles` tiles of `frames` frames each, framed as the loader frames them.
struct Transport {
    // Layout: an 8-byte descriptor per slot at the start (frame offset, frame count), frames from
    // 0x1000 at 1024 bytes each, then 4096 zero bytes after the last tile.
    std::vector<std::uint8_t> bytes;
    // The unframed payload of each slot. Tests compare the card's digests and written tile files
    // against these.
    std::vector<std::vector<std::uint8_t>> images;

    // For 64 slots of 17 frames the tiles end at 0x1000 + 64 × 17 × 1024 = 0x111000, the bytes
    // value the batch line records. The descriptor table needs slots × 8 ≤ 0x1000, so at most 512
    // slots.
    Transport(std::size_t slots, std::uint32_t frames, std::uint32_t first_physical) {
        bytes.assign(0x1000 + slots * frames * 1024 + 4096, 0);
        std::size_t cursor = 0x1000;
        for (std::size_t s = 0; s < slots; ++s) {
            std::vector<std::uint8_t> image(frames * 992);
            // A payload unique to each slot (byte i is i × 7 + s, truncated), so a tile
            // reassembled from the wrong slot or frame changes its digest.
            for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + s);
            const std::uint32_t physical = first_physical + static_cast<std::uint32_t>(s);
            const std::uint32_t offset = static_cast<std::uint32_t>(cursor);
            std::memcpy(&bytes[8 * s], &offset, 4);
            std::memcpy(&bytes[8 * s + 4], &frames, 4);
            for (std::uint32_t f = 0; f < frames; ++f) {
                std::uint8_t* frame = &bytes[cursor];
                // Only the last frame of a tile carries 0x08000000. The malformed-batch test sets
                // a non-last frame's flags to 1 to break this.
                const std::uint32_t flags = f + 1 == frames ? 0x08000000 : 0;
                // A frame header is frame index, physical tile number and flags. Bytes 12 to 15
                // stay zero, the 992 payload bytes follow at 16, and the last 16 bytes (1008 to
                // 1023) are 0xFF.
                std::memcpy(frame, &f, 4);
                std::memcpy(frame + 4, &physical, 4);
                std::memcpy(frame + 8, &flags, 4);
                std::memcpy(frame + 16, &image[f * 992], 992);
                std::memset(frame + 1008, 0xFF, 16);
                cursor += 1024;
            }
            images.push_back(std::move(image));
        }
    }
};

// One of each named request, the mailbox and an unknown number, then the whole record compared
// line by line. Any extra, missing or reordered line fails.
TEST_F(Card, OpenMapAndRequestsAreAnsweredAndRecordedInOrder) {
    open_card();
    EXPECT_EQ(request(kAttachVqu, 0), 0);
    EXPECT_EQ(request(kSetVquId, 0), 0);
    EXPECT_EQ(request(kStopMonitoring, 0), 0);

    std::array<std::uint32_t, 5> sent{0x4078020E, 0, 0, 0, 0};
    std::array<std::uint32_t, 5> received{};
    MailboxArgument argument{reinterpret_cast<std::uint64_t>(sent.data()), reinterpret_cast<std::uint64_t>(received.data())};
    // The card answers in `received` with the same high half, 0x4078, and a low half recorded as
    // 0x020F.
    ASSERT_EQ(ioctl(fd_, kMailbox, &argument), 0);
    EXPECT_EQ(received[0] >> 16, 0x4078u);

    const std::uint32_t secondary = 0;
    EXPECT_EQ(ioctl(fd_, kSetSecondaryId, &secondary), 0);
    EXPECT_EQ(request(0xED99, 0), -1);
    EXPECT_EQ(errno, ENOTTY);
    close_card();

    // The exit line is matched only by its start, because it goes on with register values this
    // test does not pin.
    EXPECT_THAT(record(), ElementsAre(fmt::format("open path={} flags=0x80002", device_), "map length=0x80000 offset=0x0 prot=0x3 flags=0x1",
                                      "request attach-vqu number=0xc008ed0a arg=0x0 result=0",
                                      "request set-vqu-id number=0xc008ed0e arg=0x0 result=0",
                                      "request stop-monitoring number=0xed22 arg=0x0 result=0",
                                      "request mailbox number=0xc008ed1f sent=0x4078020e,0x0,0x0,0x0,0x0 "
                                      "received=0x4078020f,0x0,0x0,0x0,0x0 result=0",
                                      "request set-secondary-vqu-id number=0x4008ed2f value=0x0 result=0",
                                      "request unknown number=0xed99 arg=0x0 result=-1 errno=25", "unmap-window", "close",
                                      StartsWith("exit ccsr=0x402 autoloader=0x0 gs1=0x0 gs2=0x0 r3044=0x0 xb0=0x2 ")));
}

// The path is taken by the card only while VQU_CARD_DEVICE names it and no file exists there.
// Otherwise open() reaches libc and fails as libc would.
TEST_F(Card, ThePathIsClaimedOnlyWhenNamedAndAbsentFromDisk) {
    unsetenv("VQU_CARD_DEVICE");
    EXPECT_EQ(open(device_.c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);

    setenv("VQU_CARD_DEVICE", device_.c_str(), 1);
    // A real file at the named path makes the open fail with EEXIST rather than open that file.
    std::ofstream(device_) << "a real file";
    EXPECT_EQ(open(device_.c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, EEXIST);
    fs::remove(device_);

    // The real node's path is never claimed, so a run meant for the stand-in cannot reach a card.
    setenv("VQU_CARD_DEVICE", "/dev/vqu0", 1);
    // Checks claims() directly, so the test never opens the real node.
    EXPECT_FALSE(vqu::card::claims("/dev/vqu0"));
    setenv("VQU_CARD_DEVICE", device_.c_str(), 1);

    // A second open while the card is open is refused with EBUSY.
    open_card();
    EXPECT_EQ(open(device_.c_str(), O_RDWR), -1) << "one open at a time";
    EXPECT_EQ(errno, EBUSY);

    // Everything else still reaches libc.
    const int other = open(record_.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    EXPECT_EQ(close(other), 0);
}

// Presets override power-up values. 0x2000 otherwise reads 0x402, as the trace test shows.
// Unpreset blocks keep their power-up values: 0x2 for primaries and 0x20820A for secondaries.
TEST_F(Card, PowerUpValuesAndPresetsAreVisibleInTheWindow) {
    open_card("preset=0x2000:0xffffffff,preset=0x3030:7");
    EXPECT_EQ(read(0x2000), 0xFFFFFFFFu);
    EXPECT_EQ(read(0x3030), 7u);
    EXPECT_EQ(read(xb_address(0)), 0x2u);
    EXPECT_EQ(read(xb_address(15)), 0x20820Au);
    close_card();
    EXPECT_THAT(record_starting("violation"), ElementsAre());
}

// What device-probe reads must stay as preset: a preset mark or busy bit is not the host's request.
TEST_F(Card, PresetMarkAndBusyBitAreNotTakenAsHostRequests) {
    // The 20 ms sleep gives the card thread time to act on the preset mark or the busy bit if it
    // wrongly took them as host writes. Both must read back unchanged.
    open_card("preset=0x302c:0x10005,preset=0x2068:0x101");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read(0x302C), 0x10005u);
    EXPECT_EQ(read(0x2068), 0x101u);
    // A real mark with no buffer attached is still acknowledged by clearing the low half, but is
    // named mark-without-buffer.
    write(0x302C, 1);
    ASSERT_TRUE(wait_for(0x302C, 0xFFFF, 0));
    close_card();
    EXPECT_THAT(record_starting("autoloader"), ElementsAre());
    EXPECT_THAT(record_starting("violation"), ElementsAre("violation mark-without-buffer value=0x1"));
}

TEST_F(Card, AutoloaderStartsAreFinishedAndRecorded) {
    open_card();
    // Two starts in a row, each waited for, so the record must show exactly two autoloader lines
    // with the zone and control written just before each.
    write(0x2068, 0);
    for (int i = 0; i < 256; ++i) write(0x2070, static_cast<std::uint32_t>(i));
    write(0x206C, 0x2000000 | 0x400);
    write(0x2068, 0x100100 | 0x3F);
    ASSERT_TRUE(wait_for(0x2068, 0x100, 0));
    write(0x206C, 0x209C000 | 1);
    write(0x2068, (63 << 9) | 0x100 | 0x3F);
    ASSERT_TRUE(wait_for(0x2068, 0x100, 0));
    close_card();
    EXPECT_THAT(record_starting("autoloader"),
                ElementsAre("autoloader zone=0x2000400 control=0x10013f", "autoloader zone=0x209c001 control=0x7f3f"));
}

TEST_F(Card, StuckAutoloaderKeepsTheBusyBit) {
    open_card("stuck-autoloader");
    // The zone was never written, so it is recorded as 0x0. A 100 ms wait shows that the busy bit
    // stays set.
    write(0x2068, 0x100100 | 0x3F);
    EXPECT_FALSE(wait_for(0x2068, 0x100, 0, std::chrono::milliseconds(100)));
    close_card();
    EXPECT_THAT(record_starting("autoloader"), ElementsAre("autoloader zone=0x0 control=0x10013f"));
}

// The whole loading handshake with a small transport buffer: one batch, execute, final mark.
TEST_F(Card, LoadingHandshakeReassemblesTilesAndChecksTheRestore) {
    // With VQU_CARD_IMAGES set, the card writes each reassembled tile to tile-<physical>.bin in
    // that directory. Those files are read back below.
    const fs::path images = dir_ / "images";
    fs::create_directories(images);
    setenv("VQU_CARD_IMAGES", images.c_str(), 1);
    open_card();
    ASSERT_TRUE(start_bootloader(64));

    Transport transport(64, 17, 100);
    ASSERT_EQ(attach(0, transport.bytes), 0);

    const std::uint32_t ccsr = hold_registers();
    // The first mark hands over the batch, and the wait sees it taken. Filling the buffer with
    // 0xFF before the second mark is what the card reads as "execute". Mark 5 afterwards is
    // recorded as the final mark.
    write(0x302C, 1);
    ASSERT_TRUE(wait_for(0x302C, 0xFFFF, 0));
    std::memset(transport.bytes.data(), 0xFF, transport.bytes.size());
    write(0x302C, 1);
    ASSERT_TRUE(wait_for(0x302C, 0xFFFF, 0));
    write(0x302C, 5);
    ASSERT_TRUE(wait_for(0x302C, 0xFFFF, 0));

    restore_registers(ccsr);
    EXPECT_EQ(request(kDetachBuffer, 0), 0);
    close_card();

    const auto lines = record();
    EXPECT_THAT(lines, Contains("batch index=0 tiles=64 bytes=0x111000"));
    EXPECT_THAT(lines, Contains("execute"));
    EXPECT_THAT(lines, Contains("final-mark value=0x5"));
    // Checks that 0x3044 still held 0x800 on the exit line, as hold_registers left it.
    EXPECT_THAT(lines, Contains(HasSubstr(" r3044=0x800 ")));
    EXPECT_THAT(record_starting("violation"), ElementsAre());
    const auto tiles = record_starting("tile ");
    ASSERT_EQ(tiles.size(), 64u);
    for (std::size_t s = 0; s < 64; ++s) {
        const auto& image = transport.images[s];
        // Tiles are recorded in slot order with physical = 100 + slot. The card's own digest must
        // equal the system SHA-256 of the same payload.
        EXPECT_EQ(tiles[s], fmt::format("tile batch=0 slot={} physical={} frames=17 sha256={}", s, 100 + s,
                                        vqu::to_hex(vqu::sha256(image))));
        std::ifstream in(images / fmt::format("tile-{}.bin", 100 + s), std::ios::binary);
        const std::vector<std::uint8_t> written{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(written, image) << "slot " << s;
    }
}

TEST_F(Card, MalformedBatchesAndUnrestoredRegistersAreViolations) {
    open_card();
    ASSERT_TRUE(start_bootloader(64));
    Transport transport(64, 2, 0);
    // Byte 8 of slot 0's first frame is its flags, which must be zero on a non-last frame.
    transport.bytes[0x1000 + 8] = 1;            // slot 0, frame 0: flags of a non-last frame
    // Offset 1010 lies inside the 16 0xFF bytes that end frame 1, so one of them becomes 0.
    transport.bytes[0x1000 + 1024 + 1010] = 0;  // slot 0, frame 1: tail byte
    // The last byte of the zero padding after the tiles, named as nonzero-padding with area=tail.
    transport.bytes.back() = 1;                 // past the last tile
    ASSERT_EQ(attach(0, transport.bytes), 0);
    const std::uint32_t ccsr = hold_registers();
    write(0x302C, 1);
    ASSERT_TRUE(wait_for(0x302C, 0xFFFF, 0));
    restore_registers(ccsr);
    // Block 9 at 0x1BC04 is left in the loading value after the restore. The buffer is never
    // detached, so closing adds the window-unmapped and attached-at-close lines.
    write(xb_address(9), 0x7FFFFFA);
    close_card();
    EXPECT_THAT(record_starting("violation"),
                ElementsAre("violation frame batch=0 slot=0 frame=0 field=flags", "violation frame batch=0 slot=0 frame=1 field=tail",
                            "violation nonzero-padding batch=0 area=tail", "violation window-unmapped-while-attached index=0",
                            "violation attached-at-close index=0",
                            "violation not-restored register=0x1bc04 value=0x7fffffa expected=0x20820a"));
}

TEST_F(Card, BatchBookkeepingViolations) {
    open_card();
    // 192 tiles announced, but only two batches of 64 are sent before the sentinel, hence
    // tile-count batches=2.
    ASSERT_TRUE(start_bootloader(192));
    Transport first(64, 1, 0);
    // Physical numbers run 63 to 126, so 63 repeats the last tile of the first batch.
    Transport second(64, 1, 63);  // physical tile 63 again
    // Packed tiles of one frame put slot 5 at 0x1000 + 5 × 1024 = 0x2400. Slot 5's descriptor is
    // pointed one frame further, at 0x2800.
    const std::uint32_t misplaced = 0x1000 + 6 * 1024;
    std::memcpy(&second.bytes[8 * 5], &misplaced, 4);
    // A buffer entirely 0xFF, handed over as a third batch, which the card takes as the end of
    // loading.
    Transport sentinel(1, 1, 0);
    std::memset(sentinel.bytes.data(), 0xFF, sentinel.bytes.size());
    // Each buffer attached for its own handover, the registers restored before each detach.
    for (Transport* transport : {&first, &second, &sentinel}) {
        ASSERT_EQ(attach(0, transport->bytes), 0);
        const std::uint32_t ccsr = hold_registers();
        write(0x302C, 1);
        ASSERT_TRUE(wait_for(0x302C, 0xFFFF, 0));
        restore_registers(ccsr);
        ASSERT_EQ(request(kDetachBuffer, 0), 0);
    }
    close_card();
    EXPECT_THAT(record_starting("violation"),
                ElementsAre("violation duplicate-tile physical=63",
                            "violation descriptor batch=1 slot=5 offset=0x2800 frames=1 expected-offset=0x2400",
                            "violation tile-count batches=2 expected-tiles=192"));
    EXPECT_THAT(record(), Contains("batch index=1 tiles=64 bytes=0x2400"));
}

// At each handover the card looks at the registers and the buffer as the loading protocol has them
// at that moment, and names every one that is otherwise.
TEST_F(Card, EachHandoverChecksTheStateTheProtocolRequires) {
    // Each case spoils one register after hold_registers and lists the exact violation lines
    // expected at batch 0.
    struct Case {
        const char* name;
        std::function<void(Card&)> spoil;  // run after the registers are held, before the handover
        std::vector<std::string> violations;
    };
    // With the preset ccsr 0x89ABCDE7, hold_registers leaves 0x89ABC9E5. Setting bit 1 gives
    // ...C9E7, and clearing bit 2 as well gives ...C9E1.
    const std::vector<Case> cases = {
        {"primary block left loading", [](Card& c) { c.write(xb_address(3), 0x7FFFFFA); },
         {"violation state at=batch-0 register=0x6004 value=0x7fffffa expected=0x2"}},
        {"secondary block operational", [](Card& c) { c.write(xb_address(15), 0x20820A); },
         {"violation state at=batch-0 register=0x1d404 value=0x20820a expected=0x7fffffa"}},
        {"ccsr bit 1 kept", [](Card& c) { c.write(0x2000, c.read(0x2000) | 0x2); },
         {"violation state at=batch-0 register=0x2000 value=0x89abc9e7 expected=0x89abc9e5"}},
        {"ccsr bit 2 cleared too", [](Card& c) { c.write(0x2000, c.read(0x2000) & ~0x4u); },
         {"violation state at=batch-0 register=0x2000 value=0x89abc9e1 expected=0x89abc9e5"}},
        {"0x3044 not written", [](Card& c) { c.write(0x3044, 0); },
         {"violation state at=batch-0 register=0x3044 value=0x0 expected=0x800"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts a fresh record and a fresh open, so its violations are compared alone.
        fs::remove(record_);
        open_card("preset=0x2000:0x89abcde7");
        ASSERT_TRUE(start_bootloader(64));
        Transport transport(64, 1, 0);
        ASSERT_EQ(attach(0, transport.bytes), 0);
        const std::uint32_t ccsr = hold_registers();
        c.spoil(*this);
        write(0x302C, 1);
        ASSERT_TRUE(wait_for(0x302C, 0xFFFF, 0));
        restore_registers(ccsr);
        // 0x3044 is set back to 0x800 after the handover. The case that zeroed it then expects
        // only its batch-0 line.
        write(0x3044, 0x800);
        ASSERT_EQ(request(kDetachBuffer, 0), 0);
        close_card();
        EXPECT_EQ(record_starting("violation"), c.violations);
    }
}

TEST_F(Card, ExecuteInitialSyncDetachAndTheLastMarkAreCheckedToo) {
    open_card();
    ASSERT_TRUE(start_bootloader(64));
    Transport transport(64, 1, 0);
    ASSERT_EQ(attach(0, transport.bytes), 0);
    const std::uint32_t ccsr = hold_registers();
    write(0x302C, 1);
    ASSERT_TRUE(wait_for(0x302C, 0xFFFF, 0));
    // Sentinel plus block 0 in the loading value: the execute handover sees 0x5404 wrong.
    std::memset(transport.bytes.data(), 0xFF, transport.bytes.size());
    write(xb_address(0), 0x7FFFFFA);
    write(0x302C, 1);
    ASSERT_TRUE(wait_for(0x302C, 0xFFFF, 0));
    // ccsr is written back, then mark 0xFFFF is handed over, which the card checks as
    // initial-sync. There it names block 0 and ccsr 0x402 against an expected 0x0.
    write(0x2000, ccsr);
    write(0x302C, 0xFFFF);
    ASSERT_TRUE(wait_for(0x302C, 0xFFFF, 0));
    // Released with block 0 still held: at the detach, and at the mark after the load.
    restore_registers(ccsr);
    // Block 0 is held again after the restore, so the detach and the mark after it (after-load)
    // each name 0x5404.
    write(xb_address(0), 0x7FFFFFA);
    ASSERT_EQ(request(kDetachBuffer, 0), 0);
    write(0x302C, 1);
    ASSERT_TRUE(wait_for(0x302C, 0xFFFF, 0));
    restore_registers(ccsr);
    close_card();
    EXPECT_THAT(record_starting("final-mark"), ElementsAre("final-mark value=0xffff"));
    EXPECT_THAT(record_starting("violation"),
                ElementsAre("violation state at=execute register=0x5404 value=0x7fffffa expected=0x2",
                            "violation state at=initial-sync register=0x5404 value=0x7fffffa expected=0x2",
                            "violation state at=initial-sync register=0x2000 value=0x402 expected=0x0",
                            "violation state at=detach register=0x5404 value=0x7fffffa expected=0x2",
                            "violation state at=after-load register=0x5404 value=0x7fffffa expected=0x2"));
}

TEST_F(Card, UnmappingWhatTheCardStillHoldsIsAViolation) {
    open_card();
    // An anonymous mapping of the test's own, attached at index 3, so unmapping it goes through
    // the interposed munmap while the card still holds it.
    void* buffer = mmap(nullptr, 0x10000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(buffer, MAP_FAILED);
    AttachBufferData attach{3, 0x10000, reinterpret_cast<std::uint64_t>(buffer)};
    ASSERT_EQ(ioctl(fd_, kAttachBuffer, &attach), 0);
    ASSERT_EQ(munmap(buffer, 0x10000), 0);
    // After the unmap the attachment is gone, so detaching index 3 fails.
    EXPECT_EQ(request(kDetachBuffer, 3), -1) << "the unmapped buffer is no longer attached";
    // The descriptor is closed before the window is unmapped, which is recorded as
    // window-unmapped-after-close. Both fields are reset so TearDown does not release them twice.
    ASSERT_EQ(close(fd_), 0);
    fd_ = -1;
    ASSERT_EQ(munmap(window_, kWindow), 0);
    window_ = nullptr;
    EXPECT_THAT(record_starting("violation"),
                ElementsAre("violation buffer-unmapped-while-attached index=3", "violation window-unmapped-after-close"));
}

// Two threads closing the one descriptor: one close takes the card down, the other is refused.
TEST_F(Card, ConcurrentClosesOfTheDescriptorCloseItOnce) {
    open_card();
    // The window is unmapped first, so the close itself adds no window violation.
    ASSERT_EQ(munmap(window_, kWindow), 0);
    window_ = nullptr;
    std::atomic<int> ready{0};
    std::array<int, 2> results{};
    std::array<int, 2> errors{};
    // Each thread increments `ready` and spins until both have, so the two close() calls start as
    // close together as the threads allow.
    const auto closer = [&](std::size_t i) {
        ++ready;
        while (ready.load() < 2) {}
        results[i] = close(fd_);
        errors[i] = errno;
    };
    std::thread first(closer, 0);
    std::thread second(closer, 1);
    first.join();
    second.join();
    // Kept only for the failure message, after fd_ is cleared so TearDown does not close it a
    // third time.
    const int refused = fd_;
    fd_ = -1;
    // Either thread may win. The winner's index is taken from whichever result is 0, and the other
    // must have failed with EBADF.
    const std::size_t closed = results[0] == 0 ? 0 : 1;
    EXPECT_EQ(results[closed], 0) << "descriptor " << refused;
    EXPECT_EQ(results[1 - closed], -1);
    EXPECT_EQ(errors[1 - closed], EBADF);
    // Only one close line, so the card was taken down once.
    EXPECT_THAT(record_starting("close"), ElementsAre("close"));
}

struct RefusalCase {
    const char* faults;
    unsigned long number;
    int error;
};

class Refusal : public Card, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, TheRequestFailsWithTheErrno) {
    // Each refuse directive makes the named request fail with the given errno. The record must
    // still show the request with result=-1 and that errno.
    open_card(GetParam().faults);
    errno = 0;
    EXPECT_EQ(request(GetParam().number, 0), -1);
    EXPECT_EQ(errno, GetParam().error);
    close_card();
    EXPECT_THAT(record(), Contains(HasSubstr(fmt::format("number={:#x} arg=0x0 result=-1 errno={}", GetParam().number, GetParam().error))));
}

// Errnos 5, 16 and 22 are given as plain numbers, matching the directive text.
INSTANTIATE_TEST_SUITE_P(Card, Refusal,
                         ::testing::Values(RefusalCase{"refuse=0xc008ed0a:5", kAttachVqu, 5},
                                           RefusalCase{"refuse=0xc008ed0e:16", kSetVquId, 16},
                                           RefusalCase{"unchecked,refuse=0xed22:22", kStopMonitoring, 22}));

TEST_F(Card, WrongResetAnswerOnRequest) {
    // The mailbox answer is replaced whole by the directive's value, instead of the usual echo of
    // the sent high half.
    open_card("reset-answer=0x40790000");
    std::array<std::uint32_t, 5> sent{0x4078020E, 0, 0, 0, 0};
    std::array<std::uint32_t, 5> received{};
    MailboxArgument argument{reinterpret_cast<std::uint64_t>(sent.data()), reinterpret_cast<std::uint64_t>(received.data())};
    ASSERT_EQ(ioctl(fd_, kMailbox, &argument), 0);
    EXPECT_EQ(received[0], 0x40790000u);
}

TEST_F(Card, MarkStuckAfterHandovers) {
    // The first handover is acknowledged. From the second on the mark stays set, so the 100 ms
    // wait fails and the mark is recorded as stuck-mark.
    open_card("mark-stuck-after=1,unchecked");
    write(0x302C, 1);
    ASSERT_TRUE(wait_for(0x302C, 0xFFFF, 0));
    write(0x302C, 2);
    EXPECT_FALSE(wait_for(0x302C, 0xFFFF, 0, std::chrono::milliseconds(100)));
    close_card();
    EXPECT_THAT(record(), Contains("mark value=0x1"));
    EXPECT_THAT(record(), Contains("stuck-mark value=0x2"));
}

TEST_F(Card, TraceRecordsEveryHostAccessInOrder) {
    // With trace, every host read and write of the window is recorded in the order made, with the
    // value written or read.
    open_card("trace");
    write(0x2068, 0);
    write(0x2070, 0xAABBCCDD);
    // Power-up ccsr, with no preset.
    EXPECT_EQ(read(0x2000), 0x402u);
    write(0x206C, 0x2000400);
    close_card();
    EXPECT_THAT(record_starting("access"),
                ElementsAre("access write offset=0x2068 value=0x0", "access write offset=0x2070 value=0xaabbccdd",
                            "access read offset=0x2000 value=0x402", "access write offset=0x206c value=0x2000400"));
}

// The loader blocks every signal before it opens the device; the trace must survive that.
TEST_F(Card, TraceSurvivesBlockedSignals) {
    // Forked so that blocking every signal does not affect this process. The child reports through
    // its exit code, 0 when the value written reads back.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        setenv("VQU_CARD_FAULTS", "trace", 1);
        const int fd = open(device_.c_str(), O_RDWR | O_CLOEXEC);
        auto* window = static_cast<volatile std::uint32_t*>(mmap(nullptr, kWindow, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        // Blocked a second time after the open and map, so all signals are blocked when the
        // accesses below are made.
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        window[0x3044 / 4] = 0x800;
        _exit(window[0x3044 / 4] == 0x800 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal instead of exiting fails here and names that signal.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_THAT(record_starting("access"),
                ElementsAre("access write offset=0x3044 value=0x800", "access read offset=0x3044 value=0x800"));
}

// Every line carries the monotonic clock in microseconds, the clock of std::chrono::steady_clock,
// so that a test can bound the card's times with its own readings.
TEST_F(Card, RecordLinesAreStampedWithTheSteadyClock) {
    // steady_clock in microseconds. Every record stamp must fall between the readings taken before
    // the open and after the close.
    const auto microseconds = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    const std::int64_t before = microseconds();
    open_card();
    // Bit 0x100 alone starts the autoloader, so the card has something to record besides open and
    // close.
    write(0x2068, 0x100);
    ASSERT_TRUE(wait_for(0x2068, 0x100, 0));
    close_card();
    const std::int64_t after = microseconds();
    const auto lines = timed_record();
    // At least open, map, autoloader, unmap-window, close, with the exit line besides. The stamps
    // must also never decrease from one line to the next.
    ASSERT_GE(lines.size(), 5u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_GE(lines[i].us, before) << lines[i].text;
        EXPECT_LE(lines[i].us, after) << lines[i].text;
        if (i > 0) {
            EXPECT_GE(lines[i].us, lines[i - 1].us) << lines[i].text;
        }
    }
}

TEST_F(Card, LateHandoverIsTakenOnlyAfterItsDelay) {
    // late=1:150 holds the handover with index 1, here the second mark, for 150 ms. The first
    // mark, 7, is taken at once.
    open_card("unchecked,late=1:150");
    write(0x302C, 7);
    ASSERT_TRUE(wait_for(0x302C, 0xFFFF, 0));
    const auto raised = std::chrono::steady_clock::now();
    write(0x302C, 0xFFFF);
    ASSERT_TRUE(wait_for(0x302C, 0xFFFF, 0));
    // Time from raising mark 0xFFFF to seeing it cleared must be at least the 150 ms delay.
    EXPECT_GE(std::chrono::steady_clock::now() - raised, std::chrono::milliseconds(150));
    close_card();
    EXPECT_THAT(record_starting("late"), ElementsAre("late value=0xffff ms=150"));
    EXPECT_THAT(record_starting("mark"), ElementsAre("mark value=0x7", "mark value=0xffff"));
}

TEST_F(Card, AcknowledgementMayLeaveTheHighHalfSet) {
    // The acknowledgement clears only the low half and leaves 0xABCD in the high half. wait_for
    // masks with 0xFFFF, so it still sees the mark taken.
    open_card("unchecked,ack-high=0xabcd");
    write(0x302C, 3);
    ASSERT_TRUE(wait_for(0x302C, 0xFFFF, 0));
    EXPECT_EQ(read(0x302C), 0xABCD0000u);
}

// The card holds its own mark after the last batch until the host comes to execute; a host that
// writes its mark over it without looking is named.
TEST_F(Card, BusyBeforeExecuteIsRaisedWhenTheHostHasSeenTheLastBatchTaken) {
    open_card("busy-before-execute=0x1234:100");
    ASSERT_TRUE(start_bootloader(64));
    Transport transport(64, 1, 0);
    ASSERT_EQ(attach(0, transport.bytes), 0);
    const std::uint32_t ccsr = hold_registers();
    write(0x302C, 1);
    ASSERT_TRUE(wait_for(0x302C, 0xFFFF, 0));
    // Right after the batch mark is taken, the card raises 0x1234 in the low half, its busy value.
    EXPECT_EQ(read(0x302C) & 0xFFFF, 0x1234u);
    std::memset(transport.bytes.data(), 0xFF, transport.bytes.size());
    // Written over the busy value without waiting for it to clear, so the card names
    // mark-while-busy with both values.
    write(0x302C, 1);
    ASSERT_TRUE(wait_for(0x302C, 0xFFFF, 0));
    restore_registers(ccsr);
    ASSERT_EQ(request(kDetachBuffer, 0), 0);
    close_card();
    EXPECT_THAT(record_starting("busy"), ElementsAre("busy value=0x1234"));
    EXPECT_THAT(record(), Contains("execute"));
    EXPECT_THAT(record_starting("violation"), ElementsAre("violation mark-while-busy value=0x1 busy=0x1234"));
}

// The program's own opens and signal-mask changes before the device open, in the order they were
// made, on request.
TEST_F(Card, HostEventsBeforeTheOpenAreRecordedOnRequest) {
    const std::string input = (dir_ / "input").string();
    std::ofstream(input) << "x";
    // An ordinary open before the card exists, recorded as host-open with flags=0x0, the value of
    // O_RDONLY.
    const int file = open(input.c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    close(file);
    sigset_t usr1;
    sigemptyset(&usr1);
    // SIGUSR1 is blocked and unblocked. Its bit shows as set=0x200 in the host-sigmask lines.
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
    ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr), 0);
    open_card("host-events");
    close_card();
    std::vector<std::string> events;
    for (const std::string& line : record()) {
        // Keeps only lines that mention the input file, carry the SIGUSR1 set, or open the device,
        // so other host events do not affect the order check.
        if (line.find(input) != std::string::npos || line.ends_with(" set=0x200") || line.starts_with("open ")) events.push_back(line);
    }
    EXPECT_THAT(events, ElementsAre(fmt::format("host-open path={} flags=0x0", input), "host-sigmask how=block set=0x200",
                                    "host-sigmask how=unblock set=0x200", fmt::format("open path={} flags=0x80002", device_)));
    // A second open without host-events, into a fresh record, must leave no host- lines.
    fs::remove(record_);
    open_card();
    close_card();
    EXPECT_THAT(record_starting("host-"), ElementsAre()) << "only on request";
}

// The card's own digest, cross-checked against OpenSSL's at the lengths where padding changes.
TEST(CardSha256, AgreesWithTheSystemDigest) {
    std::vector<std::uint8_t> bytes(2000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    // Lengths around the padding edges: 55 fits one block with its padding and 56 needs a second,
    // then 63, 64, 65, 119 and 120, plus 992, the tile payload size, and 2000.
    for (const std::size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 992u, 2000u}) {
        vqu::card::Sha256 digest;
        // In two pieces, so that a piece ending inside a block is covered too.
        digest.update(bytes.data(), length / 3);
        digest.update(bytes.data() + length / 3, length - length / 3);
        const auto ours = digest.finish();
        const auto expected = vqu::sha256(std::span(bytes.data(), length));
        EXPECT_TRUE(std::equal(ours.begin(), ours.end(), expected.begin())) << length;
    }
}

#if !defined(VQU_TESTING_ADDRESS_SANITIZER)
// A card thread that cannot be made fails the open with the errno and a record line; it does not
// throw through the host's open(). Its stack cannot be mapped under an address-space limit that
// leaves room only for the window. Run in a fresh process: glibc reuses the stack of a card thread
// that has ended, and a forked child would inherit those.
TEST_F(Card, CardThreadThatCannotStartFailsTheOpen) {
    // Threadsafe style runs the death test in a freshly started process, not a fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto open_without_room = [this] {
        long pages = 0;
        // The first figure of statm is the process's current size in pages. The limit adds only
        // the window and 64 KiB to it, assuming 4096-byte pages, which leaves too little for a
        // thread stack.
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = static_cast<rlim_t>(pages) * 4096 + kWindow + 64 * 1024;
        const struct rlimit space{limit, limit};
        // Exit codes 2, 3 and 4 tell which step failed: the limit, the open's result or errno, or
        // the missing record line.
        if (setrlimit(RLIMIT_AS, &space) != 0) std::_Exit(2);
        errno = 0;
        const int fd = open(device_.c_str(), O_RDWR);
        if (fd != -1 || (errno != EAGAIN && errno != ENOMEM)) std::_Exit(3);
        const auto lines = record();
        const bool recorded = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line == fmt::format("card-thread-failed errno={}", EAGAIN) || line == fmt::format("card-thread-failed errno={}", ENOMEM);
        });
        std::_Exit(recorded ? 0 : 4);
    };
    EXPECT_EXIT(open_without_room(), ::testing::ExitedWithCode(0), "vqu card stand-in: cannot start the card thread: ");
}
#endif

TEST_F(Card, ARecordThatCannotBeOpenedRefusesTheOpen) {
    // The record's directory does not exist, so the record cannot be created and the open fails
    // with that ENOENT. A good record lets the same path open afterwards.
    setenv("VQU_CARD_RECORD", (dir_ / "missing" / "record.txt").c_str(), 1);
    EXPECT_EQ(open(device_.c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    unsetenv("VQU_CARD_RECORD");
    open_card();
}

TEST_F(Card, BadFaultDirectiveRefusesTheOpen) {
    // An unknown directive name, one letter off stuck-autoloader, refuses the open with EINVAL.
    setenv("VQU_CARD_FAULTS", "stuck-autoloder", 1);
    EXPECT_EQ(open(device_.c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(CardHostScan, FindsTheOneDifferentByteWherever) {
    // Sizes on either side of 4096 and 8192, with the differing byte put first, in the middle and
    // last, so every position of a chunked scan is reached.
    for (const std::size_t size : {1u, 4095u, 4096u, 4097u, 8193u}) {
        std::vector<unsigned char> bytes(size, 0xFF);
        EXPECT_TRUE(vqu::card::host_all(bytes.data(), size, 0xFF)) << size;
        for (const std::size_t at : {std::size_t{0}, size / 2, size - 1}) {
            bytes[at] = 0xFE;
            EXPECT_FALSE(vqu::card::host_all(bytes.data(), size, 0xFF)) << size << " at " << at;
            bytes[at] = 0xFF;
        }
    }
    // Zero bytes are all equal to any value, even through a null pointer.
    EXPECT_TRUE(vqu::card::host_all(nullptr, 0, 0));
}

TEST(CardFaults, DirectivesParse) {
    std::string error;
    // One string carrying every directive kind that has a field checked below.
    const auto faults = vqu::card::parse_faults(
        "refuse=0xc008ed0a:5,reset-answer=0x40790000,stuck-autoloader,mark-stuck-after=3,preset=0x2000:0xffffffff,trace,unchecked",
        error);
    ASSERT_TRUE(faults.has_value()) << error;
    EXPECT_THAT(faults->refuse, ElementsAre(std::pair<std::uint32_t, int>{0xC008ED0A, 5}));
    EXPECT_EQ(faults->reset_answer, 0x40790000u);
    EXPECT_TRUE(faults->stuck_autoloader);
    EXPECT_EQ(faults->mark_stuck_after, 3u);
    EXPECT_THAT(faults->presets, ElementsAre(std::pair<std::uint32_t, std::uint32_t>{0x2000, 0xFFFFFFFF}));
    EXPECT_TRUE(faults->trace);
    EXPECT_TRUE(faults->unchecked);
}

TEST(CardFaults, MalformedDirectivesAreNamed) {
    // A missing errno, a zero errno, an empty value, an offset not a multiple of four, one at the
    // window's size, a value on a flag, a non-number, a value over 32 bits, and an unknown name.
    for (const char* bad : {"refuse=0xed22", "refuse=0xed22:0", "reset-answer=", "preset=0x2002:1", "preset=0x80000:1",
                            "trace=1", "mark-stuck-after=x", "reset-answer=0x100000000", "bogus"}) {
        std::string error;
        // Each bad directive comes after a good "trace", and the error must name only the bad one,
        // not the whole list.
        EXPECT_FALSE(vqu::card::parse_faults(fmt::format("trace,{}", bad), error).has_value()) << bad;
        EXPECT_EQ(error, bad);
    }
}

TEST(WithCard, RunsACommandWithTheCardPreloaded) {
    // Cleared so that only the with-card tool's options can set up the card for the command it
    // runs.
    for (const char* name : {"VQU_CARD_DEVICE", "VQU_CARD_RECORD", "VQU_CARD_FAULTS", "VQU_CARD_IMAGES"}) unsetenv(name);
    const fs::path record = fs::temp_directory_path() / fmt::format("vqu-with-card-{}.txt", getpid());
    const std::string command = fmt::format(
        "{} --device /nonexistent/vqu-card --record {} -- sh -c 'exec 3<>/nonexistent/vqu-card' 2>&1", VQU_WITH_CARD, record.string());
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(record);
    std::string first;
    std::getline(in, first);
    // The first line is a decimal time stamp followed by the card's open line.
    EXPECT_THAT(first, ::testing::ContainsRegex("^[0-9]+ open path=/nonexistent/vqu-card flags="));
    fs::remove(record);
}

}  // namespace

namespace {

// Runs with-card through the shell; returns the exit status, with stdout and stderr in `out`.
int with_card(const std::string& args, std::string& out) {
    // Output goes to a file named by this process's id, read back whole and removed.
    const fs::path file = fs::temp_directory_path() / fmt::format("vqu-with-card-out-{}", getpid());
    const int status = std::system(fmt::format("{} {} >'{}' 2>&1", VQU_WITH_CARD, args, file.string()).c_str());
    std::ifstream in(file);
    out.assign(std::istreambuf_iterator<char>(in), {});
    fs::remove(file);
    // Exit status when with-card ended normally, -1 if it was killed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WithCard, HelpDescribesOptionsDirectivesAndTheRecord) {
    std::string out;
    ASSERT_EQ(with_card("--help", out), 0);
    // Option names, directive forms and the record line format must all appear somewhere in the
    // help text.
    for (const char* text : {"--device PATH", "--record FILE", "--images DIR", "--faults LIST", "refuse=REQUEST:ERRNO",
                             "mark-stuck-after=N", "late=N:MS", "busy-before-execute=V[:MS]", "ack-high=H", "trace-writes",
                             "host-events", "\"<time> <event> key=value ...\"", "microseconds"}) {
        EXPECT_NE(out.find(text), std::string::npos) << text;
    }
}

TEST(WithCard, AnOptionWithoutItsValueIsNamed) {
    for (const char* option : {"--device", "--record", "--images", "--faults"}) {
        std::string out;
        // A missing value and an unknown option both exit with 2, naming the problem on the first
        // line before the usage text.
        EXPECT_EQ(with_card(option, out), 2) << option;
        EXPECT_THAT(out, StartsWith(fmt::format("with-card: option {} needs a value\nusage: with-card ", option)));
    }
    std::string out;
    EXPECT_EQ(with_card("--bogus true", out), 2);
    EXPECT_THAT(out, StartsWith("with-card: unknown option --bogus\n"));
}

}  // namespace
