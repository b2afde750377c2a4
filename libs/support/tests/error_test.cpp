/*
 * Tests the case-table error base through SampleError, a two-kind error whose table gives each
 * kind its name and display prefix. The tests check that the displayed text is the prefix followed
 * by the detail, that only the wrapping case keeps a cause, and that debug output quotes texts but
 * not wrapped errors. They also check that a shared copy keeps its dynamic type, and how
 * debug_quoted() escapes text.
 */
#include "vqu/support/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vqu {
namespace {

enum class SampleKind { Wrap, Note };

// The smallest library error: one wrapping case and one case that carries a text.
class SampleError : public CaseError<SampleError, SampleKind> {
public:
    // The entries line up with SampleKind in order, as the tests check: Wrap is named "Wrap" and
    // shows "wrapped: ", while Note shows "note: ".
    static constexpr ErrorCase kCases[] = {{"Wrap", "wrapped: "}, {"Note", "note: "}};

    // Wrapping keeps the OsError's message as the detail and a shared copy of the OsError as
    // source().
    SampleError(const OsError& cause) : CaseError(Kind::Wrap, cause.message(), cause.share()) {}
    static SampleError note(std::string text) { return SampleError(std::move(text)); }

private:
    // Being private and explicit, this constructor is reached with a bare text only through
    // note().
    explicit SampleError(std::string text) : CaseError(Kind::Note, std::move(text)) {}
};

TEST(CaseError, DisplayDetailAndCauseFollowTheCaseTable) {
    const SampleError wrap = OsError(2);
    EXPECT_EQ(wrap.kind(), SampleKind::Wrap);
    EXPECT_STREQ(wrap.what(), "wrapped: No such file or directory (os error 2)");
    EXPECT_EQ(wrap.detail(), "No such file or directory (os error 2)");
    ASSERT_NE(wrap.source(), nullptr);
    EXPECT_NE(dynamic_cast<const OsError*>(wrap.source().get()), nullptr);
    EXPECT_EQ(SampleError::kind_name(wrap.kind()), "Wrap");

    const SampleError note = SampleError::note("x \"y\"");
    EXPECT_STREQ(note.what(), "note: x \"y\"");
    EXPECT_EQ(note.source(), nullptr);
}

TEST(CaseError, DebugQuotesTextsButNotWrappedErrors) {
    // With errno 28 the Wrap case shows its detail bare inside the parentheses, while a Note's
    // text is quoted with its inner quotes escaped.
    EXPECT_EQ(SampleError(OsError(28)).debug(), "Wrap(No space left on device (os error 28))");
    EXPECT_EQ(SampleError::note("duplicate symbol \"f\"").debug(), R"(Note("duplicate symbol \"f\""))");
}

TEST(CaseError, ShareKeepsTheDynamicType) {
    const std::shared_ptr<const Error> shared = SampleError::note("n").share();
    const auto* copy = dynamic_cast<const SampleError*>(shared.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->kind(), SampleKind::Note);
    EXPECT_EQ(copy->detail(), "n");

    // An OsError shares as an OsError too, so its code survives.
    const std::shared_ptr<const Error> os = OsError(13).share();
    ASSERT_NE(dynamic_cast<const OsError*>(os.get()), nullptr);
    EXPECT_EQ(dynamic_cast<const OsError&>(*os).code(), 13);
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
    const struct {
        std::string text;
        const char* quoted;
    } cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a \"b\" c\\d", R"("a \"b\" c\\d")"},
        {"line\nbreak\ttab\rreturn", R"("line\nbreak\ttab\rreturn")"},
        {std::string("nul\0end", 7), R"("nul\0end")"},
        {"bell\x07 esc\x1b del\x7f", R"("bell\u{7} esc\u{1b} del\u{7f}")"},
        {"caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \xff\""},  // bytes from 0x80 up pass as they are
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace vqu
