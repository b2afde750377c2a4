// The error base of every library. An error has a fixed display text and, when it wraps a lower
// error, a link to that error as its cause; the front end walks the links to print the chain.
// Causes are shared and immutable so that an error can be copied while it is thrown.
//
// Each library's own error is a CaseError: one case of the library's Kind enum, the text the case
// carries, and a display text that is the case's fixed prefix followed by that text. The cases,
// their names and their prefixes are one table in the library's error header, so a case is
// described in one place and every library's error offers the same accessors.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace vqu {

class Error : public std::exception {
public:
    explicit Error(std::string message, std::shared_ptr<const Error> source = nullptr)
        : message_(std::move(message)), source_(std::move(source)) {}

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    const std::shared_ptr<const Error>& source() const noexcept { return source_; }

    // A copy of the dynamic type, so a caught error can become another error's cause.
    virtual std::shared_ptr<const Error> share() const { return std::make_shared<Error>(*this); }

private:
    std::string message_;
    std::shared_ptr<const Error> source_;
};

// Gives the error class `Self` (derived from `Base`) its share(), a copy of `Self`.
template <typename Self, typename Base = Error>
class SharedError : public Base {
public:
    using Base::Base;
    std::shared_ptr<const Error> share() const override {
        return std::make_shared<Self>(static_cast<const Self&>(*this));
    }
};

// An operating-system error, displayed as "<description> (os error N)".
class OsError : public SharedError<OsError> {
public:
    explicit OsError(int code);
    int code() const noexcept { return code_; }

protected:
    // For an error that the system would report with `code` but that is told in words of its own.
    OsError(int code, std::string message) : SharedError(std::move(message)), code_(code) {}

private:
    int code_;
};

// Throws OsError for the current errno.
[[noreturn]] void throw_errno();

// `text` in double quotes as a debug form shows it: quotes and backslashes escaped, and control
// characters written as escapes so that the form stays on one line and reads unambiguously.
std::string debug_quoted(std::string_view text);

// One case of a library's error table: its name in the debug form and the prefix of its display.
struct ErrorCase {
    std::string_view name;
    std::string_view prefix;
};

// The base of a library's error `Self`, whose cases are the enum `K`. `Self` declares
// `static constexpr ErrorCase kCases[]`, one entry per case in the enum's order.
template <typename Self, typename K>
class CaseError : public SharedError<Self> {
public:
    using Kind = K;

    Kind kind() const noexcept { return kind_; }
    // The text written where the failure was found, or, for a case that wraps a lower error, that
    // error's display text.
    const std::string& detail() const noexcept { return detail_; }

    static std::string_view kind_name(Kind kind) { return Self::kCases[static_cast<std::size_t>(kind)].name; }

    // The case name and, in parentheses, what the case carries: a text in double quotes, a wrapped
    // error as its own display text. Link("duplicate symbol f"), Io(No space left on device (os
    // error 28)).
    virtual std::string debug() const {
        std::string carried = this->source() ? detail_ : debug_quoted(detail_);
        return std::string(kind_name(kind_)) + "(" + carried + ")";
    }

protected:
    // Displays as the case's prefix followed by `detail`; `source` is the wrapped error, if any.
    CaseError(Kind kind, std::string detail, std::shared_ptr<const Error> source = nullptr)
        : SharedError<Self>(std::string(Self::kCases[static_cast<std::size_t>(kind)].prefix) + detail,
                            std::move(source)),
          kind_(kind),
          detail_(std::move(detail)) {}

private:
    Kind kind_;
    std::string detail_;
};

}  // namespace vqu
