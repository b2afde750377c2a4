#include "args.hpp"

namespace vqu::cli {

std::string_view command_name(const Command&) { return ""; }
std::variant<std::uint32_t, ParseError> parse_u32(std::string_view) { return ParseError{"unimplemented"}; }
std::variant<std::pair<std::string, std::uint32_t>, ParseError> parse_symbol(std::string_view) {
    return ParseError{"unimplemented"};
}
std::variant<Arguments, int> parse_arguments(int, const char* const*) { return 2; }

}  // namespace vqu::cli
