// The one error type of vqu_driver: device access, initialisation, host buffers and loading.
//
// Three cases wrap a lower error and link it as the cause (an operating-system error of a failed
// call, a package error, an ELF reader error), so a report prints the inner text twice; `Invalid`
// and `Timeout` carry a text written where the failure is found and have no cause.
#pragma once

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "vqu/elf/error.hpp"
#include "vqu/package/error.hpp"
#include "vqu/support/error.hpp"

namespace vqu::driver {

constexpr std::string_view kLogTarget = "vqu_driver";

class DriverError : public Error {
public:
    enum class Kind { Io, Invalid, Timeout, Package, Elf };

    // A package or ELF reader failure inside the driver passes up unchanged, as its cause.
    DriverError(const package::PackageError& cause);
    DriverError(const elf::ObjectError& cause);

    static DriverError invalid(std::string text);
    static DriverError timeout(std::string text);

    Kind kind() const noexcept { return kind_; }
    // The failed step of `Io`; empty for the other cases.
    const std::string& operation() const noexcept { return operation_; }
    // The text of `Invalid` and `Timeout`; the inner error's display text of the other cases.
    const std::string& detail() const noexcept { return detail_; }
    // The case name and its fields: Io { operation: "open VQU device", source: "..." },
    // Timeout("hardware autoloader").
    std::string debug() const;

    std::shared_ptr<const Error> share() const override { return std::make_shared<DriverError>(*this); }

private:
    friend DriverError io_error(std::string_view operation, int code);
    DriverError(Kind kind, std::string message, std::string operation, std::string detail,
                std::shared_ptr<const Error> source);

    Kind kind_;
    std::string operation_;
    std::string detail_;
};

// The only way to make `Io`: the step that failed and the error number it failed with, by default
// the calling thread's errno at the moment of the call.
DriverError io_error(std::string_view operation, int code = errno);

}  // namespace vqu::driver
