// The command line, declared to CLI11. Every value is bound as the text the user wrote and turned
// into its field by our own readers after parsing, so that defaults and given values go through the
// same reader and paths keep their bytes. The validators attached to each option run the same
// readers during parsing, so a bad value is reported by the parser as an invalid value of the
// option concerned.
#include "args.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "vqu/support/memory_map.hpp"
#include "vqu/support/text.hpp"

namespace vqu::cli {

namespace {

constexpr std::string_view kVersionLine = "vqu-cli 0.1.0";
constexpr std::string_view kAbout = "Independent Ostrel VQU compiler and runtime";
// Defaults are texts that go through the same reader as a given value.
constexpr std::string_view kDefaultDevice = "/dev/vqu0";
const std::string kDefaultBase = hex_address(memory_map::kTileMemoryBase);
constexpr std::string_view kDefaultPlanTiles = "64";
constexpr std::string_view kDefaultFinalMark = "0";
constexpr std::string_view kSdkVariable = "KELMAR_SDK_ENABLED";

// Reads a whole text as an unsigned 32-bit number in `base`, with one optional leading "+", any
// number of leading zeros and nothing else. Digits are taken left to right and the first problem
// met decides the message.
std::variant<std::uint32_t, ParseError> read_unsigned(std::string_view digits, unsigned base) {
    if (digits.empty()) return ParseError{"cannot parse integer from empty string"};
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) return ParseError{"invalid digit found in string"};
    }
    std::uint32_t value = 0;
    for (const char c : digits) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return ParseError{"invalid digit found in string"};
        if (digit >= base) return ParseError{"invalid digit found in string"};
        if (__builtin_mul_overflow(value, base, &value) || __builtin_add_overflow(value, digit, &value))
            return ParseError{"number too large to fit in target type"};
    }
    return value;
}

// The plain integer options: a signed 64-bit decimal with an optional sign, then the field's range.
// Leading zeros are decimal, unlike the parser's own reader, which would take "010" as octal.
std::variant<std::uint64_t, std::string> read_decimal(std::string_view text, std::uint64_t max) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') return std::string("not a decimal integer");
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    if (ec == std::errc::result_out_of_range)
        return fmt::format("the value is outside the range 0 to {}", max);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::string("not a decimal integer");
    if (value < 0 || static_cast<std::uint64_t>(value) > max)
        return fmt::format("{} is outside the range 0 to {}", value, max);
    return static_cast<std::uint64_t>(value);
}

std::string check_path(const std::string& value) { return value.empty() ? "a path must not be empty" : ""; }

std::string check_text(const std::string& value) { return is_valid_utf8(value) ? "" : "the value is not valid UTF-8"; }

const CLI::Validator kPath([](std::string& value) { return check_path(value); }, "");
const CLI::Validator kText([](std::string& value) { return check_text(value); }, "");
const CLI::Validator kU32([](std::string& value) {
    const auto parsed = parse_u32(value);
    return std::holds_alternative<ParseError>(parsed) ? std::get<ParseError>(parsed).message : std::string();
}, "");
// The name part is a text like any other, so a name that is not UTF-8 is refused before it is split.
const CLI::Validator kSymbol([](std::string& value) {
    if (std::string message = check_text(value); !message.empty()) return message;
    const auto parsed = parse_symbol(value);
    return std::holds_alternative<ParseError>(parsed) ? std::get<ParseError>(parsed).message : std::string();
}, "");

CLI::Validator decimal_up_to(std::uint64_t max) {
    return CLI::Validator(
        [max](std::string& value) {
            const auto parsed = read_decimal(value, max);
            if (std::holds_alternative<std::string>(parsed)) return std::get<std::string>(parsed);
            // Pass the value on in its plain form, so nothing downstream reads "010" as octal.
            value = std::to_string(std::get<std::uint64_t>(parsed));
            return std::string();
        },
        "");
}

// Readers for extraction; the validators have already accepted the text.
std::uint64_t decimal_value(const std::string& text, std::uint64_t max) {
    const auto parsed = read_decimal(text, max);
    if (auto* message = std::get_if<std::string>(&parsed)) throw CLI::ValidationError(*message);
    return std::get<std::uint64_t>(parsed);
}

