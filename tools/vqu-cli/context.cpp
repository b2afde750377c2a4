/*
 * Reads an object file, capped at the object-file limit, and rethrows any read failure wrapped
 * under the file's path.
 */
#include "context.hpp"

#include "vqu/elf/object.hpp"
#include "vqu/support/error.hpp"
#include "vqu/support/text.hpp"

namespace vqu::cli {

vqu::Bytes read_file_with_context(const std::string& path) {
    try {
        return vqu::read_file(path, elf::kObjectFileLimit);
    } catch (const vqu::Error& error) {
        // The original error is shared as the cause, so its text and cause chain stay intact under
        // the new message.
        throw vqu::Error("read " + printable(path), error.share());
    }
}

}  // namespace vqu::cli
