#include "vqu/package/error.hpp"

#include <fmt/format.h>

#include "vqu/support/text.hpp"

namespace vqu::package {

namespace {

std::string describe_utf8(std::size_t valid_up_to, std::optional<std::size_t> error_len) {
    if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

}  // namespace

Utf8Error::Utf8Error(std::size_t valid_up_to, std::optional<std::size_t> error_len)
    : Error(describe_utf8(valid_up_to, error_len)), valid_up_to_(valid_up_to), error_len_(error_len) {}

std::optional<Utf8Error> Utf8Error::check(std::string_view text) {
    const std::optional<Utf8Fault> fault = first_utf8_fault(text);
    if (!fault) return std::nullopt;
    return Utf8Error(fault->valid_up_to, fault->error_len);
}

NotInSchema::NotInSchema(std::uint16_t value)
    : Error(fmt::format("Enum value or union discriminant {} was not present in the schema.", value)),
      value_(value) {}

PackageError::PackageError(Kind kind, std::string detail, std::shared_ptr<const Error> source)
    : Error(
          [&] {
              switch (kind) {
                  case Kind::Capnp: return fmt::format("Cap'n Proto error: {}", detail);
                  case Kind::Io: return fmt::format("I/O error: {}", detail);
                  case Kind::Utf8: return fmt::format("invalid UTF-8 text: {}", detail);
                  case Kind::SchemaEnum: return fmt::format("unknown schema enum value: {}", detail);
                  case Kind::Invalid: break;
              }
              return fmt::format("invalid package: {}", detail);
          }(),
          std::move(source)),
      kind_(kind),
      detail_(std::move(detail)) {}

PackageError::PackageError(const CapnpError& error) : PackageError(Kind::Capnp, error.message(), error.share()) {}
PackageError::PackageError(const OsError& error) : PackageError(Kind::Io, error.message(), error.share()) {}
PackageError::PackageError(const Utf8Error& error) : PackageError(Kind::Utf8, error.message(), error.share()) {}
PackageError::PackageError(const NotInSchema& error)
    : PackageError(Kind::SchemaEnum, error.message(), error.share()) {}

PackageError PackageError::io(std::string text) {
    auto cause = std::make_shared<Error>(text);
    return PackageError(Kind::Io, std::move(text), std::move(cause));
}

PackageError PackageError::invalid(std::string message) {
    return PackageError(Kind::Invalid, std::move(message), nullptr);
}

std::string PackageError::debug_string() const {
    if (kind_ == Kind::Invalid) return fmt::format("{}(\"{}\")", kind_name(kind_), detail_);
    return fmt::format("{}({})", kind_name(kind_), detail_);
}

std::string_view kind_name(PackageError::Kind kind) {
    switch (kind) {
        case PackageError::Kind::Capnp: return "Capnp";
        case PackageError::Kind::Io: return "Io";
        case PackageError::Kind::Utf8: return "Utf8";
        case PackageError::Kind::SchemaEnum: return "SchemaEnum";
        case PackageError::Kind::Invalid: return "Invalid";
    }
    return "Invalid";
}

}  // namespace vqu::package
