// device-probe and load on the card stand-in (testing/card), preloaded into the built vqu-cli:
// the result lines, the error reports and statuses, and what the card recorded of the run.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cli_runner.hpp"
#include "record_file.hpp"

namespace vqu::testing {
namespace {

std::string load_package(const std::string& name) { return build_dir() + "/testing/load-packages/" + name; }

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

std::string configuration(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records) {
    std::string image = std::string("VQUCFG1", 7) + '\0' + le32(static_cast<std::uint32_t>(records.size()));
    for (const auto& [offset, value] : records) image += le32(offset) + le32(value);
    return image;
}

// One run's card: its device path, record and inputs in a fresh directory.
class Card {
public:
    Card() {
        write_text(dir_ / "card.cfg", configuration({}));
    }

    CliResult run(const std::vector<std::string>& args, const std::string& faults = "",
                  const std::map<std::string, std::string>& more = {}) {
        std::map<std::string, std::string> env = {{"LD_PRELOAD", VQU_CARD_PRELOAD},
                                                  {"VQU_CARD_DEVICE", device()},
                                                  {"VQU_CARD_RECORD", dir_ / "record"}};
        if (!faults.empty()) env["VQU_CARD_FAULTS"] = faults;
        for (const auto& [k, v] : more) env[k] = v;
        return run_cli(args, env);
    }

    CliResult load(const std::string& package, const std::string& boot = boot_fixture("boot"),
                   const std::string& faults = "", const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"load", package, boot, dir_ / "card.cfg", "--device", device()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args, faults);
    }

    std::string device() const { return dir_ / "vqu0"; }
    std::string path(const std::string& name) const { return dir_ / name; }

    std::vector<std::string> record() const { return card::record_texts(dir_ / "record"); }
    std::vector<card::RecordLine> timed_record() const { return card::read_record(dir_ / "record"); }
    std::vector<std::string> record_of(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& line : record())
            if (starts_with(line, prefix)) out.push_back(line);
        return out;
    }
    // Index of the first record line that begins with `prefix`, or the record's length.
    std::size_t find(const std::string& prefix) const {
        const std::vector<std::string> lines = record();
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (starts_with(lines[i], prefix)) return i;
        return lines.size();
    }

private:
    TempDir dir_;
};

std::string package_of(const Card& card, std::uint32_t tiles) {
    const std::string path = card.path("app-" + std::to_string(tiles) + ".vqu");
    const CliResult r = run_cli({"package-runtime-fixture", link_fixture("runtime"), "-o", path, "--tiles",
                                 std::to_string(tiles)});
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
}

bool has_line(const std::string& out, const std::string& line) {
    for (const std::string& l : lines_of(out))
        if (l == line) return true;
    return false;
}

bool mentions(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

void expect_no_violation(const Card& card) {
    for (const std::string& line : card.record()) EXPECT_FALSE(starts_with(line, "violation")) << line;
}

// The end of every run that opened the card: released in order, nothing left attached or changed.
void expect_released(const Card& card) {
    expect_no_violation(card);
    EXPECT_LT(card.find("unmap-window"), card.find("close"));
    EXPECT_LT(card.find("close"), card.find("exit"));
    EXPECT_EQ(card.record_of("exit").size(), 1u);
}

TEST(DeviceProbeOnCard, PrintsFourRegisters) {
    Card card;
    const CliResult r = card.run({"device-probe", "--device", card.device()},
                                 "trace,mark-stuck-after=0,preset=0x2000:0xabc,preset=0x2068:0x1,"
                                 "preset=0x302c:0x10005,preset=0x3030:7");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[2], " INFO command{command=\"device-probe\"}: VQU device attached path=" + card.device());
    EXPECT_EQ(lines[3], "ccsr=0x00000abc autoloader=0x00000001 gs1=5 gs2=7 attach=PASS");
    // Exactly the four reads, in this order, and nothing written.
    EXPECT_EQ(card.record_of("access"),
              (std::vector<std::string>{"access read offset=0x2000 value=0xabc", "access read offset=0x2068 value=0x1",
                                        "access read offset=0x302c value=0x10005",
                                        "access read offset=0x3030 value=0x7"}));
    expect_released(card);
}

