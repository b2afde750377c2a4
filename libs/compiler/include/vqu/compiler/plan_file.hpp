// The JSON form of a schedule, as written to the encoder plan file.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "vqu/compiler/schedule.hpp"

namespace vqu::compiler {

// Keys in record field order; `peak_sram` members in ascending tile order.
nlohmann::ordered_json plan_json(const Schedule& schedule);

// The pretty form with two-space indentation and no line end after the closing brace. Throws the
// JSON writer's exceptions.
std::string plan_file_text(const Schedule& schedule);

}  // namespace vqu::compiler
