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

#include <string>

#include "vqu/support/file.hpp"

namespace vqu::cli {

// Reads the whole object file at `path`, up to the object-file limit; a failure is thrown with the
// "read <path>" context.
vqu::Bytes read_file_with_context(const std::string& path);

}  // namespace vqu::cli
