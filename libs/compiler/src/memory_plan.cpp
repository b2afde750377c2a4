// First fit per tile. Each share starts its search at data_base; whenever it collides with a share
// that is alive at the same time, it moves just past that share and the scan starts over from the
// tile's first allocation, because moving up can run into a share that was already passed.
#include "memory_plan.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "compile_steps.hpp"
#include "vqu/compiler/error.hpp"

namespace vqu::compiler {

namespace {

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

struct Lifetime {
    std::size_t produced = 0;
    std::size_t consumed = 0;
};

[[noreturn]] void mismatch() { throw CompileError::graph("schedule does not match graph"); }

void check_plan_inputs(const Graph& graph, std::span<const Layout> layouts, std::span<const Phase> phases) {
    const std::size_t tensors = graph.tensors.size();
    if (layouts.size() != tensors) mismatch();
    for (const Layout& layout : layouts) {
        if (layout.tiles.empty() || layout.alignment == 0) mismatch();
    }
    const auto known = [&](TensorId id) { return id.value < tensors; };
    for (const Phase& phase : phases) {
        if (const auto* compute = std::get_if<Compute>(&phase)) {
            if (compute->op.value >= graph.ops.size()) mismatch();
            const Op& op = graph.ops[compute->op.value];
            if (!known(op.output) || !std::all_of(op.inputs.begin(), op.inputs.end(), known)) mismatch();
        } else {
            for (const Transfer& transfer : std::get<Exchange>(phase).transfers) {
                if (!known(transfer.tensor)) mismatch();
            }
        }
    }
    if (!std::all_of(graph.outputs.begin(), graph.outputs.end(), known)) mismatch();
}

std::vector<Lifetime> lifetimes(const Graph& graph, std::span<const Phase> phases) {
    std::vector<Lifetime> life(graph.tensors.size());
    for (std::size_t p = 0; p < phases.size(); ++p) {
        if (const auto* compute = std::get_if<Compute>(&phases[p])) {
            const Op& op = graph.ops[compute->op.value];
            life[op.output.value].produced = p;
            for (const TensorId input : op.inputs)
                life[input.value].consumed = std::max(life[input.value].consumed, p);
        } else {
            for (const Transfer& transfer : std::get<Exchange>(phases[p]).transfers)
                life[transfer.tensor.value].consumed = std::max(life[transfer.tensor.value].consumed, p);
        }
    }
    // Graph outputs must survive the last phase.
    for (const TensorId output : graph.outputs) life[output.value].consumed = phases.size();
    return life;
}

// A share size or an address rounded up to the alignment; both must stay within 32 bits.
std::uint32_t aligned_u32(std::uint64_t value, std::uint32_t alignment) {
    const std::optional<std::uint32_t> out =
        value > kMaxU32 ? std::nullopt : align_u32(static_cast<std::uint32_t>(value), alignment);
    if (!out) throw CompileError::memory("address overflow");
    return *out;
}

// The last phase in which a share must keep its bytes. A tensor that nothing reads and that is no
// output keeps live_until 0, below the phase that writes it; it is still written in that phase, so
// it must not land on a share that is yet to be read.
std::size_t busy_until(std::size_t live_from, std::size_t live_until) { return std::max(live_from, live_until); }

}  // namespace

std::optional<std::uint32_t> align_u32(std::uint32_t value, std::uint32_t alignment) {
    if (alignment <= 1) return value;
    const std::uint64_t rounded = (std::uint64_t{value} + alignment - 1) / alignment * alignment;
    if (rounded > kMaxU32) return std::nullopt;
    return static_cast<std::uint32_t>(rounded);
}

std::vector<Allocation> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                    std::span<const Phase> phases, const CompilerOptions& options) {
    check_plan_inputs(graph, layouts, phases);
    const std::vector<Lifetime> life = lifetimes(graph, phases);

    std::vector<Allocation> result;
    // Per tile, indices into `result` in the order the allocations were made.
    std::map<std::uint16_t, std::vector<std::size_t>> per_tile;
    for (std::size_t t = 0; t < graph.tensors.size(); ++t) {
        const Tensor& tensor = graph.tensors[t];
        const Layout& layout = layouts[t];
        const Lifetime lifetime = life[t];
        const std::uint32_t size = aligned_u32(local_bytes(tensor, layout), layout.alignment);

        for (const std::uint16_t tile : layout.tiles) {
            std::vector<std::size_t>& placed = per_tile[tile];
            std::uint64_t address = options.data_base;
            for (;;) {
                const std::uint64_t end = address + size;
                if (end > kMaxU32) throw CompileError::memory("address overflow");
                const auto collides = [&](std::size_t index) {
                    const Allocation& other = result[index];
                    return lifetimes_overlap(lifetime.produced, busy_until(lifetime.produced, lifetime.consumed),
                                             other.live_from, busy_until(other.live_from, other.live_until)) &&
                           address < std::uint64_t{other.address} + other.size && other.address < end;
                };
                const auto hit = std::find_if(placed.begin(), placed.end(), collides);
                if (hit != placed.end()) {
                    const Allocation& other = result[*hit];
                    address = aligned_u32(std::uint64_t{other.address} + other.size, layout.alignment);
                    continue;
                }
                if (end > options.data_limit)
                    throw CompileError::memory(
                        fmt::format("tile {} exceeds data limit allocating {}", tile, tensor.name));
                break;
            }
            placed.push_back(result.size());
            result.push_back(Allocation{TensorId{t}, tile, static_cast<std::uint32_t>(address), size, lifetime.produced,
                                        lifetime.consumed});
        }
    }
    return result;
}

}  // namespace vqu::compiler
