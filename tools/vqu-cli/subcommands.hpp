// Every subcommand declared once, in one table: its name, its arguments and the function that runs
// it. The parser declares the arguments to CLI11 and fills the record from them (args.cpp),
// command_name() reads the names and run_command() the run functions. Adding a subcommand takes its
// record in the Command variant (args.hpp), its run function (commands.hpp) and its entry here.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "args.hpp"
#include "commands.hpp"
#include "vqu/support/memory_map.hpp"
#include "vqu/support/text.hpp"

namespace vqu::cli {

// How the parser checks a value's text and turns it into the field.
enum class Reader {
    Path,     // any bytes but none at all
    Text,     // valid UTF-8
    U32,      // parse_u32
    Symbol,   // valid UTF-8, then parse_symbol
    Decimal,  // a signed 64-bit decimal within 0 and the field's maximum
};

// What an argument makes of the values after the subcommand's first "--". CLI11 would hand them to
// the positionals, or end the subcommand there once its positionals have their minimum, so they are
// split off before it sees the command line.
enum class AfterMark {
    None,  // the subcommand leaves "--" to CLI11
    Only,  // every value after the mark, verbatim, and nothing else (kernel-compile's flags)
    Also,  // further values, which then stand in for the ones before the mark (object-link's objects)
};

// A read value, before it is stored in its field.
using Value = std::variant<std::string, std::uint32_t, std::uint64_t, std::pair<std::string, std::uint32_t>>;

// One argument as the parser declares it. A spec beginning with "-" is an option ("-o,--output"),
// anything else a positional named by its value name.
struct ArgumentSpec {
    std::string spec;
    std::string value_name;
    Reader reader = Reader::Text;
    std::uint64_t max = 0;     // Decimal only
    bool list = false;         // one or more values, kept in order; an option is then repeatable
    bool mandatory = false;
    std::string default_text;  // goes through the reader like a given value
    std::string variable;      // the environment variable read when the option is absent
    AfterMark after_mark = AfterMark::None;

    bool positional() const { return !spec.starts_with('-'); }
};

template <class T>
struct Argument : ArgumentSpec {
    // Puts the read values into the record: none when absent, one for a single value, all of a list.
    std::function<void(T&, std::vector<Value>)> store;

