/*
 * Builds each ElfError's message as its kind's prefix followed by a text, and keeps that bare text
 * as the detail. For the wrapping cases it also keeps the cause's shared error as the source. Tool
 * and Link errors carry no source, and debug() renders the kind with the quoted detail.
 */
#include "vqu/elf/error.hpp"

#include <fmt/format.h>

namespace vqu::elf {

namespace {

// Debug form of a carried text: in double quotes, with quotes and backslashes escaped.
std::string quoted(std::string_view text) {
    // Only quotes and backslashes are escaped: a"b becomes "a\"b", while newlines and all other
    // bytes pass through as they are.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

ElfError::ElfError(Kind kind, std::string message, std::string detail, std::shared_ptr<const Error> source)
    : Error(std::move(message), std::move(source)), kind_(kind), detail_(std::move(detail)) {}

// The cause's message appears twice, once in the full message after the prefix and once as the
// detail, so debug() shows the inner text alone.
ElfError::ElfError(const OsError& cause)
    : ElfError(Kind::Io, fmt::format("I/O error: {}", cause.message()), cause.message(), cause.share()) {}

ElfError::ElfError(const ObjectError& cause)
    : ElfError(Kind::Object, fmt::format("object error: {}", cause.message()), cause.message(), cause.share()) {}

ElfError ElfError::json(const Error& cause) {
    return ElfError(Kind::Json, fmt::format("JSON error: {}", cause.message()), cause.message(), cause.share());
}

ElfError ElfError::tool(std::string text) {
    std::string message = fmt::format("tool failed: {}", text);
    return ElfError(Kind::Tool, std::move(message), std::move(text), nullptr);
}

ElfError ElfError::link(std::string text) {
    std::string message = fmt::format("link error: {}", text);
    return ElfError(Kind::Link, std::move(message), std::move(text), nullptr);
}

std::string ElfError::debug() const {
    switch (kind_) {
    case Kind::Io: return fmt::format("Io({})", quoted(detail_));
    case Kind::Object: return fmt::format("Object({})", quoted(detail_));
    case Kind::Json: return fmt::format("Json({})", quoted(detail_));
    case Kind::Tool: return fmt::format("Tool({})", quoted(detail_));
    case Kind::Link: return fmt::format("Link({})", quoted(detail_));
    }
    // Reached only for a kind value outside the enumerators, and yields an empty string.
    return {};
}

}  // namespace vqu::elf
