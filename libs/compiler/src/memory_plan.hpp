// Tile memory planning: tensor lifetimes in phase numbers, and first-fit addresses per tile so that
// shares alive at the same time never share bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vqu/compiler/graph.hpp"
#include "vqu/compiler/schedule.hpp"

namespace vqu::compiler {

// The allocations of every share of every tensor, in tensor order and then layout tile order.
// Throws CompileError: Memory when a share does not fit, Graph when the layouts or phases do not
// belong to the graph.
std::vector<Allocation> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                    std::span<const Phase> phases, const CompilerOptions& options);

// `value` rounded up to a multiple of `alignment`, or nothing when that leaves 32 bits. An alignment
// of 0 or 1 leaves the value as it is.
std::optional<std::uint32_t> align_u32(std::uint32_t value, std::uint32_t alignment);

// Closed ranges of phase numbers.
constexpr bool lifetimes_overlap(std::size_t a_start, std::size_t a_end, std::size_t b_start, std::size_t b_end) {
    return a_start <= b_end && b_start <= a_end;
}

}  // namespace vqu::compiler
