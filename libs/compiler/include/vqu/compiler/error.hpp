// The one error type of the encoder graph compiler: graph building, compiling, memory planning and
// the host reference model. It never wraps a lower error, so a report that reaches it ends there.
#pragma once

#include <string>
#include <string_view>

#include "vqu/support/error.hpp"

namespace vqu::compiler {

constexpr std::string_view kLogTarget = "vqu_compiler";

enum class CompileErrorKind { Graph, Memory };

class CompileError : public CaseError<CompileError, CompileErrorKind> {
public:
    static constexpr ErrorCase kCases[] = {
        {"Graph", "invalid graph: "},
        {"Memory", "SRAM allocation failed: "},
    };

    CompileError(Kind kind, std::string text) : CaseError(kind, std::move(text)) {}
    static CompileError graph(std::string text) { return {Kind::Graph, std::move(text)}; }
    static CompileError memory(std::string text) { return {Kind::Memory, std::move(text)}; }
};

}  // namespace vqu::compiler
