// Checked element and byte counts of shapes: extents come from callers, and a product that leaves
// the machine word must never turn into a small plan.
#pragma once

#include <cstddef>
#include <optional>

#include "vqu/compiler/graph.hpp"

namespace vqu::compiler {

inline std::optional<std::size_t> checked_elements(const Shape& shape) {
    std::size_t count = 1;
    for (const std::size_t extent : shape) {
        if (__builtin_mul_overflow(count, extent, &count)) return std::nullopt;
    }
    return count;
}

// Element count times the element size, when both fit.
inline std::optional<std::size_t> checked_bytes(const Shape& shape) {
    const std::optional<std::size_t> count = checked_elements(shape);
    std::size_t bytes = 0;
    if (!count || __builtin_mul_overflow(*count, element_size(DType::F32), &bytes)) return std::nullopt;
    return bytes;
}

}  // namespace vqu::compiler
