// The command line, declared to CLI11 from the subcommand table (subcommands.hpp). Every value is
// bound as the text the user wrote and turned into its field by our own readers after parsing, so
// that defaults and given values go through the same reader and paths keep their bytes. The
// validators attached to each option run the same readers during parsing, so a bad value is
// reported by the parser as an invalid value of the option concerned.
#include "args.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "subcommands.hpp"
#include "vqu/support/standard_output.hpp"
#include "vqu/support/text.hpp"

namespace vqu::cli {

namespace {

constexpr std::string_view kVersionLine = "vqu-cli 0.1.0";
constexpr std::string_view kAbout = "Independent Ostrel VQU compiler and runtime";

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

CLI::Validator validator(const ArgumentSpec& argument) {
    switch (argument.reader) {
        case Reader::Path:
            return kPath;
        case Reader::Text:
            return kText;
        case Reader::U32:
            return kU32;
        case Reader::Symbol:
            return kSymbol;
        case Reader::Decimal:
            return decimal_up_to(argument.max);
    }
    return kText;
}

// The field's value from its text; the validator has already accepted the text.
Value read_value(const ArgumentSpec& argument, const std::string& text) {
    switch (argument.reader) {
        case Reader::Path:
        case Reader::Text:
            return text;
        case Reader::U32: {
            const auto parsed = parse_u32(text);
            if (auto* error = std::get_if<ParseError>(&parsed))
                throw CLI::ValidationError(argument.spec, error->message);
            return std::get<std::uint32_t>(parsed);
        }
        case Reader::Symbol: {
            auto parsed = parse_symbol(text);
            if (auto* error = std::get_if<ParseError>(&parsed))
                throw CLI::ValidationError(argument.spec, error->message);
            return std::move(std::get<std::pair<std::string, std::uint32_t>>(parsed));
        }
        case Reader::Decimal: {
            const auto parsed = read_decimal(text, argument.max);
            if (auto* message = std::get_if<std::string>(&parsed)) throw CLI::ValidationError(argument.spec, *message);
            return std::get<std::uint64_t>(parsed);
        }
    }
    return text;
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

// One argument as declared to CLI11, with the texts CLI11 binds it to.
struct Bound {
    explicit Bound(const ArgumentSpec& spec) : argument(spec) {}

    const ArgumentSpec& argument;
    CLI::Option* option = nullptr;
    std::string text;                // a single value, holding the default until one is given
    std::vector<std::string> texts;  // a list
};

// One subcommand as declared to CLI11, and how its record is filled in from the bound texts.
struct Declared {
    std::string_view name;
    std::vector<std::unique_ptr<Bound>> bound;
    // CLI11 splits a value of a list written as "[a,b]"; see protect_brackets().
    bool protects_brackets = false;
    std::function<Command(Declared&, std::vector<std::string>)> extract;

    bool splits_at_mark() const {
        return std::any_of(bound.begin(), bound.end(),
                           [](const auto& b) { return b->argument.after_mark != AfterMark::None; });
    }
};

// The texts of one argument, in command-line order: none when it is absent and has no default.
// Values after the mark are checked here, since CLI11 never saw them.
std::vector<std::string> texts_of(Bound& b, bool restore, std::vector<std::string>& trailing) {
    const ArgumentSpec& argument = b.argument;
    std::vector<std::string> texts;
    if (argument.after_mark != AfterMark::Only) {
        if (argument.list)
            texts = std::move(b.texts);
        else if (b.option->count() > 0 || !argument.default_text.empty())
            texts.push_back(std::move(b.text));
    }
    if (restore)
        for (std::string& text : texts) restore_brackets(text);
    if (argument.after_mark != AfterMark::None) {
        for (std::string& text : trailing) {
            const std::string message = argument.reader == Reader::Path ? check_path(text) : check_text(text);
            if (!message.empty()) throw CLI::ValidationError(argument.spec, message);
            texts.push_back(std::move(text));
        }
        trailing.clear();
    }
    return texts;
}

// An option that may come from an environment variable instead. CLI11 takes a set variable as
// given, but skips an empty one: that is a given value all the same, and an empty path.
void check_variable(const Bound& b) {
    const ArgumentSpec& argument = b.argument;
    if (argument.variable.empty() || b.option->count() > 0) return;
    const char* value = std::getenv(argument.variable.c_str());
    if (value == nullptr)
        throw CLI::RequiredError(fmt::format("{} (or the environment variable {})", argument.spec, argument.variable));
    throw CLI::ValidationError(argument.spec, check_path(value));
}

template <class T>
Declared declare(CLI::App& app, const Subcommand<T>& entry) {
    Declared declared;
    declared.name = entry.name;
    CLI::App& sub = *app.add_subcommand(std::string(entry.name));
    for (const ArgumentSpec& argument : entry.arguments) {
        auto b = std::make_unique<Bound>(argument);
        b->text = argument.default_text;
        CLI::Option* option =
            argument.list ? sub.add_option(argument.spec, b->texts) : sub.add_option(argument.spec, b->text);
        // Positionals are shown by their name alone; options as "--name VALUE".
        option->type_name(argument.positional() ? "" : argument.value_name);
        // Values after the mark never reach CLI11: whatever it puts here is an extra (see extract).
        if (argument.after_mark != AfterMark::Only) option->check(validator(argument));
        // An option that a variable can stand in for is checked at extraction (check_variable).
        if (argument.mandatory && argument.variable.empty()) option->required();
        if (!argument.variable.empty()) option->envname(argument.variable);
        if (!argument.default_text.empty()) option->default_str(argument.default_text);
        if (argument.list && !argument.positional()) option->allow_extra_args(false);
        if (argument.list && argument.after_mark != AfterMark::Only) declared.protects_brackets = true;
        b->option = option;
        declared.bound.push_back(std::move(b));
    }
    declared.extract = [&entry](Declared& d, std::vector<std::string> trailing) -> Command {
        for (const auto& b : d.bound) {
            if (b->argument.after_mark == AfterMark::Only && b->option->count() > 0) throw CLI::ExtrasError(b->texts);
        }
        T record{};
        for (std::size_t i = 0; i < d.bound.size(); ++i) {
            Bound& b = *d.bound[i];
            check_variable(b);
            std::vector<Value> values;
            for (const std::string& text : texts_of(b, d.protects_brackets, trailing))
                values.push_back(read_value(b.argument, text));
            entry.arguments[i].store(record, std::move(values));
        }
        return record;
    };
    return declared;
}

class Parser {
public:
    explicit Parser(std::string program_name) : app_(std::string(kAbout), std::move(program_name)) {
        app_.set_version_flag("-V,--version", std::string(kVersionLine));
        app_.failure_message(CLI::FailureMessage::simple);
        std::apply([this](const auto&... entry) { (declared_.push_back(declare(app_, entry)), ...); }, subcommands());
        help_ = app_.add_subcommand("help", "Print this help message or the help of the given subcommand");
        help_topic_ = help_->add_option("SUBCOMMAND", help_topic_text_)->type_name("");
        // Set after the subcommands exist: they copy the parent's maximum, and none of them
        // takes subcommands of its own.
        app_.require_subcommand(1);
    }

    CLI::App& app() { return app_; }

    // The subcommand named in the subcommand's place, when it is one of the table's.
    Declared* find(std::string_view name) {
        for (Declared& d : declared_) {
            if (d.name == name) return &d;
        }
        return nullptr;
    }

    // The values after the named subcommand's "--" (see prepare()). An argument that takes further
    // values from there needs none before the mark.
    void set_trailing(Declared* sub, std::vector<std::string> values) {
        if (sub != nullptr) {
            for (const auto& b : sub->bound) {
                if (b->argument.after_mark == AfterMark::Also && b->argument.mandatory)
                    b->option->required(values.empty());
            }
        }
        trailing_ = std::move(values);
    }

    // The arguments of the chosen subcommand, or the status after the help subcommand has written
    // its text to `out`. Throws CLI::ParseError for what the declarations alone cannot check.
    std::variant<Arguments, int> extract(std::ostream& out) {
        const std::vector<CLI::App*> chosen = app_.get_subcommands();
        if (chosen.empty())
            throw CLI::RequiredError("a subcommand is required but one was not provided",
                                     CLI::ExitCodes::RequiredError);
        const std::string& name = chosen.front()->get_name();
        if (name == "help") return show_help(out);
        Declared* sub = find(name);
        if (sub == nullptr) throw unrecognized(name);
        return Arguments{sub->extract(*sub, std::move(trailing_))};
    }

private:
    int show_help(std::ostream& out) {
        if (help_topic_->count() == 0) {
            out << app_.get_formatter()->make_help(&app_, app_.get_name(), CLI::AppFormatMode::Normal);
            return 0;
        }
        const std::string& wanted = help_topic_text_;
        const std::vector<CLI::App*> found =
            app_.get_subcommands([&](CLI::App* sub) { return sub != help_ && sub->get_name() == wanted; });
        if (found.empty())
            throw unrecognized(wanted);
        out << found.front()->help(app_.get_name());
        return 0;
    }

    CLI::App app_;
    std::vector<Declared> declared_;
    CLI::App* help_ = nullptr;
    CLI::Option* help_topic_ = nullptr;
    std::string help_topic_text_;
    std::vector<std::string> trailing_;
};

// The command line as CLI11 is to see it, after the few things it would get wrong are taken care of.
struct CommandLine {
    std::vector<std::string> words;
    std::vector<std::string> trailing;      // the values after the subcommand's first "--"
    std::optional<std::string> subcommand;  // the word in the subcommand's place
    Declared* declared = nullptr;           // the table's subcommand of that name, if any
};

CommandLine prepare(int argc, const char* const* argv, Parser& parser) {
    CommandLine line;
    std::vector<std::string> words(argv + 1, argv + argc);
    // The first word that is not an option names the subcommand (no top-level option takes a value).
    std::size_t sub = 0;
    while (sub < words.size() && words[sub] != "--" && words[sub].starts_with("-")) ++sub;
    if (sub < words.size() && words[sub] != "--") {
        line.subcommand = words[sub];
        line.declared = parser.find(words[sub]);
    }

    // kernel-compile takes every value after its first "--" as a compiler flag, verbatim, where
    // CLI11 would hand them to the positionals. object-link takes them as further objects: CLI11
    // ends a subcommand at "--" once its positionals have their minimum, so "a.o -- b.o" would
    // fail there.
    if (line.declared != nullptr && line.declared->splits_at_mark()) {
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
        if (line.declared != nullptr && line.declared->protects_brackets && i > sub) protect_brackets(word);
        line.words.push_back(std::move(word));
    }
    return line;
}

}  // namespace

std::string_view command_name(const Command& command) {
    return std::visit([]<class T>(const T&) { return subcommand_of<T>().name; }, command);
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

    CommandLine line = prepare(argc, argv, parser);
    parser.set_trailing(line.declared, std::move(line.trailing));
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
    // Help and the version take the checked path of every other line on standard output.
    std::ostringstream out;
    auto result = parse_arguments(argc, argv, out, std::cerr);
    vqu::standard_output::write(out.view());
    return result;
}

}  // namespace vqu::cli
