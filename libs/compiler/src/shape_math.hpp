// Checked products, element and byte counts of shapes: extents come from callers, and a product that leaves
// the machine word must never turn into a small plan.
#pragma once

#include <cstddef>
#include <optional>

#include "vqu/compiler/graph.hpp"

namespace vqu::compiler {

inline std::optional<std::size_t> checked_product(std::size_t a, std::size_t b) {
    std::size_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

inline std::optional<std::size_t> checked_elements(const Shape& shape) {
    std::optional<std::size_t> count = 1;
    for (const std::size_t extent : shape) {
        count = checked_product(*count, extent);
        if (!count) break;
    }
    return count;
}

// Element count times the element size, when both fit.
inline std::optional<std::size_t> checked_bytes(const Shape& shape) {
    const std::optional<std::size_t> count = checked_elements(shape);
    return count ? checked_product(*count, element_size(DType::F32)) : std::nullopt;
}

}  // namespace vqu::compiler
