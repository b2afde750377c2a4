/*
 * Checks the logging facility end to end by installing a Capture subscriber that collects lines
 * and freezes the clock, logging through the macros, spans and emit, and comparing whole lines in
 * text and JSON form. Filter tests call Filter::parse and enabled directly on directive strings.
 * Environment tests set one variable at a time with ScopedEnv and read from_env or
 * options_from_env. Each test builds its Capture before any Span, so spans close first; the
 * Capture destructor then installs a quiet subscriber that later tests can log into.
 */
#include "vqu/log/log.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "vqu/testing/scoped_env.hpp"

namespace vqu::log {
namespace {

using namespace std::chrono;

// 2025-03-01T12:00:00.123456Z
const system_clock::time_point kNoon =
    system_clock::time_point(seconds(1740830400)) + microseconds(123456);

// Installs a subscriber whose lines are collected and whose clock stands still.
class Capture {
public:
    // Color defaults to off here so that expected lines hold no escape sequences; the filter and
    // the clock can be set per test.
    explicit Capture(Format format = Format::Text, bool color = false, Filter filter = Filter::info(),
                     system_clock::time_point now = kNoon) {
        SubscriberOptions options;
        options.format = format;
        options.color = color;
        options.filter = std::move(filter);
        // The sink keeps this pointer, so a Capture must stay where it was built for as long as
        // its subscriber is installed.
        options.sink = [this](std::string_view line) { lines.emplace_back(line); };
        options.clock = [now] { return now; };
        install(std::move(options));
    }
    ~Capture() {
        // Later tests must not write into a destroyed capture.
        SubscriberOptions quiet;
        quiet.sink = [](std::string_view) {};
        install(std::move(quiet));
    }
    std::vector<std::string> lines;
};

// Records a test failure for a string that does not parse, but still returns a filter, the info
// one, so the calling test keeps running.
Filter filter_of(std::string_view directives) {
    auto parsed = Filter::parse(directives);
    EXPECT_TRUE(parsed.has_value()) << directives;
    return parsed.value_or(Filter::info());
}

// The span passes the default info filter, so it is entered and the line shows
// command{command="load"}: before the message. The right-aligned " INFO" leaves two spaces after
// the stamp.
TEST(TextLine, StartingCommandExample) {
    Capture capture;
    Span span("vqu_stack", Level::Info, "command", {text("command", "load")});
    VQU_LOG_INFO("vqu_stack", "starting command");
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0], "2025-03-01T12:00:00.123456Z  INFO command{command=\"load\"}: starting command\n");
}

TEST(TextLine, FieldForms) {
    Capture capture;
    VQU_LOG_INFO("vqu_package", "package written", number("tiles", 64), number("delta", -3),
                 display("digest", "ab01"), address("base", 0x4c014), text("name", "a \"b\"\\\n\x1b\x7f"));
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0],
              "2025-03-01T12:00:00.123456Z  INFO package written tiles=64 delta=-3 digest=ab01 base=0x4c014 "
              "name=\"a \\\"b\\\"\\\\\\n\\u{1b}\\u{7f}\"\n");
}

