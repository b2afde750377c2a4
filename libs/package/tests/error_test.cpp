/*
 * Checks each way a PackageError is built: its kind, its display text, its debug text and its
 * cause. It also checks that share() keeps the dynamic type. Utf8Error::check is checked to report
 * where valid text ends and how long the first fault is.
 */
#include "vqu/package/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace vqu::package {
namespace {

TEST(PackageError, DisplayTextsAndCauses) {
    struct Case {
        PackageError error;
        PackageError::Kind kind;
        const char* display;
        const char* cause;  // nullptr: none
        const char* debug;
    };
    // The display text is a kind prefix before the cause's text. The debug text wraps the cause in
    // the kind's name. Invalid is the only case with no cause, and its debug text quotes the
    // detail.
    const Case cases[] = {
        {PackageError(CapnpError("Message is too large.")), PackageError::Kind::Capnp,
         "Cap'n Proto error: Message is too large.", "Message is too large.", "Capnp(Message is too large.)"},
        {PackageError(OsError(ENOSPC)), PackageError::Kind::Io, "I/O error: No space left on device (os error 28)",
         "No space left on device (os error 28)", "Io(No space left on device (os error 28))"},
        {PackageError::io("Destination buffer is too small"), PackageError::Kind::Io,
         "I/O error: Destination buffer is too small", "Destination buffer is too small",
         "Io(Destination buffer is too small)"},
        {PackageError(Utf8Error(3, 1)), PackageError::Kind::Utf8,
         "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 3",
         "invalid utf-8 sequence of 1 bytes from index 3", "Utf8(invalid utf-8 sequence of 1 bytes from index 3)"},
        {PackageError(NotInSchema(2)), PackageError::Kind::SchemaEnum,
         "unknown schema enum value: Enum value or union discriminant 2 was not present in the schema.",
         "Enum value or union discriminant 2 was not present in the schema.",
         "SchemaEnum(Enum value or union discriminant 2 was not present in the schema.)"},
        {PackageError::invalid("application has no tiles"), PackageError::Kind::Invalid,
         "invalid package: application has no tiles", nullptr, "Invalid(\"application has no tiles\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_STREQ(c.error.what(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        if (c.cause == nullptr) {
            EXPECT_EQ(c.error.source(), nullptr);
        } else {
            ASSERT_NE(c.error.source(), nullptr);
            EXPECT_STREQ(c.error.source()->what(), c.cause);
        }
        // Shared as a cause of another error, the dynamic type survives.
        const auto shared = c.error.share();
        // A PackageError behind the shared pointer must keep its kind, so callers can still branch
        // on it through the cause chain.
        ASSERT_NE(dynamic_cast<const PackageError*>(shared.get()), nullptr);
        EXPECT_EQ(dynamic_cast<const PackageError&>(*shared).kind(), c.kind);
    }
}

TEST(Utf8Error, FirstFaultAndItsLength) {
    struct Case {
        std::string text;
        // The pair holds valid_up_to and error_len. A missing length means the text ended inside a
        // sequence rather than holding a bad byte.
        std::optional<std::pair<std::size_t, std::optional<std::size_t>>> fault;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"vqu21", std::nullopt},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},  // NUL is a character like any other
        {"ab\xFF", {{2, 1}}},
        {"\x80", {{0, 1}}},
        {"\xC0\xAF", {{0, 1}}},              // overlong lead
        {"x\xE0\x80\x80", {{1, 1}}},         // overlong three-byte form
        {"\xED\xA0\x80", {{0, 1}}},          // surrogate
        {"\xF4\x90\x80\x80", {{0, 1}}},      // past U+10FFFF
        {"\xE2\x82x", {{0, 2}}},             // broken third byte
        {"ok\xE2\x82", {{2, std::nullopt}}},  // ends inside a sequence
        {"\xF0\x9F\x98", {{0, std::nullopt}}},
    };
    for (const Case& c : cases) {
        // PrintToString escapes the non-ASCII bytes, so a failing case stays readable.
        SCOPED_TRACE(testing::PrintToString(c.text));
        const auto error = Utf8Error::check(c.text);
        ASSERT_EQ(error.has_value(), c.fault.has_value());
        if (!error) continue;
        EXPECT_EQ(error->valid_up_to(), c.fault->first);
        EXPECT_EQ(error->error_len(), c.fault->second);
    }
    // An incomplete sequence is worded differently from the "invalid ... of N bytes" form.
    EXPECT_STREQ(Utf8Error(2, std::nullopt).what(), "incomplete utf-8 byte sequence from index 2");
}

}  // namespace
}  // namespace vqu::package
