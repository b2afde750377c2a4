/*
 * Builds each error's displayed message once, at construction, from a per-kind prefix and the
 * caller's text, while the raw text is kept separately. debug() renders the case name with the
 * text quoted and escaped.
 */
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
    // This is reached only by a kind value outside the two enumerators, and it then shows the bare
    // text.
    return text;
}

}  // namespace

CompileError::CompileError(Kind kind, std::string text)
    : Error(display(kind, text)), kind_(kind), text_(std::move(text)) {}

// Example: the text a"b followed by a newline gives Graph("a\"b\n").
std::string CompileError::debug() const {
    // Names inside the text come from callers, so control characters are escaped to keep the
    // quoted form on one line and unambiguous.
    std::string quoted = "\"";
    for (const char c : text_) {
        switch (c) {
            case '"':
            case '\\':
                quoted.push_back('\\');
                quoted.push_back(c);
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            case '\t':
                quoted += "\\t";
                break;
            case '\0':
                quoted += "\\0";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    quoted += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                else
                    quoted.push_back(c);
        }
    }
    quoted.push_back('"');
    // Any kind other than Graph prints as Memory.
    return fmt::format("{}({})", kind_ == Kind::Graph ? "Graph" : "Memory", quoted);
}

}  // namespace vqu::compiler
