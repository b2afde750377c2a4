// A failure of the JSON writer, such as a text that is not valid UTF-8, carrying the writer's own
// text. The libraries that write JSON throw it in place of the writer's exceptions, so that neither
// their callers nor their headers depend on which writer they use.
#pragma once

#include <memory>
#include <string>

#include "vqu/support/error.hpp"

namespace vqu {

class JsonError : public Error {
public:
    explicit JsonError(std::string message) : Error(std::move(message)) {}
    std::shared_ptr<const Error> share() const override { return std::make_shared<JsonError>(*this); }
};

}  // namespace vqu
