// Every subcommand declared once, in one table: its name, its arguments, how its record is made
// from the values read, and the function that runs it. The parser (args.cpp) reads the command
// line against this table and writes help, usage lines and suggestions from it; command_name() and
// run_command() find their entry by the record's place in the Command variant, so the table keeps
// the variant's order. Adding a subcommand takes its record in the Command variant (args.hpp), its
// run function (commands.hpp) and its entry here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args.hpp"
#include "commands.hpp"
#include "vqu/driver/card.hpp"

namespace vqu::cli {

// How a value's text is checked and read.
enum class Reader {
    NonEmpty,  // any bytes but none at all: paths
    Text,      // valid UTF-8
    U32,       // parse_u32
    Symbol,    // valid UTF-8, then parse_symbol
    Decimal,   // a signed 64-bit decimal, then within 0 and the argument's maximum
};

// One argument. An option has a long name and perhaps a short one; a positional has neither and
// is shown by its value name.
struct Argument {
    std::string_view id = {};  // the record field it fills
    std::string_view long_name = {};
    std::string_view short_name = {};
    std::string_view value_name = {};
    Reader reader = Reader::Text;
    std::uint64_t max = 0;  // Decimal only
    bool required = false;
    bool many = false;                   // one or more values, kept in order; an option is then repeatable
    bool after_mark = false;             // takes every value after "--", and only those
    std::string_view default_text = {};  // read like a given value
    std::string_view variable = {};      // read, when set, in place of an absent option

    bool positional() const { return long_name.empty(); }
};

// The texts the parser accepted for one subcommand, one list per argument in the table's order,
// with defaults and the environment variable already in place. The parser has checked each text
// with its reader, so reading one again cannot fail.
class Values {
public:
    Values(std::span<const Argument> arguments, std::vector<std::vector<std::string>> texts)
        : arguments_(arguments), texts_(std::move(texts)) {}

    std::string one(std::string_view id) const;
    std::optional<std::string> maybe(std::string_view id) const;
    std::vector<std::string> all(std::string_view id) const;
    std::uint32_t u32(std::string_view id) const;
    std::uint64_t decimal(std::string_view id) const;
    std::vector<std::pair<std::string, std::uint32_t>> symbols(std::string_view id) const;

private:
    const std::vector<std::string>& texts(std::string_view id) const;

