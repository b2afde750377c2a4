// The one error type of the toolchain, inspection and linking, and the error of the ELF object
// reader that it wraps.
//
// A wrapping case (Io, Object, Json) shows the inner text inside its own and links the inner error
// as its cause, so a report prints the inner text twice; the cases found here (Tool, Link) carry
// only their text and have no cause.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vqu/support/error.hpp"

namespace vqu::elf {

constexpr std::string_view kLogTarget = "vqu_elf";

// A failure of the ELF object reader: a fixed message naming what in the file is broken.
class ObjectError : public Error {
public:
    explicit ObjectError(std::string message) : Error(std::move(message)) {}
    std::shared_ptr<const Error> share() const override { return std::make_shared<ObjectError>(*this); }
};

class ElfError : public Error {
public:
    enum class Kind { Io, Object, Json, Tool, Link };

    // An input or output error becomes Io and a reader failure Object, implicitly, so that either
    // can be passed up unchanged with its cause.
    ElfError(const OsError& cause);
    ElfError(const ObjectError& cause);

    static ElfError json(const Error& cause);
    static ElfError tool(std::string text);
    static ElfError link(std::string text);

    Kind kind() const noexcept { return kind_; }
    // The text written where the failure was found (Tool, Link), or the inner error's text.
    const std::string& detail() const noexcept { return detail_; }
    // The case name and, in parentheses, what it carries: Link("duplicate symbol f").
    std::string debug() const;

    std::shared_ptr<const Error> share() const override { return std::make_shared<ElfError>(*this); }

private:
    ElfError(Kind kind, std::string message, std::string detail, std::shared_ptr<const Error> source);

    Kind kind_;
    std::string detail_;
};

}  // namespace vqu::elf
