// The command line, read against the subcommand table (subcommands.hpp). Words are taken from the
// left; the first one that is wrong ends the parse with a usage error that quotes it, says what
// would have been accepted, and shows the usage line of the subcommand concerned. Every value goes
// through its reader as it is met, defaults and the environment variable included, so a value is
// refused under the name it was given with. Values stay the bytes the user wrote.
#include "args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "subcommands.hpp"
#include "vqu/support/standard_output.hpp"
#include "vqu/support/text.hpp"
#include "vqu/support/version.hpp"

namespace vqu::cli {

namespace {

constexpr std::string_view kAbout = "Independent Ostrel VQU compiler and runtime";

// A rejected command line: the message, and the subcommand whose usage the report shows (none:
// the top level's).
struct UsageError {
    std::string message;
    const Subcommand* subcommand = nullptr;
};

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
std::variant<std::uint64_t, ParseError> read_decimal(std::string_view text, std::uint64_t max) {
    std::string_view digits = text;
    if (digits.starts_with('+') && !digits.starts_with("+-")) digits.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    if (ec == std::errc::result_out_of_range) return ParseError{"out of range"};
    if (ec != std::errc() || end != digits.data() + digits.size()) return ParseError{"not a decimal number"};
    if (value < 0 || static_cast<std::uint64_t>(value) > max) return ParseError{"out of range"};
    return static_cast<std::uint64_t>(value);
}

// What the argument's reader makes of `text`: nothing when it accepts it, else why not.
std::optional<std::string> complaint(const Argument& argument, std::string_view text) {
    auto message = [](const auto& parsed) -> std::optional<std::string> {
        if (const auto* error = std::get_if<ParseError>(&parsed)) return error->message;
        return std::nullopt;
    };
    const bool needs_utf8 = argument.reader == Reader::Text || argument.reader == Reader::Symbol;
    if (needs_utf8 && !is_valid_utf8(text)) return "not valid UTF-8";
    switch (argument.reader) {
        case Reader::NonEmpty:
            if (text.empty()) return "the path is empty";
            return std::nullopt;
        case Reader::Text:
            return std::nullopt;
        case Reader::U32:
            return message(parse_u32(text));
        case Reader::Symbol:
            return message(parse_symbol(text));
        case Reader::Decimal:
            return message(read_decimal(text, argument.max));
    }
    return std::nullopt;
}

// The forms a number or symbol may take, shown with a value that was refused.
std::string accepted_forms(const Argument& argument) {
    switch (argument.reader) {
        case Reader::U32:
            return "\naccepted: a number from 0 to 4294967295, decimal or 0x hexadecimal (such as 311296 or 0x4c000)";
        case Reader::Symbol:
            return "\naccepted: NAME=VALUE, the VALUE decimal or 0x hexadecimal (such as host_buf=0x90000)";
        case Reader::Decimal:
            return fmt::format("\naccepted: a decimal number from 0 to {}", argument.max);
        default:
            return "";
    }
}

// A word as the report shows it: in single quotes, or, when it holds a control character, in the
// escaped form of every other name shown from outside, so that no word can break the report's
// lines or steer the terminal.
std::string quoted(std::string_view text) {
    return has_control(text) ? printable(text) : "'" + display_lossy(text) + "'";
}

// How an argument is named in messages: its long name, or a positional's value name.
std::string_view label(const Argument& argument) {
    return argument.positional() ? argument.value_name : argument.long_name;
}

// Edit distance with adjacent transpositions, so "entyr" is one step from "entry".
std::size_t distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// "; did you mean 'X'?" for the nearest candidate close enough to be a slip of the fingers.
std::string suggestion(std::string_view typed, const std::vector<std::string_view>& candidates) {
    const std::size_t allowed = std::clamp<std::size_t>((typed.size() + 2) / 3, 1, 2);
    std::string_view best;
    std::size_t best_distance = allowed + 1;
    for (const std::string_view candidate : candidates) {
        // Lengths that differ by more than the allowance put the candidate out of reach.
        if (typed.size() > candidate.size() + allowed || candidate.size() > typed.size() + allowed) continue;
        if (const std::size_t d = distance(typed, candidate); d < best_distance) {
            best = candidate;
            best_distance = d;
        }
    }
    return best.empty() ? "" : fmt::format("; did you mean '{}'?", best);
}

// The subcommand's name and its arguments in the table's order, as usage lines show them.
std::string synopsis(const Subcommand& sub) {
    std::string line(sub.name);
    for (const Argument& a : sub.arguments) {
        const std::string_view name = a.short_name.empty() ? a.long_name : a.short_name;
        std::string form = a.positional() ? std::string(a.value_name) : fmt::format("{} {}", name, a.value_name);
        if (a.after_mark)
            form = fmt::format("[-- {}...]", a.value_name);
        else if (a.positional() && a.many)
            form += "...";
        else if (!a.required)
            form = "[" + form + "]" + (a.many ? "..." : "");
        line += " " + form;
    }
    return line;
}

std::string usage_line(std::string_view program, const Subcommand* sub) {
    return fmt::format("{} {}", program, sub == nullptr ? "SUBCOMMAND [ARGUMENTS]" : synopsis(*sub));
}

std::string top_help(std::string_view program) {
    std::string text = fmt::format("{}\n\nUsage: {}\n\nSubcommands:\n", kAbout, usage_line(program, nullptr));
    for (const Subcommand& sub : subcommands()) text += "  " + synopsis(sub) + "\n";
    return text + "  help [SUBCOMMAND]\n\nOptions:\n  -h, --help\n  -V, --version\n";
}

// A subcommand's usage line, then one row per argument with its settings.
std::string help_of(std::string_view program, const Subcommand& sub) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Argument& a : sub.arguments) {
        std::string name =
            a.positional() ? std::string(a.value_name) : std::string(a.long_name) + " " + std::string(a.value_name);
        if (!a.short_name.empty()) name = std::string(a.short_name) + ", " + name;
        std::string settings = a.after_mark ? "the values after --" : a.required ? "required" : "";
        if (a.many && !a.after_mark) settings += settings.empty() ? "repeatable" : ", one or more";
        if (!a.variable.empty()) settings += fmt::format(", or the environment variable {}", a.variable);
        if (!a.default_text.empty()) settings = fmt::format("default {}", a.default_text);
        rows.emplace_back(std::move(name), std::move(settings));
    }
    rows.emplace_back("-h, --help", "");
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    std::string text = fmt::format("Usage: {}\n\nArguments:\n", usage_line(program, &sub));
    for (const auto& [name, settings] : rows)
        text += settings.empty() ? fmt::format("  {}\n", name) : fmt::format("  {:<{}}  {}\n", name, width, settings);
    return text;
}