// Names and paths in log lines come from outside: neither a display value nor a text value may
// steer the terminal or start a line of its own. A display value is bare until it needs escaping.
TEST(TextLine, ControlCharactersNeverReachTheLine) {
    // Each value, with what a line shows for it as a display field and as a text field.
    struct Case {
        std::string_view value;
        std::string_view as_display;
        std::string_view as_text;
    };
    // Every row but the last holds a control character or a byte that is not UTF-8, so its display
    // column is quoted like the text one. The last row has neither and stays bare as a display
    // value, though its backslash is escaped once it is quoted as text.
    const Case cases[] = {
        {"zz\x1b[31mRED", R"("zz\u{1b}[31mRED")", R"("zz\u{1b}[31mRED")"},
        {"zz\nfake", R"("zz\nfake")", R"("zz\nfake")"},
        {"c1\xC2\x9B" "31m", R"("c1\u{9b}31m")", R"("c1\u{9b}31m")"},
        {"bad\xFF\x07", "\"bad\xEF\xBF\xBD\\u{7}\"", "\"bad\xEF\xBF\xBD\\u{7}\""},
        {"plain/a b\\c", "plain/a b\\c", R"("plain/a b\\c")"},
    };
    // A fresh Capture per case, so each one holds exactly one line.
    for (const auto& c : cases) {
        Capture capture;
        VQU_LOG_INFO("vqu_elf", "m", display("path", std::string(c.value)), text("name", c.value));
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_EQ(capture.lines[0], "2025-03-01T12:00:00.123456Z  INFO m path=" + std::string(c.as_display) +
                                        " name=" + std::string(c.as_text) + "\n");
    }
}

// Debug forms write a NUL byte as "\0"; a log line writes it like every other control character.
TEST(TextLine, NulIsWrittenLikeAnyControlCharacter) {
    Capture capture;
    // The explicit length of 3 keeps the NUL; a string_view built from the literal alone would
    // stop before it.
    VQU_LOG_INFO("vqu_package", "m", text("name", std::string_view("a\0b", 3)));
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0], "2025-03-01T12:00:00.123456Z  INFO m name=\"a\\u{0}b\"\n");
}

TEST(TextLine, BytesThatAreNotUtf8AreReplaced) {
    Capture capture;
    // Each bad byte becomes the same replacement sequence in the expected line: bare in the
    // display path, and inside quotes in the text name.
    VQU_LOG_INFO("vqu_elf", "reading", display("path", "a\xff.o"), text("name", "b\xc0"));
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0],
              "2025-03-01T12:00:00.123456Z  INFO reading path=a\xef\xbf\xbd.o name=\"b\xef\xbf\xbd\"\n");
}

TEST(TextLine, LevelsAreRightAligned) {
    // The "trace" filter lets every level through. The header defines macros only up to Info, so
    // Warn and Error go through emit directly.
    Capture capture(Format::Text, false, filter_of("trace"));
    VQU_LOG_TRACE("vqu_elf", "t");
    VQU_LOG_DEBUG("vqu_elf", "d");
    VQU_LOG_INFO("vqu_elf", "i");
    emit("vqu_elf", Level::Warn, "w", {});
    emit("vqu_elf", Level::Error, "e", {});
    const std::vector<std::string> expected = {
        "2025-03-01T12:00:00.123456Z TRACE t\n", "2025-03-01T12:00:00.123456Z DEBUG d\n",
        "2025-03-01T12:00:00.123456Z  INFO i\n", "2025-03-01T12:00:00.123456Z  WARN w\n",
        "2025-03-01T12:00:00.123456Z ERROR e\n"};
    // TRACE, DEBUG and ERROR fill all five columns; INFO and WARN get one space of padding.
    EXPECT_EQ(capture.lines, expected);
}

// Two spans are entered from different targets. The line inside shows both, outermost first and
// joined by ':'; after the inner one closes, only the outer remains.
TEST(TextLine, NestedSpansFromTheOutermost) {
    Capture capture;
    Span outer("vqu_stack", Level::Info, "command", {text("command", "load")});
    {
        Span inner("vqu_driver", Level::Info, "tile", {number("index", 3), address("base", 0x4c000)});
        VQU_LOG_INFO("vqu_driver", "loaded");
    }
    VQU_LOG_INFO("vqu_stack", "after");
    const std::vector<std::string> expected = {
        "2025-03-01T12:00:00.123456Z  INFO command{command=\"load\"}:tile{index=3 base=0x4c000}: loaded\n",
        "2025-03-01T12:00:00.123456Z  INFO command{command=\"load\"}: after\n"};
    EXPECT_EQ(capture.lines, expected);
}

