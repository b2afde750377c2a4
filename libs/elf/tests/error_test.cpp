/*
 * Checks how each error kind builds its text and cause: link and tool errors carry only a prefixed
 * message, while reader and OS errors convert implicitly into an error that prefixes their text
 * and keeps them as the source.
 */
#include "vqu/elf/error.hpp"

#include <gtest/gtest.h>

namespace vqu::elf {
namespace {

TEST(ElfError, LinkHasTextAndNoCause) {
    ElfError e = ElfError::link("duplicate symbol f");
    EXPECT_EQ(e.kind(), ElfError::Kind::Link);
    EXPECT_STREQ(e.what(), "link error: duplicate symbol f");
    EXPECT_EQ(e.source(), nullptr);
    EXPECT_EQ(e.debug(), "Link(\"duplicate symbol f\")");
}

TEST(ElfError, ToolHasTextAndNoCause) {
    ElfError e = ElfError::tool("kelc exited with status 3");
    EXPECT_STREQ(e.what(), "tool failed: kelc exited with status 3");
    EXPECT_EQ(e.source(), nullptr);
}

TEST(ElfError, ObjectWrapsReaderErrorAsCause) {
    ElfError e = ObjectError("section index out of range");
    EXPECT_EQ(e.kind(), ElfError::Kind::Object);
    EXPECT_STREQ(e.what(), "object error: section index out of range");
    ASSERT_NE(e.source(), nullptr);
    EXPECT_STREQ(e.source()->what(), "section index out of range");
    EXPECT_NE(dynamic_cast<const ObjectError*>(e.source().get()), nullptr);
    // Unlike the link case, the debug form shows the wrapped text without quotes.
    EXPECT_EQ(e.debug(), "Object(section index out of range)");
}

TEST(ElfError, IoWrapsOsErrorAsCause) {
    ElfError e = OsError(2);
    EXPECT_EQ(e.kind(), ElfError::Kind::Io);
    EXPECT_STREQ(e.what(), "I/O error: No such file or directory (os error 2)");
    ASSERT_NE(e.source(), nullptr);
    EXPECT_STREQ(e.source()->what(), "No such file or directory (os error 2)");
}

TEST(ElfError, ShareKeepsDynamicType) {
    ElfError e = ElfError::link("x");
    // The shared pointer is typed as a base, so the cast back shows that no slicing to that base
    // happened.
    auto shared = e.share();
    auto* back = dynamic_cast<const ElfError*>(shared.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->kind(), ElfError::Kind::Link);
}

}  // namespace
}  // namespace vqu::elf