std::uint32_t u32_value(const std::string& name, const std::string& text) {
    const auto parsed = parse_u32(text);
    if (auto* error = std::get_if<ParseError>(&parsed)) throw CLI::ValidationError(name, error->message);
    return std::get<std::uint32_t>(parsed);
}

// CLI11 takes a value of a list option written as "[a,b]" for a list of values and splits it, which
// would turn one object path such as "[x]" into "x". Such values are passed through CLI11 with one
// extra \x01 after the closing bracket (and after any \x01 already there, so the mapping is
// reversible) and restored when the fields are filled in. The mark never changes what a reader
// thinks of the value: it does not affect emptiness or UTF-8 validity, and a value with brackets
// is never a valid number.
bool bracketed(std::string_view word, std::size_t marks_at_least) {
    std::size_t end = word.size();
    std::size_t marks = 0;
    while (end > 0 && word[end - 1] == '\x01') {
        --end;
        ++marks;
    }
    return marks >= marks_at_least && end >= 2 && word.front() == '[' && word[end - 1] == ']';
}

void protect_brackets(std::string& word) {
    if (bracketed(word, 0)) word.push_back('\x01');
}

void restore_brackets(std::string& word) {
    if (bracketed(word, 1)) word.pop_back();
}

CLI::ExtrasError unrecognized(const std::string& subcommand) {
    return CLI::ExtrasError(fmt::format("the subcommand '{}' wasn't recognized", display_lossy(subcommand)),
                            CLI::ExitCodes::ExtrasError);
}

std::string file_name(const char* path) {
    if (path == nullptr || *path == '\0') return "vqu-cli";
    const std::string_view text(path);
    const std::size_t slash = text.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    return name.empty() ? std::string("vqu-cli") : std::string(name);
}

// The values of every subcommand as written, before the readers turn them into fields.
struct RawValues {
    KernelCompile kernel_compile;
    std::string kernel_compile_name;
    ObjectInspect object_inspect;
    ObjectLink object_link;
    std::string object_link_base{kDefaultBase};
    std::vector<std::string> object_link_symbols;
    EncoderPlan encoder_plan;
    std::string encoder_plan_tiles{kDefaultPlanTiles};
    PackageInspect package_inspect;
    PackageRuntimeFixture package_runtime_fixture;
    std::string package_runtime_fixture_tiles;
    DeviceProbe device_probe{std::string(kDefaultDevice)};
    Load load;
    std::string load_final_mark{kDefaultFinalMark};
    std::string help_topic;
};

class Parser {
public:
    explicit Parser(std::string program_name) : app_(std::string(kAbout), std::move(program_name)) {
        app_.set_version_flag("-V,--version", std::string(kVersionLine));
        app_.failure_message(CLI::FailureMessage::simple);
        declare_kernel_compile();
        declare_object_inspect();
        declare_object_link();
        declare_encoder_plan();
        app_.add_subcommand("encoder-reference");
        declare_package_inspect();
        declare_package_runtime_fixture();
        declare_device_probe();
        declare_load();
        help_ = app_.add_subcommand("help", "Print this help message or the help of the given subcommand");
        help_topic_ = help_->add_option("SUBCOMMAND", raw_.help_topic)->type_name("");
        // Set after the subcommands exist: they copy the parent's maximum, and none of them
        // takes subcommands of its own.
        app_.require_subcommand(1);
    }

    CLI::App& app() { return app_; }

    // The values after the subcommand's "--" (see prepare()): kernel-compile's flags, or further
    // objects of object-link, which then need none before the mark.
    void set_trailing(std::vector<std::string> values) {
        objects_option_->required(values.empty());
        trailing_ = std::move(values);
    }

