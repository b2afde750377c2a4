#include "vqu/compiler/compile_error.hpp"

#include <fmt/format.h>

namespace vqu::compiler {

namespace {

std::string display(CompileError::Kind kind, const std::string& text) {
    switch (kind) {
        case CompileError::Kind::Graph:
            return fmt::format("invalid graph: {}", text);
        case CompileError::Kind::Memory:
            return fmt::format("SRAM allocation failed: {}", text);
    }
    return text;
}

}  // namespace

CompileError::CompileError(Kind kind, std::string text)
    : Error(display(kind, text)), kind_(kind), text_(std::move(text)) {}

std::string CompileError::debug() const {
    std::string quoted = "\"";
    for (const char c : text_) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return fmt::format("{}({})", kind_ == Kind::Graph ? "Graph" : "Memory", quoted);
}

}  // namespace vqu::compiler
