// The one error type of the encoder graph compiler: graph building, compiling, memory planning and
// the host reference model. It never wraps a lower error, so a report that reaches it ends there.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vqu/support/error.hpp"

namespace vqu::compiler {

constexpr std::string_view kLogTarget = "vqu_compiler";

class CompileError : public Error {
public:
    enum class Kind {
        Graph,   // "invalid graph: {}"
        Memory,  // "SRAM allocation failed: {}"
    };

    CompileError(Kind kind, std::string text);
    static CompileError graph(std::string text) { return {Kind::Graph, std::move(text)}; }
    static CompileError memory(std::string text) { return {Kind::Memory, std::move(text)}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    // The case name and the quoted text, e.g. Graph("graph has no outputs").
    std::string debug() const;

    std::shared_ptr<const Error> share() const override { return std::make_shared<CompileError>(*this); }

private:
    Kind kind_;
    std::string text_;
};

}  // namespace vqu::compiler
