// Compiling a graph for a number of tiles: layouts, exchange and compute phases, then the memory
// plan. The same graph and options always give the same schedule.
#pragma once

#include "vqu/compiler/graph.hpp"
#include "vqu/compiler/schedule.hpp"

namespace vqu::compiler {

// Throws CompileError.
Schedule compile(const Graph& graph, const CompilerOptions& options);

}  // namespace vqu::compiler