    // The arguments of the chosen subcommand, or the status after the help subcommand has written
    // its text to `out`. Throws CLI::ParseError for what the declarations alone cannot check.
    std::variant<Arguments, int> extract(std::ostream& out) {
        const std::vector<CLI::App*> chosen = app_.get_subcommands();
        if (chosen.empty())
            throw CLI::RequiredError("a subcommand is required but one was not provided",
                                     CLI::ExitCodes::RequiredError);
        CLI::App* sub = chosen.front();
        const std::string& name = sub->get_name();

        if (name == "help") return show_help(out);
        if (name == "kernel-compile") return Arguments{extract_kernel_compile()};
        if (name == "object-inspect") return Arguments{std::move(raw_.object_inspect)};
        if (name == "object-link") return Arguments{extract_object_link()};
        if (name == "encoder-plan") {
            raw_.encoder_plan.tiles =
                static_cast<std::uint16_t>(decimal_value(raw_.encoder_plan_tiles, 0xffff));
            return Arguments{std::move(raw_.encoder_plan)};
        }
        if (name == "encoder-reference") return Arguments{EncoderReference{}};
        if (name == "package-inspect") return Arguments{std::move(raw_.package_inspect)};
        if (name == "package-runtime-fixture") {
            raw_.package_runtime_fixture.tiles =
                static_cast<std::uint32_t>(decimal_value(raw_.package_runtime_fixture_tiles, 0xffffffff));
            return Arguments{std::move(raw_.package_runtime_fixture)};
        }
        if (name == "device-probe") return Arguments{std::move(raw_.device_probe)};
        if (name == "load") {
            raw_.load.final_mark = static_cast<std::uint32_t>(decimal_value(raw_.load_final_mark, 0xffffffff));
            return Arguments{std::move(raw_.load)};
        }
        throw unrecognized(name);
    }

private:
    // Positionals are shown by their name alone; options as "--name VALUE".
    static CLI::Option* path(CLI::App& sub, const std::string& spec, std::string& target,
                             const std::string& value_name) {
        return sub.add_option(spec, target)->type_name(spec == value_name ? "" : value_name)->check(kPath);
    }

    static CLI::Option* text(CLI::App& sub, const std::string& spec, std::string& target,
                             const std::string& value_name) {
        return sub.add_option(spec, target)->type_name(value_name)->check(kText);
    }

    void declare_kernel_compile() {
        CLI::App& sub = *app_.add_subcommand("kernel-compile");
        KernelCompile& v = raw_.kernel_compile;
        path(sub, "SOURCE", v.source, "SOURCE")->required();
        path(sub, "OUTPUT_DIRECTORY", v.output_directory, "OUTPUT_DIRECTORY")->required();
        name_option_ = text(sub, "--name", raw_.kernel_compile_name, "NAME");
        // Not marked required here: an empty variable must be rejected as an empty path rather
        // than skipped, which CLI11 would do; extraction checks both.
        sdk_option_ = path(sub, "--sdk", v.sdk, "SDK")->envname(std::string(kSdkVariable));
        // Shown in help and usage only: the flags are taken from the values after "--", which are
        // split off before CLI11 sees the command line, so any value CLI11 puts here was not
        // preceded by "--" and is an extra.
        flags_option_ = sub.add_option("FLAGS", flags_seen_)->type_name("");
    }

    void declare_object_inspect() {
        CLI::App& sub = *app_.add_subcommand("object-inspect");
        path(sub, "OBJECT", raw_.object_inspect.object, "OBJECT")->required();
    }

    void declare_object_link() {
        CLI::App& sub = *app_.add_subcommand("object-link");
        ObjectLink& v = raw_.object_link;
        objects_option_ = sub.add_option("OBJECTS", v.objects)->type_name("")->check(kPath)->required();
        path(sub, "-o,--output", v.output, "OUTPUT")->required();
        sub.add_option("--base", raw_.object_link_base)
            ->type_name("BASE")
            ->check(kU32)
            ->default_str(kDefaultBase);
        text(sub, "--entry", v.entry, "ENTRY")->required();
        sub.add_option("--symbol", raw_.object_link_symbols)
            ->type_name("SYMBOL")
            ->check(kSymbol)
            ->allow_extra_args(false);
    }

    void declare_encoder_plan() {
        CLI::App& sub = *app_.add_subcommand("encoder-plan");
        path(sub, "-o,--output", raw_.encoder_plan.output, "OUTPUT")->required();
        sub.add_option("--tiles", raw_.encoder_plan_tiles)
            ->type_name("TILES")
            ->check(decimal_up_to(0xffff))
            ->default_str(std::string(kDefaultPlanTiles));
    }

    void declare_package_inspect() {
        CLI::App& sub = *app_.add_subcommand("package-inspect");
        path(sub, "PACKAGE", raw_.package_inspect.package, "PACKAGE")->required();
    }

