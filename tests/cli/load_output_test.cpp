// load whose standard output is already lost: the run has failed, so the card is not changed. A
// caller that retries a failed run must not find a card that was loaded and started behind it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cli_runner.hpp"
#include "record_file.hpp"

namespace vqu::testing {
namespace {

std::vector<std::string> starting_with(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

TEST(LoadWithoutOutput, TheCardIsNotChanged) {
    struct Stream {
        std::string name;
        bool closed;
        std::string os_error;
    };
    const std::vector<Stream> streams = {{"/dev/full", false, "No space left on device (os error 28)"},
                                         {"closed", true, "Bad file descriptor (os error 9)"}};
    for (const Stream& stream : streams) {
        // All log lines: "starting command", the first of them, is lost before the device is opened.
        // The driver's alone: "opening VQU device" is lost inside the open, and the card is attached
        // and let go again, but neither reset, configured nor loaded.
        for (const std::string filter : {"info", "vqu_driver"}) {
            SCOPED_TRACE(stream.name + ", log filter " + filter);
            TempDir dir;
            const std::string package = dir / "app.vqu";
            ASSERT_EQ(run_cli({"package-runtime-fixture", link_fixture("runtime"), "-o", package, "--tiles", "64"},
                              {{"VQU_LOG", "off"}})
                          .status,
                      0);
            write_text(dir / "card.cfg", std::string("VQUCFG1\0\0\0\0\0", 12));
            CliOptions options;
            options.env = {{"VQU_LOG", filter},
                           {"LD_PRELOAD", VQU_CARD_PRELOAD},
                           {"VQU_CARD_DEVICE", dir / "vqu0"},
                           {"VQU_CARD_RECORD", dir / "record"}};
            if (stream.closed)
                options.close_stdout = true;
            else
                options.stdout_path = stream.name;
            const CliResult r = run_cli_with(
                {"load", package, boot_fixture("boot"), dir / "card.cfg", "--device", dir / "vqu0"}, options);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Error: write standard output\n\nCaused by:\n    " + stream.os_error + "\n");
            // No record at all when the card was never opened.
            const std::vector<std::string> record = card::record_texts(dir / "record");
            // A closed standard output is known lost from the start, whatever the filter.
            if (stream.closed || filter == "info") {
                EXPECT_TRUE(starting_with(record, "open").empty());
            } else {
                EXPECT_EQ(starting_with(record, "request"),
                          (std::vector<std::string>{starting_with(record, "request attach-vqu").at(0),
                                                    starting_with(record, "request set-vqu-id").at(0)}));
                EXPECT_EQ(starting_with(record, "close").size(), 1u);
            }
            for (const std::string prefix : {"access", "autoloader", "batch", "tile", "mark", "violation"})
                EXPECT_TRUE(starting_with(record, prefix).empty()) << prefix;
        }
    }
}

}  // namespace
}  // namespace vqu::testing
