// The error base of every library. An error has a fixed display text and, when it wraps a lower
// error, a link to that error as its cause; the front end walks the links to print the chain.
// Causes are shared and immutable so that an error can be copied while it is thrown.
#pragma once

#include <exception>
#include <memory>
#include <string>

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

// An operating-system error, displayed as "<description> (os error N)".
class OsError : public Error {
public:
    explicit OsError(int code);
    int code() const noexcept { return code_; }
    std::shared_ptr<const Error> share() const override { return std::make_shared<OsError>(*this); }

private:
    int code_;
};

// Throws OsError for the current errno.
[[noreturn]] void throw_errno();

}  // namespace vqu