    void declare_package_runtime_fixture() {
        CLI::App& sub = *app_.add_subcommand("package-runtime-fixture");
        PackageRuntimeFixture& v = raw_.package_runtime_fixture;
        path(sub, "OBJECT", v.object, "OBJECT")->required();
        path(sub, "-o,--output", v.output, "OUTPUT")->required();
        sub.add_option("--tiles", raw_.package_runtime_fixture_tiles)
            ->type_name("TILES")
            ->check(decimal_up_to(0xffffffff))
            ->required();
    }

    void declare_device_probe() {
        CLI::App& sub = *app_.add_subcommand("device-probe");
        text(sub, "--device", raw_.device_probe.device, "DEVICE")->default_str(std::string(kDefaultDevice));
    }

    void declare_load() {
        CLI::App& sub = *app_.add_subcommand("load");
        Load& v = raw_.load;
        v.device = std::string(kDefaultDevice);
        path(sub, "PACKAGE", v.package, "PACKAGE")->required();
        path(sub, "BOOTLOADER", v.bootloader, "BOOTLOADER")->required();
        path(sub, "CONFIGURATION", v.configuration, "CONFIGURATION")->required();
        sub.add_option("--final-mark", raw_.load_final_mark)
            ->type_name("FINAL_MARK")
            ->check(decimal_up_to(0xffffffff))
            ->default_str(std::string(kDefaultFinalMark));
        text(sub, "--device", v.device, "DEVICE")->default_str(std::string(kDefaultDevice));
    }

    KernelCompile extract_kernel_compile() {
        KernelCompile& v = raw_.kernel_compile;
        if (flags_option_->count() > 0) throw CLI::ExtrasError(flags_seen_);
        if (sdk_option_->count() == 0) {
            const char* value = std::getenv(std::string(kSdkVariable).c_str());
            if (value == nullptr)
                throw CLI::RequiredError(fmt::format("--sdk (or the environment variable {})", kSdkVariable));
            // CLI11 skips an empty variable; it is a given value all the same, and an empty path.
            throw CLI::ValidationError("--sdk", check_path(value));
        }
        for (const std::string& flag : trailing_) {
            const std::string message = check_text(flag);
            if (!message.empty()) throw CLI::ValidationError("FLAGS", message);
        }
        if (name_option_->count() > 0) v.name = raw_.kernel_compile_name;
        v.flags = std::move(trailing_);
        return std::move(v);
    }

    ObjectLink extract_object_link() {
        ObjectLink& v = raw_.object_link;
        for (std::string& object : v.objects) restore_brackets(object);
        for (std::string& object : trailing_) {
            const std::string message = check_path(object);
            if (!message.empty()) throw CLI::ValidationError("OBJECTS", message);
            v.objects.push_back(std::move(object));
        }
        restore_brackets(v.output);
        restore_brackets(v.entry);
        restore_brackets(raw_.object_link_base);
        v.base = u32_value("--base", raw_.object_link_base);
        for (std::string& text : raw_.object_link_symbols) {
            restore_brackets(text);
            auto parsed = parse_symbol(text);
            if (auto* error = std::get_if<ParseError>(&parsed)) throw CLI::ValidationError("--symbol", error->message);
            v.symbol.push_back(std::move(std::get<std::pair<std::string, std::uint32_t>>(parsed)));
        }
        return std::move(v);
    }

    int show_help(std::ostream& out) {
        if (help_topic_->count() == 0) {
            out << app_.get_formatter()->make_help(&app_, app_.get_name(), CLI::AppFormatMode::Normal);
            return 0;
        }
        const std::string& wanted = raw_.help_topic;
        const std::vector<CLI::App*> found =
            app_.get_subcommands([&](CLI::App* sub) { return sub != help_ && sub->get_name() == wanted; });
        if (found.empty())
            throw unrecognized(wanted);
        out << found.front()->help(app_.get_name());
        return 0;
    }

    CLI::App app_;
    RawValues raw_;
    CLI::App* help_ = nullptr;
    CLI::Option* help_topic_ = nullptr;
    CLI::Option* name_option_ = nullptr;
    CLI::Option* sdk_option_ = nullptr;
    CLI::Option* flags_option_ = nullptr;
    std::vector<std::string> flags_seen_;
    CLI::Option* objects_option_ = nullptr;
    std::vector<std::string> trailing_;
};

