// The one context message the front end adds to an error: "read <path>" around the reading of an
// object file by object-inspect and object-link. The context becomes the error's text and the
// original error, kept whole, its first cause, so the report reads
//
//     Error: read objs/a.o
//
//     Caused by:
//         No such file or directory (os error 2)
//
// Use read_file_with_context() for those reads. Every other failure is thrown unchanged.
#pragma once

#include <memory>
#include <string>

#include "vqu/support/error.hpp"
#include "vqu/support/file.hpp"

namespace vqu::cli {

// An error with a context message of the front end; its source is the error it wraps.
class ContextError : public vqu::Error {
public:
    using vqu::Error::Error;
    std::shared_ptr<const vqu::Error> share() const override { return std::make_shared<ContextError>(*this); }
};

// Throws `error` wrapped in the context "read <path>", the path shown with invalid UTF-8 replaced.
[[noreturn]] void throw_with_read_context(const std::string& path, const vqu::Error& error);

// Reads the whole file at `path`; a failure is thrown with the "read <path>" context.
vqu::Bytes read_file_with_context(const std::string& path);

}  // namespace vqu::cli
