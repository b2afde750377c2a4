// The nine subcommands. Each prints its own result lines and throws a vqu::Error on failure; the
// spine (main.cpp) turns it into the report. Object-file reads that need the "read <path>" context
// go through context.hpp.
#pragma once

#include "args.hpp"

namespace vqu::cli {

void run_kernel_compile(KernelCompile args);
void run_object_inspect(ObjectInspect args);
void run_object_link(ObjectLink args);
void run_encoder_plan(EncoderPlan args);
void run_encoder_reference(EncoderReference args);
void run_package_inspect(PackageInspect args);
void run_package_runtime_fixture(PackageRuntimeFixture args);
void run_device_probe(DeviceProbe args);
void run_load(Load args);

// Writes one result line (the text and a line end) to standard output in one write, so result
// lines and log lines keep their order. Throws "write standard output" when this line, or any
// earlier line, could not be written.
void print_line(std::string_view line);

// Throws "write standard output" when a line could not be written earlier in the run: the run has
// failed already, and a step that would change the card must not start.
void require_standard_output();

}  // namespace vqu::cli
