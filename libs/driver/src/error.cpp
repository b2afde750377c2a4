#include "vqu/driver/error.hpp"

#include <fmt/format.h>

namespace vqu::driver {

namespace {

// Debug form of a carried text: in double quotes, with quotes and backslashes escaped.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

DriverError::DriverError(Kind kind, std::string message, std::string operation, std::string detail,
                         std::shared_ptr<const Error> source)
    : Error(std::move(message), std::move(source)),
      kind_(kind),
      operation_(std::move(operation)),
      detail_(std::move(detail)) {}

DriverError::DriverError(const package::PackageError& cause)
    : DriverError(Kind::Package, fmt::format("package error: {}", cause.message()), {}, cause.message(),
                  cause.share()) {}

DriverError::DriverError(const elf::ObjectError& cause)
    : DriverError(Kind::Elf, fmt::format("ELF error: {}", cause.message()), {}, cause.message(), cause.share()) {}

DriverError DriverError::invalid(std::string text) {
    std::string message = fmt::format("invalid device data: {}", text);
    return DriverError(Kind::Invalid, std::move(message), {}, std::move(text), nullptr);
}

DriverError DriverError::timeout(std::string text) {
    std::string message = fmt::format("device timeout: {}", text);
    return DriverError(Kind::Timeout, std::move(message), {}, std::move(text), nullptr);
}

DriverError io_error(std::string_view operation, int code) {
    const OsError source(code);
    return DriverError(DriverError::Kind::Io, fmt::format("{}: {}", operation, source.message()),
                       std::string(operation), source.message(), source.share());
}

std::string DriverError::debug() const {
    switch (kind_) {
        case Kind::Io: return fmt::format("Io {{ operation: {}, source: {} }}", quoted(operation_), quoted(detail_));
        case Kind::Invalid: return fmt::format("Invalid({})", quoted(detail_));
        case Kind::Timeout: return fmt::format("Timeout({})", quoted(detail_));
        case Kind::Package: return fmt::format("Package({})", quoted(detail_));
        case Kind::Elf: return fmt::format("Elf({})", quoted(detail_));
    }
    return {};
}

}  // namespace vqu::driver