    std::span<const Argument> arguments_;
    std::vector<std::vector<std::string>> texts_;
};

struct Subcommand {
    std::string_view name;
    std::vector<Argument> arguments;  // in the order usage and help show them
    Command (*make)(const Values&);
    void (*run)(Command);
};

template <class T, void (*Run)(T)>
void run_as(Command command) {
    Run(std::get<T>(std::move(command)));
}

// The nine subcommands, in the order of the Command variant and of the help.
inline const std::vector<Subcommand>& subcommands() {
    constexpr std::uint64_t u16_max = 0xFFFF;
    constexpr std::uint64_t u32_max = 0xFFFFFFFF;
    static const std::vector<Subcommand> table = {
        {"kernel-compile",
         {{.id = "source", .value_name = "SOURCE", .reader = Reader::NonEmpty, .required = true},
          {.id = "output_directory", .value_name = "OUTPUT_DIRECTORY", .reader = Reader::NonEmpty, .required = true},
          {.id = "name", .long_name = "--name", .value_name = "NAME"},
          {.id = "sdk", .long_name = "--sdk", .value_name = "SDK", .reader = Reader::NonEmpty, .required = true,
           .variable = "KELMAR_SDK_ENABLED"},
          {.id = "flags", .value_name = "FLAGS", .many = true, .after_mark = true}},
         [](const Values& v) -> Command {
             return KernelCompile{v.one("source"), v.one("output_directory"), v.maybe("name"), v.one("sdk"),
                                  v.all("flags")};
         },
         run_as<KernelCompile, run_kernel_compile>},
        {"object-inspect",
         {{.id = "object", .value_name = "OBJECT", .reader = Reader::NonEmpty, .required = true}},
         [](const Values& v) -> Command { return ObjectInspect{v.one("object")}; },
         run_as<ObjectInspect, run_object_inspect>},
        {"object-link",
         {{.id = "objects", .value_name = "OBJECTS", .reader = Reader::NonEmpty, .required = true, .many = true},
          {.id = "output", .long_name = "--output", .short_name = "-o", .value_name = "OUTPUT",
           .reader = Reader::NonEmpty, .required = true},
          {.id = "base", .long_name = "--base", .value_name = "BASE", .reader = Reader::U32,
           .default_text = "0x4c000"},
          {.id = "entry", .long_name = "--entry", .value_name = "ENTRY", .required = true},
          {.id = "symbol", .long_name = "--symbol", .value_name = "SYMBOL", .reader = Reader::Symbol, .many = true}},
         [](const Values& v) -> Command {
             return ObjectLink{v.all("objects"), v.one("output"), v.u32("base"), v.one("entry"), v.symbols("symbol")};
         },
         run_as<ObjectLink, run_object_link>},
        {"encoder-plan",
         {{.id = "output", .long_name = "--output", .short_name = "-o", .value_name = "OUTPUT",
           .reader = Reader::NonEmpty, .required = true},
          {.id = "tiles", .long_name = "--tiles", .value_name = "TILES", .reader = Reader::Decimal, .max = u16_max,
           .default_text = "64"}},
         [](const Values& v) -> Command {
             return EncoderPlan{v.one("output"), static_cast<std::uint16_t>(v.decimal("tiles"))};
         },
         run_as<EncoderPlan, run_encoder_plan>},
        {"encoder-reference", {},
         [](const Values&) -> Command { return EncoderReference{}; },
         run_as<EncoderReference, run_encoder_reference>},
        {"package-inspect",
         {{.id = "package", .value_name = "PACKAGE", .reader = Reader::NonEmpty, .required = true}},
         [](const Values& v) -> Command { return PackageInspect{v.one("package")}; },
         run_as<PackageInspect, run_package_inspect>},
        {"package-runtime-fixture",
         {{.id = "object", .value_name = "OBJECT", .reader = Reader::NonEmpty, .required = true},
          {.id = "output", .long_name = "--output", .short_name = "-o", .value_name = "OUTPUT",
           .reader = Reader::NonEmpty, .required = true},
          {.id = "tiles", .long_name = "--tiles", .value_name = "TILES", .reader = Reader::Decimal, .max = u32_max,
           .required = true}},
         [](const Values& v) -> Command {
             return PackageRuntimeFixture{v.one("object"), v.one("output"),
                                          static_cast<std::uint32_t>(v.decimal("tiles"))};
         },
         run_as<PackageRuntimeFixture, run_package_runtime_fixture>},
        {"device-probe",
         {{.id = "device", .long_name = "--device", .value_name = "DEVICE", .default_text = driver::kDefaultDevice}},
         [](const Values& v) -> Command { return DeviceProbe{v.one("device")}; },
         run_as<DeviceProbe, run_device_probe>},
        {"load",
         {{.id = "package", .value_name = "PACKAGE", .reader = Reader::NonEmpty, .required = true},
          {.id = "bootloader", .value_name = "BOOTLOADER", .reader = Reader::NonEmpty, .required = true},
          {.id = "configuration", .value_name = "CONFIGURATION", .reader = Reader::NonEmpty, .required = true},
          {.id = "final_mark", .long_name = "--final-mark", .value_name = "FINAL_MARK", .reader = Reader::Decimal,
           .max = u32_max, .default_text = "0"},
          {.id = "device", .long_name = "--device", .value_name = "DEVICE", .default_text = driver::kDefaultDevice}},
         [](const Values& v) -> Command {
             return Load{v.one("package"), v.one("bootloader"), v.one("configuration"),
                         static_cast<std::uint32_t>(v.decimal("final_mark")), v.one("device")};
         },
         run_as<Load, run_load>},
    };
    return table;
}

// Hands the record to its subcommand; its values are released when the subcommand returns.
inline void run_command(Command command) {
    const std::size_t index = command.index();
    subcommands()[index].run(std::move(command));
}

}  // namespace vqu::cli