const Subcommand* find_subcommand(std::string_view name) {
    for (const Subcommand& sub : subcommands()) {
        if (sub.name == name) return &sub;
    }
    return nullptr;
}

UsageError unknown_subcommand(std::string_view name) {
    std::vector<std::string_view> names = {"help"};
    for (const Subcommand& sub : subcommands()) names.push_back(sub.name);
    return {fmt::format("the subcommand {} wasn't recognized{}", quoted(name), suggestion(name, names))};
}

// A word that stands for an option: a dash and more, but not a negative number, which is a value.
bool option_like(std::string_view word) {
    return word.size() > 1 && word.front() == '-' && !(word[1] >= '0' && word[1] <= '9');
}

bool asks_help(std::string_view word) { return word == "-h" || word == "--help"; }

// The arguments of one subcommand from the words after its name; none when help is asked for.
std::optional<Command> parse_subcommand(const Subcommand& sub, std::span<const std::string> words) {
    const auto mark = std::find(words.begin(), words.end(), "--");
    for (auto it = words.begin(); it != mark; ++it) {
        if (asks_help(*it)) return std::nullopt;
    }
    const std::vector<Argument>& arguments = sub.arguments;
    std::vector<std::vector<std::string>> texts(arguments.size());
    auto fail = [&sub](std::string message) { return UsageError{std::move(message), &sub}; };
    auto take = [&](std::size_t index, std::string_view text) {
        if (const std::optional<std::string> why = complaint(arguments[index], text))
            throw fail(fmt::format("invalid value {} for {}: {}{}", quoted(text), label(arguments[index]), *why,
                                   accepted_forms(arguments[index])));
        texts[index].emplace_back(text);
    };
    const auto flags = std::find_if(arguments.begin(), arguments.end(), [](const Argument& a) { return a.after_mark; });
    const std::string flags_hint = flags != arguments.end() ? "; flags for the kernel compiler go after '--'" : "";
    // Positionals are filled in order; a list takes every further value.
    std::size_t next_positional = 0;
    auto take_positional = [&](std::string_view word) {
        while (next_positional < arguments.size() &&
               (!arguments[next_positional].positional() || arguments[next_positional].after_mark))
            ++next_positional;
        if (next_positional == arguments.size())
            throw fail(fmt::format("unexpected value {}{}", quoted(word), flags_hint));
        take(next_positional, word);
        if (!arguments[next_positional].many) ++next_positional;
    };

    for (auto it = words.begin(); it != mark; ++it) {
        const std::string_view word = *it;
        if (!option_like(word)) {
            take_positional(word);
            continue;
        }
        // "--name=VALUE" and "-oVALUE" carry their value in the word.
        const std::size_t split = word.starts_with("--") ? word.find('=') : 2;
        const std::string_view name = word.substr(0, split);
        const auto found = std::find_if(arguments.begin(), arguments.end(), [&](const Argument& a) {
            return !a.positional() && (a.long_name == name || a.short_name == name);
        });
        if (found == arguments.end()) {
            if (name == "--help") throw fail("the option '--help' takes no value");
            std::vector<std::string_view> names;
            for (const Argument& a : arguments) {
                if (!a.positional()) names.push_back(a.long_name);
            }
            const std::string hint = suggestion(name, names);
            throw fail(fmt::format("unknown option {}{}", quoted(word), hint.empty() ? flags_hint : hint));
        }
        const std::size_t index = static_cast<std::size_t>(found - arguments.begin());
        if (!found->many && !texts[index].empty()) throw fail(fmt::format("{} may be given only once", quoted(name)));
        if (split < word.size()) {
            take(index, word.substr(word.starts_with("--") ? split + 1 : split));
        } else if (it + 1 != mark && !option_like(*(it + 1))) {
            take(index, *++it);
        } else {
            throw fail(fmt::format("{} needs a value: {} {}", quoted(name), name, found->value_name));
        }
    }
    // After the mark every word is a value: all of them the flags' if there are flags, else the
    // positionals' as before.
    for (auto it = mark == words.end() ? mark : mark + 1; it != words.end(); ++it) {
        if (flags != arguments.end())
            take(static_cast<std::size_t>(flags - arguments.begin()), *it);
        else
            take_positional(*it);
    }

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const Argument& a = arguments[i];
        if (!texts[i].empty()) continue;
        if (const char* value = a.variable.empty() ? nullptr : std::getenv(std::string(a.variable).c_str())) {
            if (const std::optional<std::string> why = complaint(a, value))
                throw fail(
                    fmt::format("invalid value {} for {} (from {}): {}", quoted(value), label(a), a.variable, *why));
            texts[i].emplace_back(value);
        } else if (!a.default_text.empty()) {
            take(i, a.default_text);
        } else if (a.required) {
            throw fail(a.variable.empty()
                           ? fmt::format("{} is required", label(a))
                           : fmt::format("{} is required (or the environment variable {})", label(a), a.variable));
        }
    }
    return sub.make(Values(arguments, std::move(texts)));
}