TEST(TextLine, TimeStamps) {
    struct Case {
        system_clock::time_point at;
        const char* stamp;
    };
    // Covers the epoch itself, a leap day, truncation below a microsecond and a time far from the
    // others.
    const Case cases[] = {
        {system_clock::time_point(), "1970-01-01T00:00:00.000000Z"},
        {system_clock::time_point(seconds(951782400)), "2000-02-29T00:00:00.000000Z"},
        // Below a microsecond is cut off, not rounded.
        {system_clock::time_point(seconds(1740830400)) + nanoseconds(999999999), "2025-03-01T12:00:00.999999Z"},
        {system_clock::time_point(seconds(4102444799)), "2099-12-31T23:59:59.000000Z"},
    };
    for (const Case& c : cases) {
        // The case's time becomes the frozen clock of its own Capture.
        Capture capture(Format::Text, false, Filter::info(), c.at);
        VQU_LOG_INFO("vqu_stack", "m");
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_EQ(capture.lines[0], std::string(c.stamp) + "  INFO m\n");
    }
}

// With color on, a text line carries escape sequences and still holds the message. A JSON line
// never does, since json_line does not read the color option.
TEST(TextLine, ColourUnlessSwitchedOff) {
    {
        Capture capture(Format::Text, true);
        Span span("vqu_stack", Level::Info, "command", {text("command", "load")});
        VQU_LOG_INFO("vqu_stack", "starting command", number("n", 1));
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_NE(capture.lines[0].find("\x1b["), std::string::npos);
        EXPECT_NE(capture.lines[0].find("starting command"), std::string::npos);
    }
    {
        Capture capture(Format::Json, true);
        VQU_LOG_INFO("vqu_stack", "starting command", text("t", "x"));
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_EQ(capture.lines[0].find('\x1b'), std::string::npos);
    }
}

// The one entered span appears twice: as "span", the innermost, and as the only member of "spans".
// Its fields come before its "name" key.
TEST(JsonLine, StartingCommandExample) {
    Capture capture(Format::Json);
    Span span("vqu_stack", Level::Info, "command", {text("command", "load")});
    VQU_LOG_INFO("vqu_stack", "starting command");
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0],
              "{\"timestamp\":\"2025-03-01T12:00:00.123456Z\",\"level\":\"INFO\",\"fields\":{\"message\":\"starting "
              "command\"},\"span\":{\"command\":\"load\",\"name\":\"command\"},\"spans\":[{\"command\":\"load\","
              "\"name\":\"command\"}]}\n");
}

TEST(JsonLine, FieldFormsAndEscapes) {
    Capture capture(Format::Json);
    VQU_LOG_DEBUG("vqu_elf", "never shown");  // below "info"
    VQU_LOG_INFO("vqu_elf", "linked", number("bytes", 4096), address("entry", 0x4c014), display("path", "a\xff.o"),
                 text("name", "q\"\\\n\t\x01\b\f\x7f"));
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0],
              "{\"timestamp\":\"2025-03-01T12:00:00.123456Z\",\"level\":\"INFO\",\"fields\":{\"message\":\"linked\","
              "\"bytes\":4096,\"entry\":\"0x4c014\",\"path\":\"a\xef\xbf\xbd.o\",\"name\":\"q\\\"\\\\\\n\\t\\u0001\\b\\f\x7f\"}}"
              "\n");
}

// With two spans, "span" holds the inner batch span and "spans" lists command, then batch.
TEST(JsonLine, NestedSpans) {
    Capture capture(Format::Json);
    Span outer("vqu_stack", Level::Info, "command", {text("command", "load")});
    Span inner("vqu_driver", Level::Info, "batch", {number("first", 64)});
    VQU_LOG_INFO("vqu_driver", "sent");
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_NE(capture.lines[0].find(",\"span\":{\"first\":64,\"name\":\"batch\"},\"spans\":[{\"command\":\"load\","
                                    "\"name\":\"command\"},{\"first\":64,\"name\":\"batch\"}]}"),
              std::string::npos)
        << capture.lines[0];
}