TEST(DeviceProbeOnCard, RefusedAttachReleasesTheDeviceBeforeTheReport) {
    Card card;
    const CliResult r = card.run({"device-probe", "--device", card.device()}, "refuse=0xc008ed0a:1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: attach VQU: Operation not permitted (os error 1)\n\nCaused by:\n"
                     "    Operation not permitted (os error 1)\n");
    EXPECT_FALSE(mentions(r.out, "attach=PASS"));
    const std::vector<std::string> requests = card.record_of("request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(mentions(requests[0], "attach-vqu") && mentions(requests[0], "result=-1 errno=1")) << requests[0];
    EXPECT_LT(card.find("request attach-vqu"), card.find("unmap-window"));
    expect_released(card);
}

TEST(LoadOnCard, SixtyFourTilesEndWithTheResultLine) {
    Card card;
    const std::string package = package_of(card, 64);
    const CliResult r = card.load(package);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3],
              " INFO command{command=\"load\"}: application loaded and initial synchronization completed tile_count=64");
    EXPECT_EQ(lines[lines.size() - 2], "tiles=64 directLoad=PASS");
    expect_released(card);
    // After the load: 0x800 to 0x3044 and mark 1, which the card takes once the load is done.
    EXPECT_EQ(card.record_of("final-mark"), std::vector<std::string>{"final-mark value=0x1"});
    EXPECT_EQ(card.record_of("mark "), std::vector<std::string>{"mark value=0x1"});
    EXPECT_TRUE(mentions(card.record_of("exit")[0], " r3044=0x800 "));
    EXPECT_LT(card.find("request detach-host-buffer"), card.find("mark value=0x1"));
}

// After the load (the buffer detached) the front end writes 0x800 to 0x3044, raises mark 1 and
// pauses 100 ms before it releases the device: its writes as the card traced them, and the pause
// bounded from the mark's write to the unmapping of the window.
TEST(LoadOnCard, AfterTheLoadWritesMarksAndPauses) {
    Card card;
    const CliResult r = card.load(load_package("varied-64.vqu"), boot_fixture("boot"), "trace-writes");
    ASSERT_EQ(r.status, 0) << r.err;
    expect_released(card);
    const std::vector<card::RecordLine> lines = card.timed_record();
    const card::RecordLine* detach = card::find_line(lines, "request detach-host-buffer");
    const card::RecordLine* unmap = card::find_line(lines, "unmap-window");
    ASSERT_TRUE(detach && unmap);
    std::vector<const card::RecordLine*> writes;
    for (const card::RecordLine* line = detach; line != unmap; ++line)
        if (starts_with(line->text, "access write")) writes.push_back(line);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0]->text, "access write offset=0x3044 value=0x800");
    // The card may have taken the mark before the write is recorded with the value it then holds.
    EXPECT_TRUE(starts_with(writes[1]->text, "access write offset=0x302c ")) << writes[1]->text;
    EXPECT_EQ(card.record_of("mark "), std::vector<std::string>{"mark value=0x1"});
    EXPECT_GE(unmap->us - writes[1]->us, 100'000);
    EXPECT_LE(unmap->us - writes[1]->us, 1'500'000);
}

