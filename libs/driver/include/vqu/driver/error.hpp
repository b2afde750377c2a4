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

#include "vqu/elf/object_error.hpp"
#include "vqu/package/error.hpp"
#include "vqu/support/error.hpp"

namespace vqu::driver {

constexpr std::string_view kLogTarget = "vqu_driver";

enum class DriverErrorKind { Io, Invalid, Timeout, Package, Elf };

// `detail()` is the text of `Invalid` and `Timeout`, the inner error's display text of `Package`
// and `Elf`, and the whole display of `Io`: the failed step, ": ", the operating-system error.
class DriverError : public CaseError<DriverError, DriverErrorKind> {
public:
    static constexpr ErrorCase kCases[] = {
        {"Io", ""},
        {"Invalid", "invalid device data: "},
        {"Timeout", "device timeout: "},
        {"Package", "package error: "},
        {"Elf", "ELF error: "},
    };

    // A package or ELF reader failure inside the driver passes up unchanged, as its cause.
    DriverError(const package::PackageError& cause) : CaseError(Kind::Package, cause.message(), cause.share()) {}
    DriverError(const elf::ObjectError& cause) : CaseError(Kind::Elf, cause.message(), cause.share()) {}

    static DriverError invalid(std::string text) { return DriverError(Kind::Invalid, std::move(text)); }
    static DriverError timeout(std::string text) { return DriverError(Kind::Timeout, std::move(text)); }

    // The failed step of `Io`; empty for the other cases.
    const std::string& operation() const noexcept { return operation_; }

    // `Io` names its two fields: Io { operation: "open VQU device", source: No such file or
    // directory (os error 2) }; the other cases as every library error shows them.
    std::string debug() const override;

private:
    friend DriverError io_error(std::string_view operation, int code);
    DriverError(Kind kind, std::string text) : CaseError(kind, std::move(text)) {}
    DriverError(std::string_view operation, const OsError& source);

    std::string operation_;
};

// The only way to make `Io`: the step that failed and the error number it failed with, by default
// the calling thread's errno at the moment of the call.
DriverError io_error(std::string_view operation, int code = errno);

}  // namespace vqu::driver
