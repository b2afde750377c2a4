// The compiled plan: where every tensor lives, the phases that run on the tiles, and each tile's
// memory plan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "vqu/compiler/graph.hpp"
#include "vqu/support/memory_map.hpp"

namespace vqu::compiler {

struct CompilerOptions {
    std::uint16_t tile_count = 64;
    // Tensor data lives in [data_base, data_limit) of every tile's local memory.
    std::uint32_t data_base = memory_map::kDataBase;
    std::uint32_t data_limit = memory_map::kDataLimit;
};

// A label of the layout: it is compared and written to the plan, but every sharding spreads the
// bytes over the tiles the same way.
enum class Sharding { Replicated = 0, Rows = 1, Columns = 2, Heads = 3 };

struct Layout {
    TensorId tensor;
    std::vector<std::uint16_t> tiles;  // always 0, 1, ..., n - 1
    Sharding sharding = Sharding::Replicated;
    std::uint32_t alignment = 16;
    friend bool operator==(const Layout&, const Layout&) = default;
};

struct Transfer {
    std::uint16_t source_tile = 0;
    std::uint16_t destination_tile = 0;
    TensorId tensor;
    std::uint32_t bytes = 0;  // one share of the tensor in its own layout
    friend bool operator==(const Transfer&, const Transfer&) = default;
};

struct SpecializationKey {
    std::string operation;
    Shape shape;  // the whole output tensor's shape
    std::uint8_t worker_count = 0;
    std::string role;  // "tail" on the last tile of the output layout, "body" elsewhere
    std::uint32_t alignment = 0;
    friend bool operator==(const SpecializationKey&, const SpecializationKey&) = default;
};

struct KernelCommand {
    std::uint16_t tile = 0;
    TensorId output;
    std::vector<TensorId> inputs;
    SpecializationKey specialization;
    friend bool operator==(const KernelCommand&, const KernelCommand&) = default;
};

// All tile-to-tile sends of one epoch.
struct Exchange {
    std::vector<Transfer> transfers;
    friend bool operator==(const Exchange&, const Exchange&) = default;
};

// One operation, one command per tile of its output.
struct Compute {
    OpId op;
    std::vector<KernelCommand> commands;
    friend bool operator==(const Compute&, const Compute&) = default;
};

// Phases are numbered by position; the numbers are the time axis of tensor lifetimes.
using Phase = std::variant<Exchange, Compute>;

// One share of one tensor on one tile, occupying [address, address + size) during the phases
// live_from to live_until, both included.
struct Allocation {
    TensorId tensor;
    std::uint16_t tile = 0;
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::size_t live_from = 0;
    std::size_t live_until = 0;
    friend bool operator==(const Allocation&, const Allocation&) = default;
};

struct Schedule {
    std::vector<Layout> layouts;  // one per tensor, in tensor order
    std::vector<Phase> phases;
    std::vector<Allocation> allocations;  // tensor order, then layout tile order
    std::uint16_t tile_count = 0;
    // Per tile that holds anything: the highest end address above data_base.
    std::map<std::uint16_t, std::uint32_t> peak_sram;
};

}  // namespace vqu::compiler