// The three input files are read before every signal is blocked, and the device is opened only
// after that: the program's own opens and signal-mask changes, as the card saw them.
TEST(LoadOnCard, InputsAreReadBeforeSignalsAreBlockedAndTheDeviceIsOpenedAfter) {
    Card card;
    const std::string package = load_package("varied-64.vqu");
    const std::string boot = boot_fixture("boot");
    const CliResult r = card.load(package, boot, "host-events");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = card.record();
    const auto index_of = [&](const std::string& prefix) {
        std::vector<std::size_t> found;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (starts_with(lines[i], prefix)) found.push_back(i);
        return found;
    };
    const std::vector<std::size_t> blocks = index_of("host-sigmask how=block ");
    ASSERT_EQ(blocks.size(), 1u) << "one change of the mask";
    // Every signal a terminal sends, at least: SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP.
    const std::uint64_t set = std::stoull(lines[blocks[0]].substr(lines[blocks[0]].find("set=") + 4), nullptr, 16);
    for (const int signal : {1, 2, 3, 15, 20}) EXPECT_NE(set & (std::uint64_t{1} << (signal - 1)), 0u) << signal;
    for (const std::string& input : {package, boot, card.path("card.cfg")}) {
        const std::vector<std::size_t> opens = index_of("host-open path=" + input + " ");
        ASSERT_EQ(opens.size(), 1u) << input;
        EXPECT_LT(opens[0], blocks[0]) << input;
    }
    const std::vector<std::size_t> device = index_of("open path=" + card.device() + " ");
    ASSERT_EQ(device.size(), 1u);
    EXPECT_LT(blocks[0], device[0]);
}

// Under an address-space limit just above what a 2048-tile load needs, the card itself never gives
// out: the load either goes through or the program reports its own allocation failure.
TEST(LoadOnCard, TightAddressSpaceNeverTakesTheCardDown) {
#ifdef VQU_SANITIZED
    GTEST_SKIP() << "the sanitizers need an unlimited address space";
#endif
    for (const int mib : {91, 97}) {
        Card card;
        const std::string command = "cd '" + card.path("") + "' && { ulimit -v " + std::to_string(mib * 1024) +
                                    " && exec env -i PATH=/usr/bin:/bin NO_COLOR=1 LD_PRELOAD='" + VQU_CARD_PRELOAD +
                                    "' VQU_CARD_DEVICE='" + card.device() + "' VQU_CARD_RECORD=record '" + cli_path() +
                                    "' load '" + load_package("varied-2048.vqu") + "' '" + boot_fixture("boot") +
                                    "' card.cfg --device '" + card.device() + "' >out 2>err; }";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << mib;
        const int code = WEXITSTATUS(status);
        EXPECT_TRUE(code == 0 || code == 1) << mib << " MiB: status " << code << "\n" << slurp(card.path("err"));
        if (code == 1) {
            EXPECT_TRUE(starts_with(slurp(card.path("err")), "Error: ")) << slurp(card.path("err"));
        } else {
            expect_released(card);
        }
        EXPECT_TRUE(card.record_of("card-failure").empty()) << mib;
    }
}