std::string file_name(const char* path) {
    const std::string_view text = path == nullptr ? "" : path;
    const std::string_view name = text.substr(text.rfind('/') + 1);
    return name.empty() ? std::string("vqu-cli") : printable(name);
}

// Reads the words after the program name; help and the version are written to `out`.
std::variant<Arguments, int> parse_words(std::string_view program, std::span<const std::string> words,
                                         std::ostream& out) {
    const std::string_view first = words.front();
    if (asks_help(first)) {
        out << top_help(program);
        return 0;
    }
    if (first == "-V" || first == "--version") {
        out << "vqu-cli " << kVersion << "\n";
        return 0;
    }
    if (first.starts_with("--help=") || first.starts_with("--version="))
        throw UsageError{fmt::format("the option {} takes no value", quoted(first.substr(0, first.find('='))))};
    if (first == "--") throw UsageError{"a subcommand is required but one was not provided"};
    if (option_like(first))
        throw UsageError{fmt::format("unknown option {}{}", quoted(first), suggestion(first, {"--help", "--version"}))};
    if (first == "help") {
        if (words.size() > 2) throw UsageError{fmt::format("unexpected value {}", quoted(words[2]))};
        if (words.size() == 1) {
            out << top_help(program);
        } else if (asks_help(words[1]) || words[1] == "help") {
            out << fmt::format("Usage: {} help [SUBCOMMAND]\n", program);
        } else if (const Subcommand* sub = find_subcommand(words[1])) {
            out << help_of(program, *sub);
        } else {
            throw unknown_subcommand(words[1]);
        }
        return 0;
    }
    const Subcommand* sub = find_subcommand(first);
    if (sub == nullptr) throw unknown_subcommand(first);
    std::optional<Command> command = parse_subcommand(*sub, words.subspan(1));
    if (!command) {
        out << help_of(program, *sub);
        return 0;
    }
    return Arguments{std::move(*command)};
}

}  // namespace

