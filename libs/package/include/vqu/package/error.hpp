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
class CapnpError : public Error {
public:
    explicit CapnpError(std::string description) : Error(std::move(description)) {}
    std::shared_ptr<const Error> share() const override { return std::make_shared<CapnpError>(*this); }
};

// A text field that is not well-formed UTF-8: the length of its valid prefix and the length of
// the ill-formed sequence found there (none when the text ends inside a sequence).
class Utf8Error : public Error {
public:
    Utf8Error(std::size_t valid_up_to, std::optional<std::size_t> error_len);
    std::size_t valid_up_to() const noexcept { return valid_up_to_; }
    std::optional<std::size_t> error_len() const noexcept { return error_len_; }
    std::shared_ptr<const Error> share() const override { return std::make_shared<Utf8Error>(*this); }

    // Nothing when `text` is well-formed, else the first fault.
    static std::optional<Utf8Error> check(std::string_view text);

private:
    std::size_t valid_up_to_;
    std::optional<std::size_t> error_len_;
};

// A 16-bit enumerant or discriminant that the schema does not define.
class NotInSchema : public Error {
public:
    explicit NotInSchema(std::uint16_t value);
    std::uint16_t value() const noexcept { return value_; }
    std::shared_ptr<const Error> share() const override { return std::make_shared<NotInSchema>(*this); }

private:
    std::uint16_t value_;
};

class PackageError : public Error {
public:
    enum class Kind { Capnp, Io, Utf8, SchemaEnum, Invalid };

    // The conversions by which lower failures pass up unchanged.
    PackageError(const CapnpError& error);   // Capnp
    PackageError(const OsError& error);      // Io
    PackageError(const Utf8Error& error);    // Utf8
    PackageError(const NotInSchema& error);  // SchemaEnum

    // An input or output failure that has no error number, such as libzstd's error texts.
    static PackageError io(std::string text);
    static PackageError invalid(std::string message);

    Kind kind() const noexcept { return kind_; }
    // The rule's message of `Invalid`; the inner error's display text of the other cases.
    const std::string& detail() const noexcept { return detail_; }
    // The case name and the carried value, e.g. `Invalid("application has no tiles")`.
    std::string debug_string() const;

    std::shared_ptr<const Error> share() const override { return std::make_shared<PackageError>(*this); }

private:
    PackageError(Kind kind, std::string detail, std::shared_ptr<const Error> source);

    Kind kind_;
    std::string detail_;
};

std::string_view kind_name(PackageError::Kind kind);

}  // namespace vqu::package
