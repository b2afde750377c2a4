// The one error type of vqu_package. Four cases wrap a lower error (the Cap'n Proto runtime, input
// and output including compression, UTF-8 decoding, an unknown enumerant) and link it as the
// cause; `Invalid` carries a message written where a rule fails and has no cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vqu/support/error.hpp"

namespace vqu::package {

// An error reported by the Cap'n Proto runtime, holding its description only.
class CapnpError : public SharedError<CapnpError> {
public:
    explicit CapnpError(std::string description) : SharedError(std::move(description)) {}
};

// A text field that is not well-formed UTF-8: the length of its valid prefix and the length of
// the ill-formed sequence found there (none when the text ends inside a sequence).
class Utf8Error : public SharedError<Utf8Error> {
public:
    Utf8Error(std::size_t valid_up_to, std::optional<std::size_t> error_len);
    std::size_t valid_up_to() const noexcept { return valid_up_to_; }
    std::optional<std::size_t> error_len() const noexcept { return error_len_; }

    // Nothing when `text` is well-formed, else the first fault.
    static std::optional<Utf8Error> check(std::string_view text);

private:
    std::size_t valid_up_to_;
    std::optional<std::size_t> error_len_;
};

// A 16-bit enumerant or discriminant that the schema does not define.
class NotInSchema : public SharedError<NotInSchema> {
public:
    explicit NotInSchema(std::uint16_t value);
    std::uint16_t value() const noexcept { return value_; }

private:
    std::uint16_t value_;
};

enum class PackageErrorKind { Capnp, Io, Utf8, SchemaEnum, Invalid };

// `detail()` is the rule's message of `Invalid` and the inner error's display text of the other
// cases, which link that error as their cause.
class PackageError : public CaseError<PackageError, PackageErrorKind> {
public:
    static constexpr ErrorCase kCases[] = {
        {"Capnp", "Cap'n Proto error: "},
        {"Io", "I/O error: "},
        {"Utf8", "invalid UTF-8 text: "},
        {"SchemaEnum", "unknown schema enum value: "},
        {"Invalid", "invalid package: "},
    };

    // The conversions by which lower failures pass up unchanged.
    PackageError(const CapnpError& error);   // Capnp
    PackageError(const OsError& error);      // Io
    PackageError(const Utf8Error& error);    // Utf8
    PackageError(const NotInSchema& error);  // SchemaEnum

    // An input or output failure that has no error number, such as libzstd's error texts.
    static PackageError io(std::string text);
    static PackageError invalid(std::string message);

private:
    PackageError(Kind kind, std::string detail, std::shared_ptr<const Error> source)
        : CaseError(kind, std::move(detail), std::move(source)) {}
};

}  // namespace vqu::package