// The command line as CLI11 is to see it, after the few things it would get wrong are taken care of.
struct CommandLine {
    std::vector<std::string> words;
    std::vector<std::string> trailing;      // the values after the subcommand's first "--"
    std::optional<std::string> subcommand;  // the word in the subcommand's place
};

CommandLine prepare(int argc, const char* const* argv) {
    CommandLine line;
    std::vector<std::string> words(argv + 1, argv + argc);
    // The first word that is not an option names the subcommand (no top-level option takes a value).
    std::size_t sub = 0;
    while (sub < words.size() && words[sub] != "--" && words[sub].starts_with("-")) ++sub;
    if (sub < words.size() && words[sub] != "--") line.subcommand = words[sub];

    // kernel-compile takes every value after its first "--" as a compiler flag, verbatim, where
    // CLI11 would hand them to the positionals. object-link takes them as further objects: CLI11
    // ends a subcommand at "--" once its positionals have their minimum, so "a.o -- b.o" would
    // fail there.
    if (line.subcommand == "kernel-compile" || line.subcommand == "object-link") {
        const auto mark = std::find(words.begin() + static_cast<std::ptrdiff_t>(sub) + 1, words.end(), "--");
        if (mark != words.end()) {
            line.trailing.assign(mark + 1, words.end());
            words.erase(mark, words.end());
        }
    }

    bool options_end = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string& word = words[i];
        if (word == "--") options_end = true;
        // CLI11 reads "--output=" as "--output" followed by the next word; it is an empty value.
        if (!options_end && word.size() > 3 && word.starts_with("--") && word.back() == '=' &&
            word.find('=') == word.size() - 1) {
            line.words.push_back(word.substr(0, word.size() - 1));
            line.words.emplace_back();
            continue;
        }
        if (line.subcommand == "object-link" && i > sub) protect_brackets(word);
        line.words.push_back(std::move(word));
    }
    return line;
}

}  // namespace

std::string_view command_name(const Command& command) {
    static constexpr std::string_view kNames[] = {
        "kernel-compile",  "object-inspect",          "object-link",  "encoder-plan", "encoder-reference",
        "package-inspect", "package-runtime-fixture", "device-probe", "load",
    };
    static_assert(std::size(kNames) == std::variant_size_v<Command>);
    return kNames[command.index()];
}

std::variant<std::uint32_t, ParseError> parse_u32(std::string_view text) {
    if (text.starts_with("0x")) return read_unsigned(text.substr(2), 16);
    return read_unsigned(text, 10);
}

std::variant<std::pair<std::string, std::uint32_t>, ParseError> parse_symbol(std::string_view text) {
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) return ParseError{"expected NAME=VALUE"};
    const std::string_view name = text.substr(0, equals);
    if (name.empty()) return ParseError{"symbol name is empty"};
    auto value = parse_u32(text.substr(equals + 1));
    if (auto* error = std::get_if<ParseError>(&value)) return std::move(*error);
    return std::pair{std::string(name), std::get<std::uint32_t>(value)};
}

std::variant<Arguments, int> parse_arguments(int argc, const char* const* argv, std::ostream& out,
                                             std::ostream& err) {
    Parser parser(file_name(argc > 0 ? argv[0] : nullptr));
    CLI::App& app = parser.app();
    if (argc <= 1) {
        err << app.help() << std::flush;
        return 2;
    }

    CommandLine line = prepare(argc, argv);
    parser.set_trailing(std::move(line.trailing));
    const std::optional<std::string>& first_word = line.subcommand;

    try {
        std::vector<std::string> reversed(line.words.rbegin(), line.words.rend());
        try {
            app.parse(reversed);
        } catch (const CLI::RequiredError&) {
            // CLI11 takes a misspelt subcommand for a stray value and then misses the subcommand.
            if (app.get_subcommands().empty()) {
                if (first_word) throw unrecognized(*first_word);
                std::vector<std::string> extras = app.remaining();
                std::erase(extras, "--");
                if (!extras.empty()) throw CLI::ExtrasError(extras);
            }
            throw;
        }
        return parser.extract(out);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e, out, err) == 0 ? 0 : 2;
        out << std::flush;
        err << std::flush;
        return status;
    }
}

std::variant<Arguments, int> parse_arguments(int argc, const char* const* argv) {
    return parse_arguments(argc, argv, std::cout, std::cerr);
}

}  // namespace vqu::cli