const std::vector<std::string>& Values::texts(std::string_view id) const {
    for (std::size_t i = 0; i < arguments_.size(); ++i) {
        if (arguments_[i].id == id) return texts_[i];
    }
    throw std::logic_error(fmt::format("no argument {} in the table", id));
}

std::string Values::one(std::string_view id) const {
    const std::vector<std::string>& given = texts(id);
    if (given.empty()) throw UsageError{fmt::format("the following required argument was not provided: {}", id)};
    return given.front();
}

std::optional<std::string> Values::maybe(std::string_view id) const {
    const std::vector<std::string>& given = texts(id);
    return given.empty() ? std::nullopt : std::optional(given.front());
}

std::vector<std::string> Values::all(std::string_view id) const { return texts(id); }

std::uint32_t Values::u32(std::string_view id) const { return std::get<std::uint32_t>(parse_u32(one(id))); }

std::uint64_t Values::decimal(std::string_view id) const {
    return std::get<std::uint64_t>(read_decimal(one(id), UINT64_MAX));
}

std::vector<std::pair<std::string, std::uint32_t>> Values::symbols(std::string_view id) const {
    std::vector<std::pair<std::string, std::uint32_t>> pairs;
    for (const std::string& text : texts(id))
        pairs.push_back(std::get<std::pair<std::string, std::uint32_t>>(parse_symbol(text)));
    return pairs;
}

std::string_view command_name(const Command& command) { return subcommands()[command.index()].name; }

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

std::variant<Arguments, int> parse_arguments(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    const std::string program = file_name(argc > 0 ? argv[0] : nullptr);
    if (argc <= 1) {
        err << top_help(program) << std::flush;
        return 2;
    }
    const std::vector<std::string> words(argv + 1, argv + argc);
    try {
        auto result = parse_words(program, words, out);
        out << std::flush;
        return result;
    } catch (const UsageError& e) {
        const std::string more =
            e.subcommand ? fmt::format("{} help {}", program, e.subcommand->name) : fmt::format("{} help", program);
        err << fmt::format("Error: {}\n\nUsage: {}\nSee '{}' for more.\n", e.message, usage_line(program, e.subcommand),
                           more)
            << std::flush;
        return 2;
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
