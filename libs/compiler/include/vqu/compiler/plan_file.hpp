// The JSON form of a schedule, as written to the encoder plan file.
#pragma once

#include <string>

#include "vqu/compiler/schedule.hpp"

namespace vqu::compiler {

// One JSON object in the pretty form with two-space indentation and no line end after the closing
// brace; keys in record field order, `peak_sram` members in ascending tile order. Throws JsonError
// when the writer refuses a text (one that is not valid UTF-8).
std::string plan_json(const Schedule& schedule);

}  // namespace vqu::compiler
