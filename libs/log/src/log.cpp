// Subscriber, filter and the two line forms. The program runs on one thread, so the subscriber
// and the stack of entered spans are plain globals.
#include "vqu/log/log.hpp"

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "vqu/support/standard_output.hpp"
#include "vqu/support/text.hpp"

namespace vqu::log {

namespace {

// One above Error, so a directive with this level lets no event through, since no Level value
// reaches 5.
constexpr int kOff = 5;

// The name is copied into a string and the fields into a vector, because the constructor's
// arguments are gone by the time later lines are written; each field's name stays a view into the
// caller's text.
struct EnteredSpan {
    std::string name;
    std::vector<Field> fields;
};

// Everything the facility shares: the installed options and the stack of entered spans, outermost
// first and innermost last.
struct State {
    SubscriberOptions options;
    std::vector<EnteredSpan> spans;
};

// Built on first use. Until install runs, its sink is empty, so enabled answers false and emit
// returns without writing.
State& state() {
    static State instance;
    return instance;
}

// Case-insensitive, so "WARN" and "warn" both give 3. The result is an int rather than a Level
// because "off" has no Level.
std::optional<int> parse_level(std::string_view word) {
    std::string lower(word);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "trace") return 0;
    if (lower == "debug") return 1;
    if (lower == "info") return 2;
    if (lower == "warn") return 3;
    if (lower == "error") return 4;
    if (lower == "off") return kOff;
    return std::nullopt;
}

// A target word is non-empty and uses only ASCII letters, digits, '_', ':' and '-'. A space or '!'
// makes it fail, so "vqu elf" does not parse.
bool is_target(std::string_view word) {
    if (word.empty()) return false;
    for (char c : word) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A directive's target names a log name or a prefix of it ending at a "::" boundary.
bool target_matches(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (target.substr(0, directive.size()) != directive) return false;
    // For directive "vqu" and target "vqu_elf" the prefix matches, but the next two characters are
    // "_e", so the answer is false. For target "vqu_elf::reader" under directive "vqu_elf" they
    // are "::", so it matches.
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// A log line that cannot be written is remembered there, and the front end ends the run with it.
void write_stdout(std::string_view line) { standard_output::write(line); }

// Formats as UTC with six fractional digits. The duration_cast truncates, so 999999999 ns past a
// whole second gives .999999 rather than a rounded value.
std::string timestamp(std::chrono::system_clock::time_point now) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::int64_t seconds = micros / 1000000;
    std::int64_t fraction = micros % 1000000;
    // Division truncates toward zero, so a time before the epoch leaves a negative remainder. For
    // -1 microsecond, seconds is 0 and fraction is -1, which this corrects to seconds -1 and
    // fraction 999999.
    if (fraction < 0) {
        fraction += 1000000;
        seconds -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

// Indexed by the Level value, which runs 0 to 4 in this same order; the color table uses the same
// indexing.
constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
constexpr std::string_view kLevelColors[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

// JSON strings take JSON's escapes; text values in text lines are quoted as a reader of quoted
// strings expects (append_quoted, "\u{1b}" for a control character).
void append_json_string(std::string& out, std::string_view value) {
    out.push_back('"');
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // Only bytes below 0x20 get escapes; 0x7f and higher bytes pass through unchanged. That is
        // why field values and the message reach here through display_lossy.
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (byte < 0x20)
                    out += fmt::format("\\u{:04x}", byte);
                else
                    out.push_back(c);
        }
    }
    out.push_back('"');
}

// Writes name=value. With color, the name is italic and the '=' is dim. Text values are always
// quoted; other kinds go bare through printable, which the tests show quoting a display value only
// when it holds a control character.
void append_text_field(std::string& out, const Field& field, bool color) {
    if (color) out += kItalic;
    out += field.name;
    if (color) {
        out += kReset;
        out += kDim;
    }
    out.push_back('=');
    if (color) out += kReset;
    // Values may hold path bytes that are not UTF-8 and names with control characters: a line is
    // always UTF-8, as in the JSON form, and always the one line that was logged.
    if (field.kind == FieldKind::Text)
        append_quoted(out, display_lossy(field.value), NulEscape::Braced);
    else
        out += printable(field.value);
}

// A number is written bare, since its value is already the digits from std::to_string; text and
// display values both become JSON strings.
void append_json_value(std::string& out, const Field& field) {
    if (field.kind == FieldKind::Number)
        out += field.value;
    else
        append_json_string(out, display_lossy(field.value));
}

// Each field is followed by a comma and the span's own "name" key closes the object, so no
// trailing comma appears.
void append_json_span(std::string& out, const EnteredSpan& span) {
    out.push_back('{');
    for (const Field& field : span.fields) {
        append_json_string(out, field.name);
        out.push_back(':');
        append_json_value(out, field);
        out.push_back(',');
    }
    out += "\"name\":";
    append_json_string(out, span.name);
    out.push_back('}');
}

// Builds, in order: the stamp; the level right-aligned to five columns; the entered spans
// outermost first, joined by ':', each with its fields in braces; then ": ", the message and the
// event's fields. "INFO" pads to " INFO", leaving two spaces after the stamp.
std::string text_line(const State& s, std::string_view stamp, Level level, std::string_view message,
                      std::initializer_list<Field> fields) {
    const bool color = s.options.color;
    const auto index = static_cast<std::size_t>(level);
    std::string out;
    if (color) out += kDim;
    out += stamp;
    if (color) out += kReset;
    out.push_back(' ');
    if (color) out += kLevelColors[index];
    out += fmt::format("{:>5}", kLevelNames[index]);
    if (color) out += kReset;
    out.push_back(' ');
    // With no span entered, the message follows the level directly, with no ": " before it.
    if (!s.spans.empty()) {
        bool first = true;
        for (const EnteredSpan& span : s.spans) {
            if (!first) out.push_back(':');
            first = false;
            if (color) out += kBold;
            out += span.name;
            if (color) out += kReset;
            if (!span.fields.empty()) {
                out.push_back('{');
                for (std::size_t i = 0; i < span.fields.size(); ++i) {
                    if (i) out.push_back(' ');
                    append_text_field(out, span.fields[i], color);
                }
                out.push_back('}');
            }
        }
        if (color) out += kDim;
        out += ":";
        if (color) out += kReset;
        out.push_back(' ');
    }
    out += message;
    for (const Field& field : fields) {
        out.push_back(' ');
        append_text_field(out, field, color);
    }
    out.push_back('\n');
    return out;
}

// The message is the first member of "fields", and the event's own fields follow in call order.
// "span" is the innermost entered span and "spans" lists all of them outermost first; both keys
// are left out when no span is entered.
std::string json_line(const State& s, std::string_view stamp, Level level, std::string_view message,
                      std::initializer_list<Field> fields) {
    std::string out = "{\"timestamp\":";
    append_json_string(out, stamp);
    out += ",\"level\":";
    append_json_string(out, kLevelNames[static_cast<std::size_t>(level)]);
    out += ",\"fields\":{\"message\":";
    append_json_string(out, display_lossy(message));
    for (const Field& field : fields) {
        out.push_back(',');
        append_json_string(out, field.name);
        out.push_back(':');
        append_json_value(out, field);
    }
    out.push_back('}');
    if (!s.spans.empty()) {
        out += ",\"span\":";
        append_json_span(out, s.spans.back());
        out += ",\"spans\":[";
        for (std::size_t i = 0; i < s.spans.size(); ++i) {
            if (i) out.push_back(',');
            append_json_span(out, s.spans[i]);
        }
        out.push_back(']');
    }
    out += "}\n";
    return out;
}

}  // namespace

// Display kind, so a text line writes the hex bare and a JSON line quotes it.
Field address(std::string_view name, std::uint64_t value) {
    return {name, FieldKind::Display, hex_address(value)};
}

// Splits at commas, trims only ' ' characters from each item and skips items left empty, so "
// vqu_elf=debug , warn " gives two directives. One bad item rejects the whole string.
std::optional<Filter> Filter::parse(std::string_view directives) {
    Filter filter;
    bool any = false;
    while (true) {
        const std::size_t comma = directives.find(',');
        std::string_view item = directives.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (!item.empty()) {
            const std::size_t eq = item.find('=');
            // Without '=', the item is a level for every target, or a bare target that passes all
            // of its levels (0 is Trace). A word like "info" is read as a level first, never as a
            // target.
            if (eq == std::string_view::npos) {
                if (auto level = parse_level(item))
                    filter.directives_.push_back({"", *level});
                else if (is_target(item))
                    filter.directives_.push_back({std::string(item), 0});
                else
                    return std::nullopt;
            } else {
                // Splits at the first '='. In "info=info=x" the level part is "info=x", which
                // fails; "=info" has an empty target, which is_target rejects.
                const std::string_view target = item.substr(0, eq);
                const auto level = parse_level(item.substr(eq + 1));
                if (!is_target(target) || !level) return std::nullopt;
                filter.directives_.push_back({std::string(target), *level});
            }
            any = true;
        }
        // The last item has no comma after it. Otherwise remove_prefix drops the item and its
        // comma before the next round.
        if (comma == std::string_view::npos) break;
        directives.remove_prefix(comma + 1);
    }
    // An empty value says nothing usable; the caller falls back to "info".
    if (!any) return std::nullopt;
    return filter;
}

// A single directive for every target at Info; it is the default whenever nothing usable is given.
Filter Filter::info() {
    Filter filter;
    filter.directives_.push_back({"", static_cast<int>(Level::Info)});
    return filter;
}

Filter Filter::from_env() {
    const char* value = std::getenv("VQU_LOG");
    // The value must be valid UTF-8 and must parse; either failure falls back silently to info.
    if (value == nullptr || !is_valid_utf8(value)) return info();
    return parse(value).value_or(info());
}

bool Filter::enabled(std::string_view target, Level level) const {
    // The most specific matching directive decides; without one the event is off.
    const Directive* best = nullptr;
    for (const Directive& d : directives_) {
        if (!target_matches(d.target, target)) continue;
        // The >= lets a later directive of equal length replace the current best, so in "off,info"
        // info decides and in "info,off" off does. Length of target text is the measure of
        // specificity: "vqu_elf" beats the empty every-target directive.
        if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
    }
    // The event's level must reach the winning directive's minimum: under "warn" (3), Info (2) is
    // refused and Error (4) passes.
    return best != nullptr && static_cast<int>(level) >= best->max_level;
}

SubscriberOptions options_from_env() {
    SubscriberOptions options;
    const char* format = std::getenv("VQU_LOG_FORMAT");
    // Only the exact bytes "json" select JSON; "JSON" and "json " stay text.
    options.format = format != nullptr && std::string_view(format) == "json" ? Format::Json : Format::Text;
    const char* no_color = std::getenv("NO_COLOR");
    // Color is on when NO_COLOR is unset or empty; any other value, even "0", turns it off.
    options.color = no_color == nullptr || *no_color == '\0';
    options.filter = Filter::from_env();
    return options;
}

// Fills an empty sink and clock with the defaults, so once anything is installed the sink is set
// and enabled depends only on the filter.
void install(SubscriberOptions options) {
    if (!options.sink) options.sink = write_stdout;
    if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };
    // Spans entered under an earlier subscriber stay entered: their guards pop them later.
    state().options = std::move(options);
}

// The sink test keeps every event off before the first install.
bool enabled(std::string_view target, Level level) {
    const State& s = state();
    return s.options.sink && s.options.filter.enabled(target, level);
}

// Writes whatever it is given without consulting the filter: the VQU_LOG_* macros call enabled
// first, and a direct caller decides for itself. The target plays no part in either line form.
void emit(std::string_view, Level level, std::string_view message, std::initializer_list<Field> fields) {
    State& s = state();
    if (!s.options.sink) return;
    const std::string stamp = timestamp(s.options.clock());
    s.options.sink(s.options.format == Format::Json ? json_line(s, stamp, level, message, fields)
                                                    : text_line(s, stamp, level, message, fields));
}

// A span that fails the filter is never pushed, so it appears on no line, even the lines of events
// that pass.
Span::Span(std::string_view target, Level level, std::string_view name, std::initializer_list<Field> fields) {
    if (!enabled(target, level)) return;
    state().spans.push_back({std::string(name), std::vector<Field>(fields)});
    entered_ = true;
}

// Only an entered span pops, so a held-back span closing inside an entered one leaves the entered
// one on the stack. pop_back removes this span's own entry because spans are scoped locals that
// close in reverse order of entry.
Span::~Span() {
    if (entered_) state().spans.pop_back();
}

}  // namespace vqu::log
