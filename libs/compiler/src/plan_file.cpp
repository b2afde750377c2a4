// The plan is written as text as it goes (PrettyJson), in record field order, so that callers get
// bytes or a JsonError, and running out of memory on the way is an ordinary std::bad_alloc.
#include "vqu/compiler/plan_file.hpp"

#include <string_view>

#include "vqu/support/pretty_json.hpp"

namespace vqu::compiler {

namespace {

// Writes the ids as a JSON array of plain numbers.
void ids(PrettyJson& out, const std::vector<TensorId>& list) {
    out.begin_array();
    for (const TensorId id : list) out.value(id.value);
    out.end_array();
}

// Maps each sharding to the name it is written under.
std::string_view sharding_name(Sharding sharding) {
    switch (sharding) {
        case Sharding::Replicated:
            return "Replicated";
        case Sharding::Rows:
            return "Rows";
        case Sharding::Columns:
            return "Columns";
        case Sharding::Heads:
            return "Heads";
    }
    // Reached only by a value outside the four enumerators, which is then written as Replicated.
    return "Replicated";
}

// Keys are written in a fixed order, so a given layout always produces the same text.
void write_layout(PrettyJson& out, const Layout& layout) {
    out.begin_object();
    out.key("tensor").value(layout.tensor.value);
    out.key("tiles").numbers(layout.tiles);
    out.key("sharding").value(sharding_name(layout.sharding));
    out.key("alignment").value(layout.alignment);
    out.end_object();
}

void write_transfer(PrettyJson& out, const Transfer& transfer) {
    out.begin_object();
    out.key("source_tile").value(transfer.source_tile);
    out.key("destination_tile").value(transfer.destination_tile);
    out.key("tensor").value(transfer.tensor.value);
    out.key("bytes").value(transfer.bytes);
    out.end_object();
}

// The specialization key is nested as its own object inside the command.
void write_command(PrettyJson& out, const KernelCommand& command) {
    const SpecializationKey& key = command.specialization;
    out.begin_object();
    out.key("tile").value(command.tile);
    out.key("output").value(command.output.value);
    out.key("inputs");
    ids(out, command.inputs);
    out.key("specialization");
    out.begin_object();
    out.key("operation").value(key.operation);
    out.key("shape").numbers(key.shape);
    out.key("worker_count").value(key.worker_count);
    out.key("role").value(key.role);
    out.key("alignment").value(key.alignment);
    out.end_object();
    out.end_object();
}

// Each phase becomes an object with a single key, "Exchange" or "Compute", holding that variant's
// fields. Anything that is not an Exchange is taken to be a Compute.
void write_phase(PrettyJson& out, const Phase& phase) {
    out.begin_object();
    if (const auto* exchange = std::get_if<Exchange>(&phase)) {
        out.key("Exchange");
        out.begin_object();
        out.key("transfers");
        out.begin_array();
        for (const Transfer& transfer : exchange->transfers) write_transfer(out, transfer);
        out.end_array();
        out.end_object();
    } else {
        const Compute& compute = std::get<Compute>(phase);
        out.key("Compute");
        out.begin_object();
        out.key("op").value(compute.op.value);
        out.key("commands");
        out.begin_array();
        for (const KernelCommand& command : compute.commands) write_command(out, command);
        out.end_array();
        out.end_object();
    }
    out.end_object();
}

void write_allocation(PrettyJson& out, const Allocation& allocation) {
    out.begin_object();
    out.key("tensor").value(allocation.tensor.value);
    out.key("tile").value(allocation.tile);
    out.key("address").value(allocation.address);
    out.key("size").value(allocation.size);
    out.key("live_from").value(allocation.live_from);
    out.key("live_until").value(allocation.live_until);
    out.end_object();
}

}  // namespace

// The top-level members are written in a fixed order: layouts, phases, allocations, tile_count,
// then peak_sram.
std::string plan_json(const Schedule& schedule) {
    PrettyJson out;
    out.begin_object();
    out.key("layouts");
    out.begin_array();
    for (const Layout& layout : schedule.layouts) write_layout(out, layout);
    out.end_array();
    out.key("phases");
    out.begin_array();
    for (const Phase& phase : schedule.phases) write_phase(out, phase);
    out.end_array();
    out.key("allocations");
    out.begin_array();
    for (const Allocation& allocation : schedule.allocations) write_allocation(out, allocation);
    out.end_array();
    out.key("tile_count").value(schedule.tile_count);
    // The map is ordered by tile number, so members come out as "9" before "10".
    out.key("peak_sram");
    out.begin_object();
    for (const auto& [tile, bytes] : schedule.peak_sram) {
        // JSON member names must be strings, so the tile number is written as its decimal text.
        out.key(std::to_string(tile));
        out.value(bytes);
    }
    out.end_object();
    out.end_object();
    // Called on an rvalue so that the finished text can be moved out rather than copied.
    return std::move(out).text();
}

}  // namespace vqu::compiler
