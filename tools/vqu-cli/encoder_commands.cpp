/*
 * Two encoder subcommands built on the default EncoderConfig: the plan one builds the encoder
 * graph, compiles it for the requested tile count and writes the schedule as JSON; the reference
 * one runs the reference encoder on deterministic weights and a generated input and prints its
 * summary.
 */
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands.hpp"
#include "reference_summary.hpp"
#include "vqu/compiler/compile.hpp"
#include "vqu/compiler/encoder.hpp"
#include "vqu/compiler/plan_file.hpp"
#include "vqu/compiler/reference.hpp"
#include "vqu/support/file.hpp"
#include "vqu/support/text.hpp"

namespace vqu::cli {

namespace {

// r = (i * 13) mod 257 spread over [-1, 1] in steps of 1/128.
std::vector<float> reference_input(std::size_t count) {
    std::vector<float> input(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Widening before multiplying keeps i * 13 from wrapping where size_t is narrower than 64
        // bits.
        const std::uint64_t r = (std::uint64_t{i} * 13) % 257;
        // For example, i = 20 gives r = 260 mod 257 = 3, so the value is (3 - 128) / 128 =
        // -0.9765625.
        input[i] = (static_cast<float>(r) - 128.0f) / 128.0f;
    }
    return input;
}

}  // namespace

void run_encoder_plan(EncoderPlan args) {
    const compiler::EncoderConfig config;
    const compiler::Graph graph = compiler::encoder_graph(config);
    compiler::CompilerOptions options;
    options.tile_count = args.tiles;
    const compiler::Schedule schedule = compiler::compile(graph, options);
    const std::string text = compiler::plan_json(schedule);
    write_file(args.output, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // The result line comes after write_file, so a failed write throws before any result line is
    // printed.
    print_line(fmt::format("ops={} tensors={} phases={} allocations={} tiles={} output={}", graph.ops.size(),
                           graph.tensors.size(), schedule.phases.size(), schedule.allocations.size(),
                           schedule.tile_count, printable(args.output)));
}

void run_encoder_reference(EncoderReference) {
    const compiler::EncoderConfig config;
    const compiler::EncoderWeights weights = compiler::EncoderWeights::deterministic(config);
    const std::vector<float> input = reference_input(config.sequence * config.hidden);
    const std::vector<float> output = compiler::encoder_reference(config, input, weights);
    print_line(reference_summary(output));
}

}  // namespace vqu::cli
