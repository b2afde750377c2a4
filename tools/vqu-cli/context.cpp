#include "context.hpp"

#include "vqu/support/text.hpp"

namespace vqu::cli {

void throw_with_read_context(const std::string& path, const vqu::Error& error) {
    throw ContextError("read " + display_lossy(path), error.share());
}

vqu::Bytes read_file_with_context(const std::string& path) {
    try {
        return vqu::read_file(path);
    } catch (const vqu::Error& error) {
        throw_with_read_context(path, error);
    }
}

}  // namespace vqu::cli
