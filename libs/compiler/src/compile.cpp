// Placement is deliberately simple: a tensor is spread over one tile per started KiB, always from
// tile 0, so an operand sits on fewer tiles than its result exactly when the result is larger.
// Only then do tiles need data they do not hold, and the exchange before the operation fills
// the missing tiles round-robin from the operand's tiles.
#include "vqu/compiler/compile.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "compile_steps.hpp"
#include "memory_plan.hpp"
#include "shape_math.hpp"
#include "vqu/compiler/error.hpp"
#include "vqu/log/log.hpp"

namespace vqu::compiler {

namespace {

// Each started block of this many bytes claims one more tile in choose_layout, so 4096 bytes take
// 4 tiles and 4097 take 5, up to the tile count.
constexpr std::size_t kBytesPerTile = 1024;
constexpr std::uint32_t kAlignment = 16;

// A shape whose byte count does not fit a machine word becomes a Graph error naming the tensor, so
// no caller ever works with a wrapped size.
std::size_t tensor_bytes(const Tensor& tensor) {
    const std::optional<std::size_t> bytes = checked_bytes(tensor.shape);
    if (!bytes) throw CompileError::graph(fmt::format("invalid tensor {}", tensor.name));
    return *bytes;
}

// Output tile i takes its data from input tile i mod n, where n is the input's tile count.
// Example: an input on 2 tiles and an output on 5 give sends 0→2, 1→3 and 0→4, while positions 0
// and 1 are skipped as self-sends. An input on as many tiles as the output, or on more, yields no
// transfer.
std::vector<Transfer> transfers_for(const Graph& graph, const std::vector<Layout>& layouts, const Op& op) {
    const Layout& out = layouts[op.output.value];
    std::vector<Transfer> transfers;
    for (const TensorId input : op.inputs) {
        const Layout& in = layouts[input.value];
        if (in.tiles == out.tiles && in.sharding == out.sharding) continue;
        const Tensor& tensor = graph.tensors[input.value];
        for (std::size_t i = 0; i < out.tiles.size(); ++i) {
            // Every layout starts at tile 0, so the first n positions always pair a tile with
            // itself.
            const std::uint16_t source = in.tiles[i % in.tiles.size()];
            const std::uint16_t destination = out.tiles[i];
            if (source == destination) continue;
            // Only a tensor on fewer tiles than the count allows is sent, and such a tensor holds at
            // most 1 KiB per tile; the check keeps a share that large from being cut to 32 bits.
            const std::size_t share = local_bytes(tensor, in);
            if (share > std::numeric_limits<std::uint32_t>::max())
                throw CompileError::graph(fmt::format("exchange transfer of {} does not fit 32 bits", tensor.name));
            // The whole share of the source tile is sent, sized by the input's own layout rather
            // than the output's.
            transfers.push_back(Transfer{source, destination, input, static_cast<std::uint32_t>(share)});
        }
    }
    return transfers;
}

// Every command gets the same key except its role. An output on 3 tiles gives body, body, tail,
// and one on a single tile gives tail.
Compute compute_phase(const Graph& graph, const Layout& out, const Op& op) {
    const Tensor& output = graph.tensors[op.output.value];
    SpecializationKey key{operation_name(op.kind), output.shape, worker_count(output), "body", out.alignment};
    Compute compute{op.id, {}};
    compute.commands.reserve(out.tiles.size());
    for (const std::uint16_t tile : out.tiles) {
        key.role = tile == out.tiles.back() ? "tail" : "body";
        compute.commands.push_back(KernelCommand{tile, op.output, op.inputs, key});
    }
    return compute;
}

}  // namespace

// The tile count is the byte count divided by kBytesPerTile, rounded up. For example, a 32 x 64
// float tensor of 8192 bytes lands on tiles 0 to 7. Sharding comes from the tensor's kind and
// rank.
Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count) {
    if (tile_count == 0) throw CompileError::graph("invalid compiler options");
    const std::size_t bytes = tensor_bytes(tensor);
    const std::size_t wanted = bytes / kBytesPerTile + (bytes % kBytesPerTile != 0 ? 1 : 0);
    // std::clamp needs a lower bound no greater than the upper, and the zero check above
    // guarantees that. A tensor of 0 bytes still gets tile 0.
    const std::size_t useful = std::clamp<std::size_t>(wanted, 1, tile_count);
    Layout layout;
    layout.tensor = tensor.id;
    layout.tiles.reserve(useful);
    for (std::size_t tile = 0; tile < useful; ++tile) layout.tiles.push_back(static_cast<std::uint16_t>(tile));
    const std::size_t rank = tensor.shape.size();
    if (tensor.kind == TensorKind::Weight && rank == 2)
        layout.sharding = Sharding::Columns;
    else if (rank >= 3)
        layout.sharding = Sharding::Heads;
    else if (rank == 2)
        layout.sharding = Sharding::Rows;
    else
        layout.sharding = Sharding::Replicated;
    layout.alignment = kAlignment;
    return layout;
}