TEST(Filter, Directives) {
    struct Case {
        const char* directives;
        const char* target;
        Level level;
        bool enabled;
    };
    // A bare target such as "vqu_elf" passes every level of that target, while a target that no
    // directive matches is off.
    const Case cases[] = {
        {"info", "vqu_elf", Level::Info, true},
        {"info", "vqu_elf", Level::Debug, false},
        {"warn", "vqu_stack", Level::Info, false},
        {"warn", "vqu_stack", Level::Warn, true},
        {"WARN", "vqu_stack", Level::Error, true},
        {"trace", "vqu_driver", Level::Trace, true},
        {"off", "vqu_stack", Level::Error, false},
        {"vqu_driver=debug", "vqu_driver", Level::Debug, true},
        {"vqu_driver=debug", "vqu_driver", Level::Trace, false},
        {"vqu_driver=debug", "vqu_stack", Level::Info, false},
        {"vqu_elf", "vqu_elf", Level::Trace, true},
        {"vqu_elf", "vqu_package", Level::Error, false},
        // The most specific directive decides, in either order.
        {"info,vqu_elf=trace", "vqu_elf", Level::Trace, true},
        {"vqu_elf=trace,info", "vqu_elf", Level::Trace, true},
        {"info,vqu_elf=trace", "vqu_package", Level::Debug, false},
        {"debug,vqu_stack=off", "vqu_stack", Level::Info, false},
        {"debug,vqu_stack=off", "vqu_compiler", Level::Debug, true},
        // Of two directives as specific as each other, the later decides.
        {"off,info", "vqu_stack", Level::Info, true},
        {"info,off", "vqu_stack", Level::Error, false},
        {"vqu_stack=off,vqu_stack=info", "vqu_stack", Level::Info, true},
        {"vqu_stack=info,vqu_stack=off", "vqu_stack", Level::Error, false},
        // A target names a log name or its "::" descendants, not any name it begins.
        {"vqu=trace", "vqu_elf", Level::Error, false},
        {"vqu_elf=trace", "vqu_elf::reader", Level::Trace, true},
        {" vqu_elf=debug , warn ", "vqu_elf", Level::Debug, true},
    };
    // Each case parses its directives through filter_of, so a string that fails to parse is
    // reported as well.
    for (const Case& c : cases)
        EXPECT_EQ(filter_of(c.directives).enabled(c.target, c.level), c.enabled)
            << c.directives << " / " << c.target << " / " << static_cast<int>(c.level);
}

TEST(Filter, ValuesThatDoNotParse) {
    // Each fails for its own reason. "" and "," hold no directive at all, "lo!ud" is neither a
    // level nor a target, and "loud" is no level. "=info" and "vqu elf" have no valid target,
    // "vqu_elf=" has an empty level, and in "info=info=x" the level part is "info=x".
    for (const char* directives : {"", ",", "lo!ud", "vqu_elf=loud", "=info", "vqu elf", "vqu_elf=", "info=info=x"})
        EXPECT_FALSE(Filter::parse(directives).has_value()) << directives;
}

using vqu::testing::ScopedEnv;

// Each case sets VQU_LOG and checks three targets at fixed levels. Trace on vqu_package is refused
// in every case, since no value here passes trace for that target.
TEST(FromEnvironment, FilterVariable) {
    struct Case {
        const char* value;
        bool stack_info;
        bool elf_debug;
        bool driver_debug;
    };
    const Case cases[] = {
        {nullptr, true, false, false},               // unset: info
        {"not a filter!", true, false, false},       // does not parse: info, silently
        {"\xff", true, false, false},                // not UTF-8: info
        {"warn", false, false, false},
        {"vqu_driver=debug", false, false, true},
        {"debug", true, true, true},
    };
    for (const Case& c : cases) {
        // The variable holds the case's value for this iteration only; a nullptr value is the
        // unset case.
        const ScopedEnv env("VQU_LOG", c.value);
        const Filter filter = Filter::from_env();
        const char* shown = c.value ? c.value : "(unset)";
        EXPECT_EQ(filter.enabled("vqu_stack", Level::Info), c.stack_info) << shown;
        EXPECT_EQ(filter.enabled("vqu_elf", Level::Debug), c.elf_debug) << shown;
        EXPECT_EQ(filter.enabled("vqu_driver", Level::Debug), c.driver_debug) << shown;
        EXPECT_FALSE(filter.enabled("vqu_package", Level::Trace)) << shown;
    }
}