    Argument required() && {
        mandatory = true;
        return std::move(*this);
    }
    Argument defaults_to(std::string text) && {
        default_text = std::move(text);
        return std::move(*this);
    }
    // Required all the same: the variable, when set, satisfies it.
    Argument or_variable(std::string name) && {
        variable = std::move(name);
        return std::move(*this);
    }
    Argument after(AfterMark mark) && {
        after_mark = mark;
        return std::move(*this);
    }
};

namespace table {

template <class T>
Argument<T> single(std::string spec, std::string value_name, Reader reader, std::string T::*field) {
    Argument<T> a;
    a.spec = std::move(spec);
    a.value_name = std::move(value_name);
    a.reader = reader;
    a.store = [field](T& record, std::vector<Value> values) {
        if (!values.empty()) record.*field = std::get<std::string>(std::move(values.front()));
    };
    return a;
}

template <class T>
Argument<T> path(std::string name, std::string T::*field) {
    return single(name, name, Reader::Path, field);
}

template <class T>
Argument<T> path(std::string spec, std::string value_name, std::string T::*field) {
    return single(std::move(spec), std::move(value_name), Reader::Path, field);
}

template <class T>
Argument<T> text(std::string spec, std::string value_name, std::string T::*field) {
    return single(std::move(spec), std::move(value_name), Reader::Text, field);
}

template <class T>
Argument<T> text(std::string spec, std::string value_name, std::optional<std::string> T::*field) {
    Argument<T> a;
    a.spec = std::move(spec);
    a.value_name = std::move(value_name);
    a.reader = Reader::Text;
    a.store = [field](T& record, std::vector<Value> values) {
        if (!values.empty()) record.*field = std::get<std::string>(std::move(values.front()));
    };
    return a;
}

template <class T>
Argument<T> strings(std::string name, Reader reader, std::vector<std::string> T::*field) {
    Argument<T> a;
    a.spec = name;
    a.value_name = std::move(name);
    a.reader = reader;
    a.list = true;
    a.store = [field](T& record, std::vector<Value> values) {
        for (Value& value : values) (record.*field).push_back(std::get<std::string>(std::move(value)));
    };
    return a;
}

template <class T>
Argument<T> paths(std::string name, std::vector<std::string> T::*field) {
    return strings(std::move(name), Reader::Path, field);
}

template <class T>
Argument<T> texts(std::string name, std::vector<std::string> T::*field) {
    return strings(std::move(name), Reader::Text, field);
}

template <class T>
Argument<T> u32(std::string spec, std::string value_name, std::uint32_t T::*field) {
    Argument<T> a;
    a.spec = std::move(spec);
    a.value_name = std::move(value_name);
    a.reader = Reader::U32;
    a.store = [field](T& record, std::vector<Value> values) {
        if (!values.empty()) record.*field = std::get<std::uint32_t>(values.front());
    };
    return a;
}

template <class T, class N>
Argument<T> decimal(std::string spec, std::string value_name, N T::*field) {
    static_assert(std::is_unsigned_v<N>);
    Argument<T> a;
    a.spec = std::move(spec);
    a.value_name = std::move(value_name);
    a.reader = Reader::Decimal;
    a.max = std::numeric_limits<N>::max();
    a.store = [field](T& record, std::vector<Value> values) {
        if (!values.empty()) record.*field = static_cast<N>(std::get<std::uint64_t>(values.front()));
    };
    return a;
}

template <class T>
Argument<T> symbols(std::string spec, std::string value_name,
                    std::vector<std::pair<std::string, std::uint32_t>> T::*field) {
    Argument<T> a;
    a.spec = std::move(spec);
    a.value_name = std::move(value_name);
    a.reader = Reader::Symbol;
    a.list = true;
    a.store = [field](T& record, std::vector<Value> values) {
        for (Value& value : values)
            (record.*field).push_back(std::get<std::pair<std::string, std::uint32_t>>(std::move(value)));
    };
    return a;
}

}  // namespace table

template <class T>
struct Subcommand {
    std::string_view name;
    std::vector<Argument<T>> arguments;  // in the order help and usage show them
    void (*run)(T);
};

// The nine subcommands, in the order of the Command variant and of the help.
inline const auto& subcommands() {
    using namespace table;
    static const std::tuple entries{
        Subcommand<KernelCompile>{
            "kernel-compile",
            {path("SOURCE", &KernelCompile::source).required(),
             path("OUTPUT_DIRECTORY", &KernelCompile::output_directory).required(),
             text("--name", "NAME", &KernelCompile::name),
             path("--sdk", "SDK", &KernelCompile::sdk).required().or_variable("KELMAR_SDK_ENABLED"),
             texts("FLAGS", &KernelCompile::flags).after(AfterMark::Only)},
            run_kernel_compile},
        Subcommand<ObjectInspect>{"object-inspect", {path("OBJECT", &ObjectInspect::object).required()},
                                  run_object_inspect},
        Subcommand<ObjectLink>{
            "object-link",
            {paths("OBJECTS", &ObjectLink::objects).required().after(AfterMark::Also),
             path("-o,--output", "OUTPUT", &ObjectLink::output).required(),
             u32("--base", "BASE", &ObjectLink::base).defaults_to(hex_address(memory_map::kTileMemoryBase)),
             text("--entry", "ENTRY", &ObjectLink::entry).required(),
             symbols("--symbol", "SYMBOL", &ObjectLink::symbol)},
            run_object_link},
        Subcommand<EncoderPlan>{"encoder-plan",
                                {path("-o,--output", "OUTPUT", &EncoderPlan::output).required(),
                                 decimal("--tiles", "TILES", &EncoderPlan::tiles).defaults_to("64")},
                                run_encoder_plan},
        Subcommand<EncoderReference>{"encoder-reference", {}, run_encoder_reference},
        Subcommand<PackageInspect>{"package-inspect", {path("PACKAGE", &PackageInspect::package).required()},
                                   run_package_inspect},
        Subcommand<PackageRuntimeFixture>{
            "package-runtime-fixture",
            {path("OBJECT", &PackageRuntimeFixture::object).required(),
             path("-o,--output", "OUTPUT", &PackageRuntimeFixture::output).required(),
             decimal("--tiles", "TILES", &PackageRuntimeFixture::tiles).required()},
            run_package_runtime_fixture},
        Subcommand<DeviceProbe>{"device-probe",
                                {text("--device", "DEVICE", &DeviceProbe::device).defaults_to("/dev/vqu0")},
                                run_device_probe},
        Subcommand<Load>{"load",
                         {path("PACKAGE", &Load::package).required(),
                          path("BOOTLOADER", &Load::bootloader).required(),
                          path("CONFIGURATION", &Load::configuration).required(),
                          decimal("--final-mark", "FINAL_MARK", &Load::final_mark).defaults_to("0"),
                          text("--device", "DEVICE", &Load::device).defaults_to("/dev/vqu0")},
                         run_load},
    };
    return entries;
}

template <class Entries>
struct CommandOf;
template <class... T>
struct CommandOf<std::tuple<Subcommand<T>...>> {
    using type = std::variant<T...>;
};
static_assert(std::is_same_v<CommandOf<std::decay_t<decltype(subcommands())>>::type, Command>,
              "the table lists the Command variant's records, in its order");

template <class T>
const Subcommand<T>& subcommand_of() {
    return std::get<Subcommand<T>>(subcommands());
}

// Hands the record to its subcommand; its values are released when the subcommand returns.
inline void run_command(Command command) {
    std::visit([]<class T>(T&& record) { subcommand_of<std::decay_t<T>>().run(std::forward<T>(record)); },
               std::move(command));
}

}  // namespace vqu::cli
