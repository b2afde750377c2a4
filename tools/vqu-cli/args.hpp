// The whole command line of vqu-cli: one variant per subcommand, each holding its values.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vqu::cli {

// Paths are kept byte for byte (they need not be UTF-8); texts are valid UTF-8.
using Path = std::string;

struct KernelCompile {
    Path source;
    Path output_directory;
    std::optional<std::string> name;
    Path sdk;
    std::vector<std::string> flags;
};

struct ObjectInspect {
    Path object;
};

struct ObjectLink {
    std::vector<Path> objects;
    Path output;
    std::uint32_t base = 0;
    std::string entry;
    std::vector<std::pair<std::string, std::uint32_t>> symbol;
};

struct EncoderPlan {
    Path output;
    std::uint16_t tiles = 0;
};

struct EncoderReference {};

struct PackageInspect {
    Path package;
};

struct PackageRuntimeFixture {
    Path object;
    Path output;
    std::uint32_t tiles = 0;
};

struct DeviceProbe {
    std::string device;
};

struct Load {
    Path package;
    Path bootloader;
    Path configuration;
    std::uint32_t final_mark = 0;
    std::string device;
};

using Command = std::variant<KernelCompile, ObjectInspect, ObjectLink, EncoderPlan, EncoderReference,
                             PackageInspect, PackageRuntimeFixture, DeviceProbe, Load>;

struct Arguments {
    Command command;
};

// The subcommand's name as declared on the command line, e.g. "object-link".
std::string_view command_name(const Command& command);

// Value readers; each returns the value or the message that the parser shows inside its
// invalid-value report.
struct ParseError {
    std::string message;
};
std::variant<std::uint32_t, ParseError> parse_u32(std::string_view text);
std::variant<std::pair<std::string, std::uint32_t>, ParseError> parse_symbol(std::string_view text);

// Parses argv. On help, version or a usage error the parser reports on its stream and the
// returned value holds the exit status instead of arguments. Help and the version go to standard
// output through vqu::standard_output, which remembers a failed write.
std::variant<Arguments, int> parse_arguments(int argc, const char* const* argv);
// The same, with the parser's standard output and standard error given.
std::variant<Arguments, int> parse_arguments(int argc, const char* const* argv, std::ostream& out,
                                             std::ostream& err);

}  // namespace vqu::cli
