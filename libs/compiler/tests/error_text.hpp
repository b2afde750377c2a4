// The display text of a CompileError, for comparing failures with the texts a user sees.
#pragma once

#include <string>

#include "vqu/compiler/compile.hpp"
#include "vqu/compiler/error.hpp"

namespace vqu::compiler {

// What the CompileError thrown by `f` displays, or "" when `f` throws none.
template <typename F>
std::string error_text(F&& f) {
    try {
        f();
    } catch (const CompileError& e) {
        return e.what();
    }
    return "";
}

inline std::string compile_error(const Graph& graph, const CompilerOptions& options) {
    return error_text([&] { compile(graph, options); });
}

}  // namespace vqu::compiler
