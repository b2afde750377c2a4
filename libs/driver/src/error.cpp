/*
 * Wraps an operating-system error in an Io driver error whose text is "operation: message" and
 * whose debug form shows the operation and the source's message.
 */
#include "vqu/driver/error.hpp"

#include <fmt/format.h>

namespace vqu::driver {

DriverError::DriverError(std::string_view operation, const OsError& source)
    : CaseError(Kind::Io, fmt::format("{}: {}", operation, source.message()), source.share()),
      operation_(operation) {}

DriverError io_error(std::string_view operation, int code) { return DriverError(operation, OsError(code)); }

std::string DriverError::debug() const {
    // Only Io errors carry an operation to show.
    if (kind() != Kind::Io) return CaseError::debug();
    return fmt::format("Io {{ operation: {}, source: {} }}", debug_quoted(operation_), source()->message());
}

}  // namespace vqu::driver
