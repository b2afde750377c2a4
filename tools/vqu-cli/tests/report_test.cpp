/*
 * Checks render_report's text for errors with zero, one or several causes. Also checks that
 * read_file_with_context throws a vqu::Error whose report names the path and whose cause is the
 * operating system's error object. Expected reports are compared whole, so spacing, numbering and
 * line breaks are all fixed by these tests.
 */
#include "report.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "context.hpp"

namespace vqu::cli {
namespace {

// An error whose causes are the given texts, from the direct cause inward.
vqu::Error chain(const std::string& text, std::vector<std::string> causes) {
    std::shared_ptr<const vqu::Error> source;
    // Walking the causes from the last one makes each new error wrap the one built before it, so
    // causes[0] ends up as the direct source of the returned error.
    for (auto it = causes.rbegin(); it != causes.rend(); ++it) source = std::make_shared<vqu::Error>(*it, source);
    return vqu::Error(text, source);
}

TEST(Report, Forms) {
    struct Case {
        const char* what;
        vqu::Error error;
        std::string report;
    };
    // One cause is shown without a number. Several are numbered from 0 and right-aligned, so "10:"
    // ends where "0:" does, and their continuation lines are indented to the text after the colon.
    // Every line break in a cause, a trailing one included, starts a new indented line, while the
    // top error's text is printed unindented.
    const Case cases[] = {
        {"no cause", chain("No such file or directory (os error 2)", {}),
         "Error: No such file or directory (os error 2)\n"},
        {"one cause", chain("read a.o", {"Permission denied (os error 13)"}),
         "Error: read a.o\n\nCaused by:\n    Permission denied (os error 13)\n"},
        {"two causes", chain("top", {"middle", "bottom"}),
         "Error: top\n\nCaused by:\n    0: middle\n    1: bottom\n"},
        {"eleven causes keep the column",
         chain("t", {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10"}),
         "Error: t\n\nCaused by:\n    0: c0\n    1: c1\n    2: c2\n    3: c3\n    4: c4\n    5: c5\n    6: c6\n"
         "    7: c7\n    8: c8\n    9: c9\n   10: c10\n"},
        {"one cause over lines", chain("top", {"first\nsecond\n\nfourth"}),
         "Error: top\n\nCaused by:\n    first\n    second\n    \n    fourth\n"},
        {"several causes over lines", chain("top", {"a1\na2", "b1\nb2\n"}),
         "Error: top\n\nCaused by:\n    0: a1\n       a2\n    1: b1\n       b2\n       \n"},
        {"the text itself over lines", chain("line one\nline two", {"cause"}),
         "Error: line one\nline two\n\nCaused by:\n    cause\n"},
        {"empty texts", chain("", {""}), "Error: \n\nCaused by:\n    \n"},
    };
    for (const Case& c : cases) EXPECT_EQ(render_report(c.error), c.report) << c.what;
}

TEST(Report, WrappingErrorShowsTheInnerTextTwice) {
    const vqu::OsError os(ENOENT);
    // render_report does not drop a cause whose text already appears in the outer message, so the
    // operating system's text is printed twice.
    const vqu::Error device("open VQU device: " + os.message(), os.share());
    EXPECT_EQ(render_report(device), "Error: open VQU device: " + os.message() + "\n\nCaused by:\n    " +
                                         os.message() + "\n");
}

TEST(ReadContext, MissingFile) {
    const std::string path = "/nonexistent/dir/a.o";
    try {
        read_file_with_context(path);
        FAIL() << "read succeeded";
    } catch (const vqu::Error& e) {
        EXPECT_EQ(render_report(e), "Error: read /nonexistent/dir/a.o\n\nCaused by:\n    "
                                    "No such file or directory (os error 2)\n");
        // The cause is the operating system's error itself, not a copy of its text.
        ASSERT_NE(e.source(), nullptr);
        const auto* os = dynamic_cast<const vqu::OsError*>(e.source().get());
        ASSERT_NE(os, nullptr);
        EXPECT_EQ(os->code(), ENOENT);
    }
}

TEST(ReadContext, PathShownWithReplacementCharacters) {
    try {
        // The byte 0xff is not valid UTF-8; what() shows it as U+FFFD, the bytes EF BF BD, and
        // leaves the rest of the path unchanged.
        read_file_with_context("/nonexistent/\xff.o");
        FAIL() << "read succeeded";
    } catch (const vqu::Error& e) {
        EXPECT_EQ(std::string(e.what()), "read /nonexistent/\xef\xbf\xbd.o");
    }
}

TEST(ReadContext, ReadsAnExistingFile) {
    // Files under /proc report a size of zero, so a non-empty result shows the content comes from
    // reading to the end.
    EXPECT_FALSE(read_file_with_context("/proc/self/cmdline").empty());
}

}  // namespace
}  // namespace vqu::cli
