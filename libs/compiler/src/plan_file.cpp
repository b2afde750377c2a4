// The writer stays inside this file: callers get bytes or a JsonError, and nothing that includes
// plan_file.hpp compiles the writer.
#include "vqu/compiler/plan_file.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "vqu/support/json_error.hpp"

namespace vqu::compiler {

namespace {

using Json = nlohmann::ordered_json;

Json ids(const std::vector<TensorId>& list) {
    Json out = Json::array();
    for (const TensorId id : list) out.push_back(id.value);
    return out;
}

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
    return "Replicated";
}

Json layout_json(const Layout& layout) {
    Json out = Json::object();
    out["tensor"] = layout.tensor.value;
    out["tiles"] = layout.tiles;
    out["sharding"] = sharding_name(layout.sharding);
    out["alignment"] = layout.alignment;
    return out;
}

Json transfer_json(const Transfer& transfer) {
    Json out = Json::object();
    out["source_tile"] = transfer.source_tile;
    out["destination_tile"] = transfer.destination_tile;
    out["tensor"] = transfer.tensor.value;
    out["bytes"] = transfer.bytes;
    return out;
}

Json command_json(const KernelCommand& command) {
    const SpecializationKey& key = command.specialization;
    Json specialization = Json::object();
    specialization["operation"] = key.operation;
    specialization["shape"] = key.shape;
    specialization["worker_count"] = key.worker_count;
    specialization["role"] = key.role;
    specialization["alignment"] = key.alignment;
    Json out = Json::object();
    out["tile"] = command.tile;
    out["output"] = command.output.value;
    out["inputs"] = ids(command.inputs);
    out["specialization"] = std::move(specialization);
    return out;
}

Json phase_json(const Phase& phase) {
    Json out = Json::object();
    if (const auto* exchange = std::get_if<Exchange>(&phase)) {
        Json transfers = Json::array();
        for (const Transfer& transfer : exchange->transfers) transfers.push_back(transfer_json(transfer));
        Json body = Json::object();
        body["transfers"] = std::move(transfers);
        out["Exchange"] = std::move(body);
    } else {
        const Compute& compute = std::get<Compute>(phase);
        Json commands = Json::array();
        for (const KernelCommand& command : compute.commands) commands.push_back(command_json(command));
        Json body = Json::object();
        body["op"] = compute.op.value;
        body["commands"] = std::move(commands);
        out["Compute"] = std::move(body);
    }
    return out;
}

Json allocation_json(const Allocation& allocation) {
    Json out = Json::object();
    out["tensor"] = allocation.tensor.value;
    out["tile"] = allocation.tile;
    out["address"] = allocation.address;
    out["size"] = allocation.size;
    out["live_from"] = allocation.live_from;
    out["live_until"] = allocation.live_until;
    return out;
}

Json schedule_json(const Schedule& schedule) {
    Json layouts = Json::array();
    for (const Layout& layout : schedule.layouts) layouts.push_back(layout_json(layout));
    Json phases = Json::array();
    for (const Phase& phase : schedule.phases) phases.push_back(phase_json(phase));
    Json allocations = Json::array();
    for (const Allocation& allocation : schedule.allocations) allocations.push_back(allocation_json(allocation));
    // The map is ordered by tile number, so members come out as "9" before "10".
    Json peaks = Json::object();
    for (const auto& [tile, bytes] : schedule.peak_sram) peaks[std::to_string(tile)] = bytes;

    Json out = Json::object();
    out["layouts"] = std::move(layouts);
    out["phases"] = std::move(phases);
    out["allocations"] = std::move(allocations);
    out["tile_count"] = schedule.tile_count;
    out["peak_sram"] = std::move(peaks);
    return out;
}

}  // namespace

std::string plan_json(const Schedule& schedule) {
    try {
        return schedule_json(schedule).dump(2);
    } catch (const nlohmann::json::exception& error) {
        throw JsonError(error.what());
    }
}

}  // namespace vqu::compiler
