/*
 * Turns a runtime exception into a CapnpError holding only its cleaned description.
 */
#include "capnp_support.hpp"

#include <string>

namespace vqu::package {

CapnpError capnp_error(const kj::Exception& exception) {
    const kj::StringPtr description = exception.getDescription();
    std::string text(description.begin(), description.size());
    // For example, "expected n > 0; bad size" becomes "bad size"; text without "; " stays whole.
    if (text.starts_with("expected ")) {
        const std::size_t end = text.find("; ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    std::erase(text, '\0');
    return CapnpError(std::move(text));
}

}  // namespace vqu::package
