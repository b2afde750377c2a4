/*
 * Checks the driver's error type: the text each kind shows, the cause kept as source, and the
 * debug rendering. io_error reads errno unless given a number, and wraps the OS text in an OsError
 * cause. Package and ELF errors convert into a DriverError that keeps the original as its cause.
 * share copies an error behind the base class without losing its dynamic type.
 */
#include "vqu/driver/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace vqu::driver {
namespace {

TEST(DriverError, IoCarriesTheOperationAndTheOsErrorAsCause) {
    // errno is set just before the call because io_error reads it when no number is passed.
    errno = ENOENT;
    const DriverError e = io_error("open VQU device");
    EXPECT_EQ(e.kind(), DriverError::Kind::Io);
    // The text is the operation, the OS message and "(os error N)".
    EXPECT_STREQ(e.what(), "open VQU device: No such file or directory (os error 2)");
    EXPECT_EQ(e.operation(), "open VQU device");
    ASSERT_NE(e.source(), nullptr);
    EXPECT_STREQ(e.source()->what(), "No such file or directory (os error 2)");
    EXPECT_NE(dynamic_cast<const OsError*>(e.source().get()), nullptr);
    // The OsError ends the cause chain.
    EXPECT_EQ(e.source()->source(), nullptr);
    EXPECT_EQ(e.debug(),
              R"x(Io { operation: "open VQU device", source: No such file or directory (os error 2) })x");
}

TEST(DriverError, IoTakesAnExplicitErrorNumberOverErrno) {
    errno = ENOENT;
    // The explicit EINVAL wins over the ENOENT left in errno.
    const DriverError e = io_error("block device interrupt signals", EINVAL);
    EXPECT_STREQ(e.what(), "block device interrupt signals: Invalid argument (os error 22)");
}

TEST(DriverError, TextCasesHaveNoCause) {
    const DriverError invalid = DriverError::invalid("NUL in path");
    EXPECT_EQ(invalid.kind(), DriverError::Kind::Invalid);
    EXPECT_STREQ(invalid.what(), "invalid device data: NUL in path");
    EXPECT_EQ(invalid.source(), nullptr);
    EXPECT_EQ(invalid.debug(), R"(Invalid("NUL in path"))");

    const DriverError timeout = DriverError::timeout("hardware \"autoloader\"");
    EXPECT_EQ(timeout.kind(), DriverError::Kind::Timeout);
    EXPECT_STREQ(timeout.what(), "device timeout: hardware \"autoloader\"");
    EXPECT_EQ(timeout.source(), nullptr);
    // Debug output escapes quotes inside the text.
    EXPECT_EQ(timeout.debug(), R"(Timeout("hardware \"autoloader\""))");
}

TEST(DriverError, PackageAndElfWrapTheirErrorAsCause) {
    // A PackageError converts directly into a DriverError of kind Package.
    const DriverError package = package::PackageError::invalid("application has no tiles");
    EXPECT_EQ(package.kind(), DriverError::Kind::Package);
    EXPECT_STREQ(package.what(), "package error: invalid package: application has no tiles");
    ASSERT_NE(package.source(), nullptr);
    EXPECT_NE(dynamic_cast<const package::PackageError*>(package.source().get()), nullptr);
    EXPECT_STREQ(package.source()->what(), "invalid package: application has no tiles");

    const DriverError elf = elf::ObjectError("file too short for the ELF header");
    EXPECT_EQ(elf.kind(), DriverError::Kind::Elf);
    EXPECT_STREQ(elf.what(), "ELF error: file too short for the ELF header");
    ASSERT_NE(elf.source(), nullptr);
    EXPECT_NE(dynamic_cast<const elf::ObjectError*>(elf.source().get()), nullptr);
    EXPECT_EQ(elf.debug(), "Elf(file too short for the ELF header)");
    EXPECT_EQ(package.debug(), "Package(invalid package: application has no tiles)");
}

TEST(DriverError, ShareKeepsTheDynamicType) {
    const DriverError e = DriverError::timeout("x");
    // share returns a base-class pointer whose object is still a DriverError with its kind.
    const std::shared_ptr<const Error> shared = e.share();
    const auto* copy = dynamic_cast<const DriverError*>(shared.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->kind(), DriverError::Kind::Timeout);
}

}  // namespace
}  // namespace vqu::driver
