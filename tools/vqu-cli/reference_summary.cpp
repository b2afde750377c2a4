#include "reference_summary.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace vqu::cli {

std::string fixed9(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Every float is exactly a double, and fmt prints a fixed precision from the exact binary
    // value, rounding half to even, so nothing is rounded twice.
    return fmt::format("{:.9f}", static_cast<double>(value));
}

std::string reference_summary(std::span<const float> output) {
    float checksum = -0.0f;
    float min = std::numeric_limits<float>::infinity();
    float max = -std::numeric_limits<float>::infinity();
    for (const float value : output) {
        checksum = checksum + value;
        if (std::isnan(value)) continue;
        if (value < min) min = value;
        if (value > max) max = value;
    }
    return fmt::format("elements={} checksum={} min={} max={}", output.size(), fixed9(checksum), fixed9(min),
                       fixed9(max));
}

}  // namespace vqu::cli
