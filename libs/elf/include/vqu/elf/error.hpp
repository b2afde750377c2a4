// The one error type of the toolchain, inspection and linking, which wraps the ELF object reader's
// error.
//
// A wrapping case (Io, Object, Json) shows the inner text inside its own and links the inner error
// as its cause, so a report prints the inner text twice; the cases found here (Tool, Link) carry
// only their text and have no cause.
#pragma once

#include <string>
#include <string_view>

#include "vqu/elf/object_error.hpp"
#include "vqu/support/error.hpp"

namespace vqu::elf {

constexpr std::string_view kLogTarget = "vqu_elf";

// `Json` is a case of the error's declared set that no operation produces: the JSON writer's
// failures reach the front end as they are.
enum class ElfErrorKind { Io, Object, Json, Tool, Link };

// `detail()` is the text written where the failure was found (Tool, Link), or the inner error's
// text.
class ElfError : public CaseError<ElfError, ElfErrorKind> {
public:
    static constexpr ErrorCase kCases[] = {
        {"Io", "I/O error: "},
        {"Object", "object error: "},
        {"Json", "JSON error: "},
        {"Tool", "tool failed: "},
        {"Link", "link error: "},
    };

    // An input or output error becomes Io and a reader failure Object, implicitly, so that either
    // can be passed up unchanged with its cause.
    ElfError(const OsError& cause) : CaseError(Kind::Io, cause.message(), cause.share()) {}
    ElfError(const ObjectError& cause) : CaseError(Kind::Object, cause.message(), cause.share()) {}

    static ElfError tool(std::string text) { return ElfError(Kind::Tool, std::move(text)); }
    static ElfError link(std::string text) { return ElfError(Kind::Link, std::move(text)); }

private:
    ElfError(Kind kind, std::string text) : CaseError(kind, std::move(text)) {}
};

}  // namespace vqu::elf