// Only the exact string "json" selects JSON; different case, a trailing space, the empty string
// and "text" all give text.
TEST(FromEnvironment, FormatVariable) {
    const std::pair<const char*, Format> cases[] = {
        {nullptr, Format::Text}, {"json", Format::Json}, {"JSON", Format::Text},
        {"json ", Format::Text}, {"", Format::Text},     {"text", Format::Text},
    };
    for (const auto& [value, format] : cases) {
        const ScopedEnv env("VQU_LOG_FORMAT", value);
        EXPECT_EQ(options_from_env().format, format) << (value ? value : "(unset)");
    }
}

TEST(FromEnvironment, NoColor) {
    // Any non-empty NO_COLOR turns color off, even "0"; unset or empty leaves it on.
    const std::pair<const char*, bool> cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"0", false}};
    for (const auto& [value, color] : cases) {
        const ScopedEnv env("NO_COLOR", value);
        EXPECT_EQ(options_from_env().color, color) << (value ? value : "(unset)");
    }
}

// A span that its filter holds back leaves no trace on the lines of the events that pass.
TEST(Span, HeldBackSpanIsNotShown) {
    // Under "vqu_driver=debug", the vqu_stack span and info event match no directive. So the span
    // is not entered and the event is dropped, while the driver event passes with no span on its
    // line, in either format.
    for (const Format format : {Format::Text, Format::Json}) {
        Capture capture(format, false, filter_of("vqu_driver=debug"));
        Span span("vqu_stack", Level::Info, "command", {text("command", "load")});
        VQU_LOG_INFO("vqu_stack", "starting command");
        VQU_LOG_DEBUG("vqu_driver", "register written", address("offset", 0x40));
        ASSERT_EQ(capture.lines.size(), 1u);
        const std::string& line = capture.lines[0];
        // With no "command" anywhere in the line, both the held-back span's name and its field are
        // absent.
        EXPECT_EQ(line.find("command"), std::string::npos) << line;
        if (format == Format::Text) {
            EXPECT_EQ(line, "2025-03-01T12:00:00.123456Z DEBUG register written offset=0x40\n");
        } else {
            EXPECT_EQ(line,
                      "{\"timestamp\":\"2025-03-01T12:00:00.123456Z\",\"level\":\"DEBUG\",\"fields\":{\"message\":"
                      "\"register written\",\"offset\":\"0x40\"}}\n");
        }
    }
}

// The held-back trace span closes first without popping, then the entered span pops itself. That
// leaves an empty stack, so the line outside has no span prefix.
TEST(Span, ClosingRestoresTheOuterContext) {
    Capture capture;
    {
        Span span("vqu_stack", Level::Info, "command", {text("command", "encoder-plan")});
        Span held_back("vqu_compiler", Level::Trace, "phase", {});
    }
    VQU_LOG_INFO("vqu_stack", "outside");
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0], "2025-03-01T12:00:00.123456Z  INFO outside\n");
}

// A subscriber installed while a span is entered (as tests do) shows that span until it closes.
TEST(Span, OutlivesTheSubscriberItWasEnteredUnder) {
    // An optional lets the first Capture be destroyed while the span entered under it stays alive.
    std::optional<Capture> first(std::in_place);
    Span span("vqu_stack", Level::Info, "command", {text("command", "load")});
    // Destroying the first Capture installs its quiet subscriber. The span stays on the global
    // stack through that install and the next one.
    first.reset();
    Capture second;
    VQU_LOG_INFO("vqu_stack", "inside");
    {
        // Enters and closes without logging, so it adds no line and leaves command on top of the
        // stack.
        Span closed("vqu_stack", Level::Info, "inner", {});
    }
    VQU_LOG_INFO("vqu_stack", "still inside");
    const std::vector<std::string> expected = {
        "2025-03-01T12:00:00.123456Z  INFO command{command=\"load\"}: inside\n",
        "2025-03-01T12:00:00.123456Z  INFO command{command=\"load\"}: still inside\n"};
    // Both lines reach the second Capture and carry the span entered under the first.
    EXPECT_EQ(second.lines, expected);
}

}  // namespace
}  // namespace vqu::log