TEST(LoadOnCard, TilesReassembledByteForByte) {
    for (const std::string count : {"64", "128", "2048"}) {
        Card card;
        const CliResult r = card.load(load_package("varied-" + count + ".vqu"), boot_fixture("boot"), "",
                                      {"--final-mark", "0"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has_line(r.out, "tiles=" + count + " directLoad=PASS")) << r.out;
        EXPECT_EQ(card.record_of("tile "), lines_of(slurp(load_package("varied-" + count + ".tiles"))));
        EXPECT_EQ(card.record_of("final-mark"),
                  std::vector<std::string>{"final-mark value=" + std::string(count == "64" ? "0x1" : count == "128" ? "0x2" : "0x20")});
        expect_released(card);
    }
}

TEST(LoadOnCard, FinalMarkIsPassedOnUnchanged) {
    Card card;
    const CliResult r = card.load(load_package("varied-128.vqu"), boot_fixture("boot"), "", {"--final-mark", "7"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(card.record_of("final-mark"), std::vector<std::string>{"final-mark value=0x7"});
    EXPECT_EQ(card.record_of("mark "), std::vector<std::string>{"mark value=0x1"});
}

TEST(LoadOnCard, FinalMarkAboveSixteenBitsFailsAfterEveryTile) {
    Card card;
    const CliResult r = card.load(load_package("varied-64.vqu"), boot_fixture("boot"), "", {"--final-mark", "65536"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: invalid device data: HSP mark out of range\n");
    EXPECT_FALSE(mentions(r.out, "directLoad"));
    EXPECT_EQ(card.record_of("tile ").size(), 64u);
    EXPECT_EQ(card.record_of("execute").size(), 1u);
    EXPECT_TRUE(card.record_of("final-mark").empty());
    expect_released(card);
}

TEST(LoadOnCard, BootloaderFiles) {
    const struct {
        std::string file;
        std::string err;  // empty: loads
        std::string zone;
    } cases[] = {
        {"boot_1", "", "autoloader zone=0x2000400 control=0x10013f"},
        {"boot_4096", "", "autoloader zone=0x2001000 control=0x10013f"},
        {"boot_4097", "Error: invalid device data: bootloader exceeds descriptor area\n", ""},
        {"boot_multiple", "Error: invalid device data: multiple bootloader load segments\n", ""},
        {"boot_missing", "Error: invalid device data: missing bootloader segment\n", ""},
        {"boot_nobits", "Error: invalid device data: bootloader segment has no file bytes\n", ""},
    };
    for (const auto& c : cases) {
        Card card;
        const CliResult r = card.load(load_package("varied-64.vqu"), boot_fixture(c.file));
        if (c.err.empty()) {
            EXPECT_EQ(r.status, 0) << c.file << r.err;
            EXPECT_EQ(card.record_of("autoloader")[0], c.zone);
        } else {
            EXPECT_EQ(r.status, 1) << c.file;
            EXPECT_EQ(r.err, c.err);
            EXPECT_FALSE(mentions(r.out, "loading application")) << r.out;
            EXPECT_TRUE(card.record_of("autoloader").empty());
        }
        expect_released(card);
    }
}

TEST(LoadOnCard, BootloaderThatIsNoObjectIsAnElfError) {
    Card card;
    write_text(card.path("boot.txt"), "not an object");
    const CliResult r = card.load(load_package("varied-64.vqu"), card.path("boot.txt"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(starts_with(r.err, "Error: ELF error: ")) << r.err;
    EXPECT_TRUE(mentions(r.err, "\n\nCaused by:\n    ")) << r.err;
}

TEST(LoadOnCard, ConfigurationImages) {
    const struct {
        std::string name;
        std::string image;
        std::string err;
        std::string logged;  // the replay's event, or empty when it is not logged
    } cases[] = {
        {"short", configuration({}).substr(0, 11), "Error: invalid device data: bad configuration image\n", ""},
        {"magic", "VQUCFG2" + configuration({}).substr(7), "Error: invalid device data: bad configuration image\n", ""},
        {"size", configuration({{0x3030, 1}, {0x3030, 2}}).substr(0, 27),
         "Error: invalid device data: bad configuration image size\n", "register_writes=2"},
        {"offset", configuration({{0x3030, 0x1234}, {0x80000, 1}, {0x3044, 0x99}}),
         "Error: invalid device data: configuration offset 0x80000\n", "register_writes=3"},
    };
    for (const auto& c : cases) {
        Card card;
        write_text(card.path("card.cfg"), c.image);
        const CliResult r = card.load(load_package("varied-64.vqu"));
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(mentions(r.out, "replaying device configuration"), !c.logged.empty()) << c.name;
        if (!c.logged.empty()) {
            EXPECT_TRUE(has_line(r.out, " INFO command{command=\"load\"}: replaying device configuration " + c.logged))
                << r.out;
        }
        EXPECT_FALSE(mentions(r.out, "loading application")) << c.name;
        expect_released(card);
        if (c.name == "offset") {
            // The record before the bad one was written, the one after it was not.
            const std::string exit = card.record_of("exit")[0];
            EXPECT_TRUE(mentions(exit, " gs2=0x1234 ")) << exit;
            EXPECT_TRUE(mentions(exit, " r3044=0x0 ")) << exit;
        }
    }
}

TEST(LoadOnCard, ConfigurationRecordsAreWrittenInOrder) {
    Card card;
    write_text(card.path("card.cfg"), configuration({{0x3030, 1}, {0x3030, 0x55}, {0x7fffc, 9}}));
    const CliResult r = card.load(load_package("varied-64.vqu"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(mentions(card.record_of("exit")[0], " gs2=0x55 "));
}

TEST(LoadOnCard, WrongResetAnswer) {
    Card card;
    const CliResult r = card.load(load_package("varied-64.vqu"), boot_fixture("boot"), "reset-answer=0x4079020f");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: invalid device data: unexpected ICU reset response\n");
    EXPECT_TRUE(card.record_of("request start-monitoring").empty());
    expect_released(card);
}

TEST(LoadOnCard, TileCountsThatAreNotWholeBatches) {
    Card card;
    for (std::uint32_t tiles : {63u, 65u, 2049u}) {
        const std::string package = package_of(card, tiles);
        const CliResult r = card.load(package);
        EXPECT_EQ(r.status, 1) << tiles;
        EXPECT_EQ(r.err, "Error: invalid device data: tile count is not complete loader batches\n");
        EXPECT_TRUE(has_line(r.out, " INFO command{command=\"load\"}: loading application tile_count=" +
                                        std::to_string(tiles) + " final_mark=0"))
            << r.out;
        EXPECT_TRUE(card.record_of("autoloader").empty());
        EXPECT_FALSE(mentions(r.out, "directLoad"));
    }
}

TEST(LoadOnCard, TileNotAtTheSecondaryLoaderAddress) {
    Card card;
    const CliResult r = card.load(load_package("misplaced.vqu"));
    EXPECT_EQ(r.status, 1);
    // The 74th tile of the list is number (73 * 37 + 11) % 128.
    EXPECT_EQ(r.err, "Error: invalid device data: tile 24 does not begin at secondary-loader address 0x4c014\n");
    EXPECT_EQ(card.record_of("batch").size(), 1u);
    EXPECT_LT(card.find("request detach-host-buffer"), card.record().size());
    expect_released(card);
}

TEST(LoadOnCard, BatchOverTheTransport) {
    Card card;
    const CliResult r = card.load(load_package("oversized.vqu"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: invalid device data: tile batch exceeds transport\n");
    EXPECT_TRUE(card.record_of("batch").empty());
    EXPECT_LT(card.find("request detach-host-buffer"), card.record().size());
    expect_released(card);
}

// The time-outs take the card's full 2 or 10 seconds; each runs as its own test so they overlap.
// The card traces the host's register writes, so the wait is bounded from the write that started
// it (the autoloader start, or the mark; for a busy card, from when it raised its own mark) to the
// release that followed the report: never shorter than the time-out, and not much longer.
struct Timeout {
    std::string faults;
    std::string err;
    std::size_t batches;
    std::string started;  // the record line, the last of its kind before the release, that started the wait
    std::string released;
    int seconds;
};

void expect_timeout(const Timeout& t) {
    Card card;
    const CliResult r = card.load(load_package("varied-128.vqu"), boot_fixture("boot"), t.faults + ",trace-writes");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, t.err);
    EXPECT_FALSE(mentions(r.out, "directLoad"));
    EXPECT_EQ(card.record_of("batch").size(), t.batches);
    // Guard, attachment and buffer released before the device, so before the report: the
    // registers are restored (no violation at the detach or at exit) and the buffer was detached
    // before it was unmapped (no buffer-unmapped-while-attached).
    if (t.faults.find("mark-stuck") != std::string::npos) {
        EXPECT_LT(card.find("stuck-mark"), card.find("request detach-host-buffer"));
    }
    if (t.batches > 0 || t.faults.find("mark") != std::string::npos) {
        EXPECT_LT(card.find("request detach-host-buffer"), card.find("unmap-window"));
    }
    expect_released(card);

    const std::vector<card::RecordLine> lines = card.timed_record();
    const card::RecordLine* released = card::find_line(lines, t.released);
    ASSERT_NE(released, nullptr) << t.released;
    const card::RecordLine* started = nullptr;
    for (const card::RecordLine& line : lines) {
        if (&line == released) break;
        if (line.text.starts_with(t.started)) started = &line;
    }
    ASSERT_NE(started, nullptr) << t.started;
    const std::int64_t waited = released->us - started->us;
    EXPECT_GE(waited, t.seconds * 1'000'000LL);
    // The margin above: most of a second for a loaded machine to wake the host and release, small
    // enough that a time-out of 11 or 3 seconds is caught too.
    EXPECT_LE(waited, t.seconds * 1'000'000LL + 900'000);
}

TEST(LoadOnCardTimeout, StuckAutoloader) {
    expect_timeout({"stuck-autoloader", "Error: device timeout: hardware autoloader\n", 0, "access write offset=0x2068 ",
                    "unmap-window", 2});
}

TEST(LoadOnCardTimeout, FirstBatchNeverTaken) {
    expect_timeout({"mark-stuck-after=0",
                    "Error: device timeout: bootloader batch 0: device timeout: HSP register 0x302c: expected 0, "
                    "observed 1\n",
                    0, "access write offset=0x302c ", "request detach-host-buffer", 10});
}

TEST(LoadOnCardTimeout, SecondBatchNeverTaken) {
    expect_timeout({"mark-stuck-after=1",
                    "Error: device timeout: bootloader batch 1: device timeout: HSP register 0x302c: expected 0, "
                    "observed 1\n",
                    1, "access write offset=0x302c ", "request detach-host-buffer", 10});
}

TEST(LoadOnCardTimeout, ExecuteNeverAcknowledged) {
    expect_timeout({"mark-stuck-after=2",
                    "Error: device timeout: execute sentinel: device timeout: HSP register 0x302c: expected 0, "
                    "observed 1\n",
                    2, "access write offset=0x302c ", "request detach-host-buffer", 10});
}

TEST(LoadOnCardTimeout, InitialSyncNeverAcknowledged) {
    expect_timeout({"mark-stuck-after=3",
                    "Error: device timeout: application initial sync: device timeout: HSP register 0x302c: expected "
                    "0, observed 2\n",
                    2, "access write offset=0x302c ", "request detach-host-buffer", 10});
}

// SIGINT a second into a load that waits for a card still busy, with a mark of its own as high as
// marks go, when the host comes to execute: the load goes on to its own time-out and report
// instead of being cut off by the signal.
TEST(LoadOnCardTimeout, InterruptWhileTheCardIsBusyBeforeExecuteStaysPending) {
    Card card;
    const std::string command = "cd '" + card.path("") + "' && { env -i PATH=/usr/bin:/bin NO_COLOR=1 LD_PRELOAD='" +
                                VQU_CARD_PRELOAD + "' VQU_CARD_DEVICE='" + card.device() + "' VQU_CARD_RECORD=record " +
                                "VQU_CARD_FAULTS=busy-before-execute=0xffff '" + cli_path() + "' load '" +
                                load_package("varied-64.vqu") + "' '" + boot_fixture("boot") +
                                "' card.cfg --device '" + card.device() +
                                "' >out 2>err & pid=$!; sleep 1; kill -INT $pid; wait $pid; echo $? >status; }";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(slurp(card.path("status")), "1\n");
    EXPECT_EQ(slurp(card.path("err")),
              "Error: device timeout: before execute sentinel: device timeout: HSP register 0x302c: expected 0, observed "
              "65535\n");
    EXPECT_EQ(card.record_of("batch").size(), 1u);
    expect_released(card);
    // Waited its full time from the moment the card raised its mark.
    const std::vector<card::RecordLine> lines = card.timed_record();
    const card::RecordLine* busy = card::find_line(lines, "busy value=0xffff");
    const card::RecordLine* detach = card::find_line(lines, "request detach-host-buffer");
    ASSERT_TRUE(busy && detach);
    EXPECT_GE(detach->us - busy->us, 10'000'000);
    EXPECT_LE(detach->us - busy->us, 10'900'000);
}

}  // namespace
}  // namespace vqu::testing
