// The structured logging facility: fixed events with a level, a message and typed fields, spans,
// one global subscriber with a filter by log name (target) and level, and text or JSON lines.
//
// Libraries log through VQU_LOG_* with their own target; the macros check the filter before any
// field is built, so disabled events cost one comparison.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vqu::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// How a field's value is written: text is quoted in text lines; display values (paths, "0x"
// addresses, digests) are bare in text lines, quoted only when they hold a control character;
// both are JSON strings. Numbers are bare in both.
enum class FieldKind { Text, Display, Number };

struct Field {
    std::string_view name;
    FieldKind kind;
    std::string value;
};

inline Field text(std::string_view name, std::string_view value) {
    return {name, FieldKind::Text, std::string(value)};
}
inline Field display(std::string_view name, std::string value) {
    return {name, FieldKind::Display, std::move(value)};
}
template <std::integral T>
    requires(!std::same_as<T, bool>)
Field number(std::string_view name, T value) {
    return {name, FieldKind::Number, std::to_string(value)};
}
// "0x" followed by lowercase hexadecimal digits, in display form.
Field address(std::string_view name, std::uint64_t value);

// Which events pass: directives "level", "target" and "target=level", comma-separated.
class Filter {
public:
    // The filter of a directive string, or none when it does not parse.
    static std::optional<Filter> parse(std::string_view directives);
    // The filter of the environment variable VQU_LOG, or "info" when it is unset, not valid
    // UTF-8 or does not parse.
    static Filter from_env();
    static Filter info();

    bool enabled(std::string_view target, Level level) const;

private:
    struct Directive {
        std::string target;  // empty: every target
        int max_level;       // events at or above this level pass; 5 = off
    };
    std::vector<Directive> directives_;
};

enum class Format { Text, Json };

struct SubscriberOptions {
    Format format = Format::Text;
    bool color = true;
    Filter filter = Filter::info();
    // Where lines go: one call per line. Defaults to an unbuffered write to standard output
    // through vqu::standard_output, which remembers a failed one.
    std::function<void(std::string_view)> sink;
    // The wall clock; tests inject a fixed one.
    std::function<std::chrono::system_clock::time_point()> clock;
};

// Reads VQU_LOG_FORMAT ("json" exactly selects JSON), NO_COLOR and VQU_LOG.
SubscriberOptions options_from_env();

// Installs the process's one subscriber, replacing any earlier one (tests install several). Spans
// already entered stay entered.
void install(SubscriberOptions options);

bool enabled(std::string_view target, Level level);
void emit(std::string_view target, Level level, std::string_view message,
          std::initializer_list<Field> fields);

// An entered span: lines logged while it lives carry its name and fields. It is entered only when
// it passes the filter as an event of its target and level would.
class Span {
public:
    Span(std::string_view target, Level level, std::string_view name, std::initializer_list<Field> fields);
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
    ~Span();

private:
    bool entered_ = false;
};

}  // namespace vqu::log

#define VQU_LOG_EVENT(target, level, message, ...)                           \
    do {                                                                     \
        if (::vqu::log::enabled((target), (level)))                          \
            ::vqu::log::emit((target), (level), (message), {__VA_ARGS__});   \
    } while (0)

#define VQU_LOG_TRACE(target, ...) VQU_LOG_EVENT(target, ::vqu::log::Level::Trace, __VA_ARGS__)
#define VQU_LOG_DEBUG(target, ...) VQU_LOG_EVENT(target, ::vqu::log::Level::Debug, __VA_ARGS__)
#define VQU_LOG_INFO(target, ...) VQU_LOG_EVENT(target, ::vqu::log::Level::Info, __VA_ARGS__)