// Division rounded up, so all shares have one size and can together exceed the tensor: 10 bytes on
// 3 tiles give shares of 4.
std::size_t local_bytes(const Tensor& tensor, const Layout& layout) {
    if (layout.tiles.empty()) throw CompileError::graph(fmt::format("invalid layout of {}", tensor.name));
    const std::size_t bytes = tensor_bytes(tensor);
    const std::size_t tiles = layout.tiles.size();
    return bytes / tiles + (bytes % tiles != 0 ? 1 : 0);
}

std::uint8_t worker_count(const Tensor& tensor) { return tensor.elements() < 96 ? 1 : 6; }

// The array is indexed by the variant's alternative index, so its order must follow OpKind. The
// static_assert stops compilation when the two lengths differ.
std::string operation_name(const OpKind& kind) {
    static constexpr const char* kNames[] = {"matmul",    "add",        "mul",     "reshape",
                                             "transpose", "layer_norm", "softmax", "gelu"};
    static_assert(std::size(kNames) == std::variant_size_v<OpKind>);
    return kNames[kind.index()];
}

// Each pair of destination tile and tensor may appear once per epoch, and a send to its own tile
// or of 0 bytes is rejected.
void validate_transfers(std::span<const Transfer> transfers) {
    std::set<std::pair<std::uint16_t, std::size_t>> targets;
    for (const Transfer& transfer : transfers) {
        if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0)
            throw CompileError::graph("invalid exchange transfer");
        if (!targets.emplace(transfer.destination_tile, transfer.tensor.value).second)
            throw CompileError::graph("multiple sends target one tensor region in an epoch");
    }
}

Schedule compile(const Graph& graph, const CompilerOptions& options) {
    VQU_LOG_INFO(kLogTarget, "compiling graph", log::number("operations", graph.ops.size()),
                 log::number("tensors", graph.tensors.size()), log::number("tiles", options.tile_count));
    graph.validate();
    if (options.tile_count == 0 || options.data_base >= options.data_limit)
        throw CompileError::graph("invalid compiler options");

    Schedule schedule;
    schedule.tile_count = options.tile_count;
    schedule.layouts.reserve(graph.tensors.size());
    // Layouts are later looked up by TensorId value, so they are pushed in tensor order.
    for (const Tensor& tensor : graph.tensors) schedule.layouts.push_back(choose_layout(tensor, options.tile_count));

    // An operation's exchange phase, when there is one, directly precedes its compute phase, and
    // phase numbers count both kinds.
    for (const Op& op : graph.ops) {
        std::vector<Transfer> transfers = transfers_for(graph, schedule.layouts, op);
        if (!transfers.empty()) {
            validate_transfers(transfers);
            schedule.phases.emplace_back(Exchange{std::move(transfers)});
        }
        schedule.phases.emplace_back(compute_phase(graph, schedule.layouts[op.output.value], op));
    }

    schedule.allocations = plan_memory(graph, schedule.layouts, schedule.phases, options);
    for (const Allocation& a : schedule.allocations) {
        // The end address relative to data_base: an allocation at data_base + 0x100 of size 0x40
        // gives 0x140, and each tile keeps its largest value.
        const std::uint32_t used = a.address + a.size - options.data_base;
        auto [entry, inserted] = schedule.peak_sram.try_emplace(a.tile, used);
        if (!inserted) entry->second = std::max(entry->second, used);
    }
    std::uint32_t peak_bytes = 0;
    // The largest value over all tiles; it is only logged.
    for (const auto& [tile, used] : schedule.peak_sram) peak_bytes = std::max(peak_bytes, used);
    VQU_LOG_DEBUG(kLogTarget, "planned tile SRAM", log::number("peak_bytes", peak_bytes));
    VQU_LOG_INFO(kLogTarget, "graph compilation completed", log::number("phases", schedule.phases.size()),
                 log::number("allocations", schedule.allocations.size()), log::number("peak_bytes", peak_bytes));
    return schedule;
}

}  // namespace vqu::compiler
