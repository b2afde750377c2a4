// A failure of the JSON writer, such as a text that is not valid UTF-8, carrying the writer's own
// text. The libraries that write JSON throw it in place of the writer's exceptions, so that neither
// their callers nor their headers depend on which writer they use.
#pragma once

#include <string>

#include "vqu/support/error.hpp"

namespace vqu {

class JsonError : public SharedError<JsonError> {
public:
    explicit JsonError(std::string message) : SharedError(std::move(message)) {}
};

}  // namespace vqu
