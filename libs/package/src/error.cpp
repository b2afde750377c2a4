/*
 * Builds the texts of the lower errors and wraps them in PackageError. Each wrapping constructor
 * copies the lower error's message as the detail and links that error, through share(), as the
 * cause; only Invalid has no cause.
 */
#include "vqu/package/error.hpp"

#include <fmt/format.h>

#include "vqu/support/text.hpp"

namespace vqu::package {

namespace {

// For example, a 2-byte bad sequence after 5 valid bytes reads "invalid utf-8 sequence of 2 bytes
// from index 5".
std::string describe_utf8(std::size_t valid_up_to, std::optional<std::size_t> error_len) {
    if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

}  // namespace

Utf8Error::Utf8Error(std::size_t valid_up_to, std::optional<std::size_t> error_len)
    : SharedError(describe_utf8(valid_up_to, error_len)), valid_up_to_(valid_up_to), error_len_(error_len) {}

std::optional<Utf8Error> Utf8Error::check(std::string_view text) {
    const std::optional<Utf8Fault> fault = first_utf8_fault(text);
    if (!fault) return std::nullopt;
    return Utf8Error(fault->valid_up_to, fault->error_len);
}

NotInSchema::NotInSchema(std::uint16_t value)
    : SharedError(fmt::format("Enum value or union discriminant {} was not present in the schema.", value)),
      value_(value) {}

PackageError::PackageError(const CapnpError& error) : PackageError(Kind::Capnp, error.message(), error.share()) {}
PackageError::PackageError(const OsError& error) : PackageError(Kind::Io, error.message(), error.share()) {}
PackageError::PackageError(const Utf8Error& error) : PackageError(Kind::Utf8, error.message(), error.share()) {}
PackageError::PackageError(const NotInSchema& error)
    : PackageError(Kind::SchemaEnum, error.message(), error.share()) {}

// A plain Error of the same text becomes the cause, so Io errors carry a cause even without an
// error number.
PackageError PackageError::io(std::string text) {
    auto cause = std::make_shared<Error>(text);
    return PackageError(Kind::Io, std::move(text), std::move(cause));
}

PackageError PackageError::invalid(std::string message) {
    return PackageError(Kind::Invalid, std::move(message), nullptr);
}

}  // namespace vqu::package
