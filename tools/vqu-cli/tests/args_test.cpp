/*
 * Tests the parser declared in args.hpp. Table-driven cases check the readers parse_u32 and
 * parse_symbol, each text against its value or its exact message, and command_name against each
 * Command alternative. The remaining tests run parse_arguments on whole command lines: the parse
 * helper puts a program path in front, builds a null-terminated argv and captures both streams, so
 * each test checks the exit status, the record's fields and the text written. Tests that reach
 * kernel-compile set KELMAR_SDK_ENABLED through SdkVariable, because its sdk argument falls back
 * to that variable.
 */
#include "args.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "vqu/support/memory_map.hpp"
#include "vqu/testing/scoped_env.hpp"

namespace vqu::cli {
namespace {

// ---- value readers --------------------------------------------------------------------------

const std::string kInvalid = "invalid digit found in string";
// The three reader messages are compared as exact text, both here and inside the usage reports
// further down.
const std::string kEmpty = "cannot parse integer from empty string";
const std::string kTooLarge = "number too large to fit in target type";

// Pins the U32 rules: a lowercase "0x" selects hex digits of either case, anything else is
// decimal; one "+" may follow the prefix, "-" never; no blanks; any number of leading zeros. "0x"
// and "" count as empty, while "+" alone counts as an invalid digit.
TEST(ParseU32, ValueOrMessage) {
    struct Case {
        std::string text;
        // Holds either the expected value or the exact message that parse_u32 must report.
        std::variant<std::uint32_t, std::string> expected;  // value or message
    };
    // "0x+a" gives 10: the sign is read after the prefix. "0X10" fails because only a lowercase x
    // starts hex, so the X is a bad decimal digit.
    const Case cases[] = {
        {"0x4c000", 0x4c000u},
        {"0x4C000", 0x4c000u},
        {"4c000", kInvalid},
        {"0X10", kInvalid},
        {"0x", kEmpty},
        {"", kEmpty},
        {"+10", 10u},
        {"0x+a", 10u},
        {"+", kInvalid},
        {"0x+", kInvalid},
        {"-1", kInvalid},
        {"0x-1", kInvalid},
        {"-", kInvalid},
        {" 1", kInvalid},
        {"1 ", kInvalid},
        {"0x0x1", kInvalid},
        {"++1", kInvalid},
        {"0xg", kInvalid},
        {"1a", kInvalid},
        {"0xffffffff", 0xffffffffu},
        {"0xFFFFFFFF", 0xffffffffu},
        // Every digit at the ends of both letter ranges and of the decimal one.
        {"0xA0aF9f", 0xa0af9fu},
        {"4294967295", 0xffffffffu},
        {"0x100000000", kTooLarge},
        {"4294967296", kTooLarge},
        {"99999999999", kTooLarge},
        // The first problem from the left decides.
        {"99999999999x", kTooLarge},
        {"9x9999999999", kInvalid},
        {"0000000000000000000012", 12u},
        {"0x00000000000000ff", 255u},
        {"0", 0u},
        {"0x0", 0u},
        {"007", 7u},
    };
    for (const Case& c : cases) {
        // Labels any failure with the text being parsed, since the loop alone would not say which
        // case broke.
        SCOPED_TRACE(::testing::PrintToString(c.text));
        const auto result = parse_u32(c.text);
        if (const auto* value = std::get_if<std::uint32_t>(&c.expected)) {
            // ASSERT leaves the test on a wrong alternative, so the std::get on the next line
            // cannot throw; the streamed message is only evaluated on failure, when the result
            // does hold a ParseError.
            ASSERT_TRUE(std::holds_alternative<std::uint32_t>(result)) << std::get<ParseError>(result).message;
            EXPECT_EQ(std::get<std::uint32_t>(result), *value);
        } else {
            ASSERT_TRUE(std::holds_alternative<ParseError>(result)) << std::get<std::uint32_t>(result);
            // Failures must carry exactly the expected message text, not just any error.
            EXPECT_EQ(std::get<ParseError>(result).message, std::get<std::string>(c.expected));
        }
    }
}

// Pins parse_symbol: the text splits at its first "=", the name keeps every byte before it (blanks
// and NUL included), and the value is read by the U32 rules with their messages. An empty name is
// reported before the value is looked at, so "=" gives "symbol name is empty" rather than the
// empty-integer message.
TEST(ParseSymbol, PairOrMessage) {
    struct Case {
        std::string text;
        // An empty message marks a case expected to succeed; name and value are checked only then.
        std::string name;     // expected name, when it succeeds
        std::uint32_t value;  // expected value, when it succeeds
        std::string message;  // expected message, when it fails
    };
    // The NUL case builds its string with an explicit length of 2, since a plain literal would
    // stop at the NUL byte.
    const Case cases[] = {
        {"start=0x100", "start", 256, ""},
        {"a=b=c", "", 0, kInvalid},
        // Only the first "=" splits: the value part keeps every later one. Split at the last, these
        // would give a=b and 5, a= and 5, an empty value, and the name "=".
        {"a=b=5", "", 0, kInvalid},
        {"a==5", "", 0, kInvalid},
        {"x=5=", "", 0, kInvalid},
        {"==5", "", 0, "symbol name is empty"},
        {"=5", "", 0, "symbol name is empty"},
        {"=", "", 0, "symbol name is empty"},
        {"name", "", 0, "expected NAME=VALUE"},
        {"", "", 0, "expected NAME=VALUE"},
        {"name=", "", 0, kEmpty},
        {" a =1", " a ", 1, ""},
        {"x=4294967296", "", 0, kTooLarge},
        {"a.b$c=+7", "a.b$c", 7, ""},
        {std::string("\0z", 2) + "=1", std::string("\0z", 2), 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        const auto result = parse_symbol(c.text);
        if (c.message.empty()) {
            // The extra parentheses keep the comma in the pair type from splitting the macro's
            // argument.
            ASSERT_TRUE((std::holds_alternative<std::pair<std::string, std::uint32_t>>(result)))
                << std::get<ParseError>(result).message;
            const auto& [name, value] = std::get<std::pair<std::string, std::uint32_t>>(result);
            EXPECT_EQ(name, c.name);
            EXPECT_EQ(value, c.value);
        } else {
            // A failure case only checks the message; no value is looked at.
            ASSERT_TRUE(std::holds_alternative<ParseError>(result));
            EXPECT_EQ(std::get<ParseError>(result).message, c.message);
        }
    }
}

// command_name is looked up by the record's place in the Command variant, so default-constructed
// records are enough and the list follows the variant's order.
TEST(CommandName, EveryVariantHasItsSubcommandName) {
    // Keep this list in step with subcommands() when a subcommand is added.
    const std::pair<Command, std::string_view> cases[] = {
        {KernelCompile{}, "kernel-compile"},
        {ObjectInspect{}, "object-inspect"},
        {ObjectLink{}, "object-link"},
        {EncoderPlan{}, "encoder-plan"},
        {EncoderReference{}, "encoder-reference"},
        {PackageInspect{}, "package-inspect"},
        {PackageRuntimeFixture{}, "package-runtime-fixture"},
        {DeviceProbe{}, "device-probe"},
        {Load{}, "load"},
    };
    // Each default-constructed alternative must map to its subcommand's name.
    for (const auto& [command, name] : cases) EXPECT_EQ(command_name(command), name);
}

// ---- the whole command line -----------------------------------------------------------------

struct Parsed {
    // Arguments when parsing produced a command, or the exit status when it stopped early for
    // help, version or a usage error.
    std::variant<Arguments, int> result;
    std::string out;
    std::string err;

    // -1 stands for a parsed command, so it never collides with the 0 of help or the 2 of a usage
    // error.
    int status() const { return std::holds_alternative<int>(result) ? std::get<int>(result) : -1; }
    // Returns the record as T, failing the test when the parse stopped or chose another
    // subcommand.
    template <class T>
    const T& as() const {
        // EXPECT rather than ASSERT, because a fatal gtest assertion cannot sit in a function that
        // returns a value; a wrong alternative then makes std::get throw, which also fails the
        // test once these lines have said why.
        EXPECT_TRUE(std::holds_alternative<Arguments>(result)) << "status " << status() << ": " << err;
        const Command& command = std::get<Arguments>(result).command;
        EXPECT_TRUE(std::holds_alternative<T>(command)) << command_name(command);
        return std::get<T>(command);
    }
};

// The default program path is absolute, while reports expect "vqu-cli": usage lines show only the
// last component of argv[0].
Parsed parse(std::vector<std::string> words, const std::string& program = "/usr/local/bin/vqu-cli") {
    // argv[0] is the program, as main receives it.
    words.insert(words.begin(), program);
    std::vector<const char*> argv;
    // The c_str pointers stay valid because words is not changed again while argv is in use.
    for (const std::string& w : words) argv.push_back(w.c_str());
    // argv ends with a null pointer, as argv[argc] does for main; argc below does not count it.
    argv.push_back(nullptr);
    std::ostringstream out, err;
    // Separate streams let tests check that help goes to the output and errors to the error
    // stream.
    auto result = parse_arguments(static_cast<int>(words.size()), argv.data(), out, err);
    return {std::move(result), out.str(), err.str()};
}

// A usage error: status 2, a report on the error stream naming `mention`, nothing on the output.
void expect_usage_error(const Parsed& p, const std::string& mention) {
    // 2 is the status for every usage error.
    EXPECT_EQ(p.status(), 2);
    EXPECT_EQ(p.out, "");
    // The report must name the offending word or the missing argument.
    EXPECT_NE(p.err.find(mention), std::string::npos) << p.err;
}

// KELMAR_SDK_ENABLED as a test wants it (nullptr: unset).
struct SdkVariable : vqu::testing::ScopedEnv {
    // Every kernel-compile line reads this variable, so each such test sets it explicitly instead
    // of depending on the runner's environment.
    explicit SdkVariable(const char* value) : ScopedEnv("KELMAR_SDK_ENABLED", value) {}
};

// Each line gives only the required values; the variable stands in for --sdk.
TEST(ParseArguments, EverySubcommandNameSelectsItsVariant) {
    SdkVariable sdk("/opt/sdk");
    const std::vector<std::vector<std::string>> lines = {
        {"kernel-compile", "k.cpp", "out"},
        {"object-inspect", "a.o"},
        {"object-link", "a.o", "-o", "img", "--entry", "main"},
        {"encoder-plan", "-o", "plan.json"},
        {"encoder-reference"},
        {"package-inspect", "app.vqu"},
        {"package-runtime-fixture", "a.o", "-o", "app.vqu", "--tiles", "4"},
        {"device-probe"},
        {"load", "app.vqu", "boot.elf", "card.cfg"},
    };
    for (const auto& line : lines) {
        const Parsed p = parse(line);
        ASSERT_TRUE(std::holds_alternative<Arguments>(p.result)) << line[0] << ": " << p.err;
        EXPECT_EQ(command_name(std::get<Arguments>(p.result).command), line[0]);
        // A successful parse writes nothing to either stream.
        EXPECT_EQ(p.out + p.err, "");
    }
}

// Defaults are texts read like given values: "0x4c000" goes through the U32 reader and is compared
// with memory_map::kTileMemoryBase, and "64" and "0" through the Decimal reader.
TEST(ParseArguments, DefaultsGoThroughTheReaders) {
    const ObjectLink link = parse({"object-link", "a.o", "-o", "img", "--entry", "main"}).as<ObjectLink>();
    EXPECT_EQ(link.base, memory_map::kTileMemoryBase);
    EXPECT_TRUE(link.symbol.empty());
    EXPECT_EQ(parse({"encoder-plan", "-o", "p"}).as<EncoderPlan>().tiles, 64);
    const Load load = parse({"load", "p", "b", "c"}).as<Load>();
    EXPECT_EQ(load.package, "p");
    EXPECT_EQ(load.bootloader, "b");
    EXPECT_EQ(load.configuration, "c");
    EXPECT_EQ(load.final_mark, 0u);
    // The default device text comes from driver::kDefaultDevice.
    EXPECT_EQ(load.device, "/dev/vqu0");
    EXPECT_EQ(parse({"device-probe"}).as<DeviceProbe>().device, "/dev/vqu0");
    // A given --device replaces the default.
    EXPECT_EQ(parse({"device-probe", "--device", "/dev/vqu3"}).as<DeviceProbe>().device, "/dev/vqu3");
}

// Covers the value forms: "--output=img" inline, "--base" with a separate word, and "--symbol"
// both ways. A many option keeps its values in order, duplicates included, so x appears twice.
TEST(ParseArguments, ObjectLinkValues) {
    const ObjectLink link = parse({"object-link", "a.o", "b.o", "--output=img", "--base", "0x1000", "--entry", "go",
                                   "--symbol", "x=1", "--symbol=y=0x20", "--symbol", "x=2"})
                                .as<ObjectLink>();
    EXPECT_EQ(link.objects, (std::vector<std::string>{"a.o", "b.o"}));
    EXPECT_EQ(link.output, "img");
    EXPECT_EQ(link.base, 0x1000u);
    EXPECT_EQ(link.entry, "go");
    const std::vector<std::pair<std::string, std::uint32_t>> symbols = {{"x", 1}, {"y", 0x20}, {"x", 2}};
    EXPECT_EQ(link.symbol, symbols);
    // A short option also takes a value attached to it, as in "-oimg".
    EXPECT_EQ(parse({"object-link", "a.o", "-oimg", "--entry", "e"}).as<ObjectLink>().output, "img");
}

// After "--symbol x=1", "b.o" is not a second symbol: a many option takes one value per
// occurrence, and the next word goes back to the positionals.
TEST(ParseArguments, SymbolTakesOneValuePerOccurrence) {
    const ObjectLink link =
        parse({"object-link", "a.o", "--symbol", "x=1", "b.o", "-o", "img", "--entry", "e"}).as<ObjectLink>();
    EXPECT_EQ(link.objects, (std::vector<std::string>{"a.o", "b.o"}));
    EXPECT_EQ(link.symbol.size(), 1u);
}

// The NonEmpty reader checks only that a path is not empty, so brackets, percent signs and
// non-UTF-8 bytes pass unchanged, and words after "--" join the objects positional.
TEST(ParseArguments, PathsKeepTheirBytes) {
    // Brackets, commas, a lone percent pair, bytes that are not UTF-8 and marks of our own all
    // reach the fields unchanged, before and after "--".
    const std::vector<std::string> objects = {"[a,b]", "[]", "%%", "\xff.o", "[x]\x01", "{c}"};
    std::vector<std::string> line = {"object-link"};
    line.insert(line.end(), objects.begin(), objects.end());
    line.insert(line.end(), {"-o", "[out]", "--entry", "[e]", "--symbol", "[s]=1", "--", "-late.o", "[y,z]"});
    const ObjectLink link = parse(line).as<ObjectLink>();
    std::vector<std::string> expected = objects;
    expected.insert(expected.end(), {"-late.o", "[y,z]"});
    EXPECT_EQ(link.objects, expected);
    EXPECT_EQ(link.output, "[out]");
    EXPECT_EQ(link.entry, "[e]");
    ASSERT_EQ(link.symbol.size(), 1u);
    EXPECT_EQ(link.symbol[0].first, "[s]");
    // A path made only of bytes that are not UTF-8 is still accepted.
    EXPECT_EQ(parse({"package-inspect", "\xfe\xff"}).as<PackageInspect>().package, "\xfe\xff");
    // Behind "--" a word that looks like an option is a value.
    EXPECT_EQ(parse({"object-inspect", "--", "-o"}).as<ObjectInspect>().object, "-o");
    // A lone dash is a value, not an option.
    EXPECT_EQ(parse({"object-inspect", "-"}).as<ObjectInspect>().object, "-");
    // "-" may fill both a positional and an option value.
    const ObjectLink dashes = parse({"object-link", "-", "-o", "-", "--entry", "e"}).as<ObjectLink>();
    EXPECT_EQ(dashes.objects, std::vector<std::string>{"-"});
    EXPECT_EQ(dashes.output, "-");
    // Every path of every subcommand takes bytes that are not UTF-8.
    const KernelCompile k = parse({"kernel-compile", "\xff.cpp", "out\xfe", "--sdk", "/sdk\xff"}).as<KernelCompile>();
    EXPECT_EQ(k.source, "\xff.cpp");
    EXPECT_EQ(k.output_directory, "out\xfe");
    EXPECT_EQ(k.sdk, "/sdk\xff");
    const Load load = parse({"load", "p\xff", "b\xfe", "c\xfd"}).as<Load>();
    EXPECT_EQ(load.package, "p\xff");
    EXPECT_EQ(load.bootloader, "b\xfe");
    EXPECT_EQ(load.configuration, "c\xfd");
    const PackageRuntimeFixture fixture =
        parse({"package-runtime-fixture", "a\xff.o", "-o", "p\xfe", "--tiles", "1"}).as<PackageRuntimeFixture>();
    EXPECT_EQ(fixture.object, "a\xff.o");
    EXPECT_EQ(fixture.output, "p\xfe");
    EXPECT_EQ(parse({"encoder-plan", "-o", "plan\xff"}).as<EncoderPlan>().output, "plan\xff");
    // An overlong two-byte sequence, which UTF-8 forbids, is still a valid path.
    EXPECT_EQ(parse({"object-inspect", "\xc0\x80"}).as<ObjectInspect>().object, "\xc0\x80");
}

// Objects may come entirely behind the mark, with the options given before it.
TEST(ParseArguments, ObjectsMayAllComeAfterTheMark) {
    const ObjectLink link = parse({"object-link", "-o", "img", "--entry", "e", "--", "-a.o", "b.o"}).as<ObjectLink>();
    EXPECT_EQ(link.objects, (std::vector<std::string>{"-a.o", "b.o"}));
    // Past the mark even the names of the subcommand's own options are objects.
    const ObjectLink named =
        parse({"object-link", "--entry", "e", "-o", "img", "--", "-o", "x", "--entry"}).as<ObjectLink>();
    // Behind the mark, the subcommand's own option names are objects too.
    EXPECT_EQ(named.objects, (std::vector<std::string>{"-o", "x", "--entry"}));
    EXPECT_EQ(named.output, "img");
    EXPECT_EQ(named.entry, "e");
    // A mark with nothing after it leaves OBJECTS empty, and that is reported as missing.
    expect_usage_error(parse({"object-link", "-o", "img", "--entry", "e", "--"}), "OBJECTS");
}

// The Decimal reader parses a signed 64-bit decimal and only then checks 0 to the maximum. So "-0"
// is 0 and accepted, "-1" is out of range, "010" is ten, and hex or exponent forms are no number
// at all. encoder-plan allows up to 65535; package-runtime-fixture allows up to 4294967295.
TEST(ParseArguments, TileCounts) {
    struct Case {
        std::vector<std::string> line;
        std::uint32_t tiles;
    };
    const Case accepted[] = {
        {{"encoder-plan", "-o", "p", "--tiles", "0"}, 0},
        {{"encoder-plan", "-o", "p", "--tiles", "65535"}, 65535},
        {{"encoder-plan", "-o", "p", "--tiles", "010"}, 10},
        {{"encoder-plan", "-o", "p", "--tiles", "+5"}, 5},
        {{"encoder-plan", "-o", "p", "--tiles=-0"}, 0},
        {{"package-runtime-fixture", "a.o", "-o", "p", "--tiles", "65536"}, 65536},
        {{"package-runtime-fixture", "a.o", "-o", "p", "--tiles", "0"}, 0},
        {{"package-runtime-fixture", "a.o", "-o", "p", "--tiles", "4294967295"}, 4294967295u},
    };
    for (const Case& c : accepted) {
        const Parsed p = parse(c.line);
        // The record type depends on the subcommand, so the case picks which field to compare.
        if (c.line[0] == "encoder-plan")
            EXPECT_EQ(p.as<EncoderPlan>().tiles, c.tiles) << c.line.back();
        else
            EXPECT_EQ(p.as<PackageRuntimeFixture>().tiles, c.tiles) << c.line.back();
    }
    const std::vector<std::string> rejected_plan = {
        "65536", "-1", "0x10", " 1", "1 ", "", "+", "-", "+-1", "1e3", "99999999999999999999", "ten"};
    for (const std::string& tiles : rejected_plan)
        expect_usage_error(parse({"encoder-plan", "-o", "p", "--tiles", tiles}), "--tiles");
    for (const char* tiles : {"4294967296", "-1", "0x1"})
        expect_usage_error(parse({"package-runtime-fixture", "a.o", "-o", "p", "--tiles", tiles}), "--tiles");
    // For package-runtime-fixture, --tiles has no default and must be given.
    expect_usage_error(parse({"package-runtime-fixture", "a.o", "-o", "p"}), "--tiles");
}

// --final-mark is Decimal up to the 32-bit maximum: leading zeros pass, hex does not.
TEST(ParseArguments, FinalMark) {
    EXPECT_EQ(parse({"load", "p", "b", "c", "--final-mark", "4294967295"}).as<Load>().final_mark, 4294967295u);
    EXPECT_EQ(parse({"load", "p", "b", "c", "--final-mark", "007"}).as<Load>().final_mark, 7u);
    expect_usage_error(parse({"load", "p", "b", "c", "--final-mark", "4294967296"}), "--final-mark");
    expect_usage_error(parse({"load", "p", "b", "c", "--final-mark", "0x1"}), "--final-mark");
}

// --base uses parse_u32, so the sign may follow "0x" but not precede it. The reader's own message
// is what the report quotes.
TEST(ParseArguments, BaseUsesTheHexReader) {
    EXPECT_EQ(parse({"object-link", "a", "-o", "i", "--entry", "e", "--base", "0x+10"}).as<ObjectLink>().base, 16u);
    expect_usage_error(parse({"object-link", "a", "-o", "i", "--entry", "e", "--base", "+0x10"}),
                       "invalid digit found in string");
    expect_usage_error(parse({"object-link", "a", "-o", "i", "--entry", "e", "--base", "0X10"}),
                       "invalid digit found in string");
    expect_usage_error(parse({"object-link", "a", "-o", "i", "--entry", "e", "--base", "0x100000000"}),
                       "number too large to fit in target type");
    // --symbol errors also quote parse_symbol's messages in the report.
    expect_usage_error(parse({"object-link", "a", "-o", "i", "--entry", "e", "--symbol", "=1"}),
                       "symbol name is empty");
    expect_usage_error(parse({"object-link", "a", "-o", "i", "--entry", "e", "--symbol", "x"}), "expected NAME=VALUE");
}

// kernel-compile's FLAGS argument is marked after_mark: it takes every word after the first "--"
// and nothing before it.
TEST(ParseArguments, KernelCompileFlagsComeOnlyAfterTheMark) {
    SdkVariable sdk("/opt/sdk");
    const KernelCompile k = parse({"kernel-compile", "add.cpp", "out", "--", "-DX=1", "-g"}).as<KernelCompile>();
    EXPECT_EQ(k.source, "add.cpp");
    EXPECT_EQ(k.output_directory, "out");
    EXPECT_EQ(k.flags, (std::vector<std::string>{"-DX=1", "-g"}));
    EXPECT_FALSE(k.name.has_value());
    EXPECT_TRUE(parse({"kernel-compile", "add.cpp", "out"}).as<KernelCompile>().flags.empty());
    // A mark with nothing after it gives no flags and no error, since FLAGS is not required.
    EXPECT_TRUE(parse({"kernel-compile", "add.cpp", "out", "--"}).as<KernelCompile>().flags.empty());
    // Everything after the first mark is a flag, options and further marks included.
    const KernelCompile all =
        parse({"kernel-compile", "a.cpp", "o", "--", "--sdk=/x", "--", "--help", "[a,b]"}).as<KernelCompile>();
    // The second "--" and "--help" are flags too, and "--sdk=/x" sets no option, so the sdk stays
    // the variable's value.
    EXPECT_EQ(all.flags, (std::vector<std::string>{"--sdk=/x", "--", "--help", "[a,b]"}));
    EXPECT_EQ(all.sdk, "/opt/sdk");
    // A third positional without the mark is not a flag.
    expect_usage_error(parse({"kernel-compile", "a.cpp", "o", "-g"}), "-g");
    expect_usage_error(parse({"kernel-compile", "a.cpp", "o", "extra"}), "extra");
    // Positionals cannot be filled from behind the mark.
    expect_usage_error(parse({"kernel-compile", "a.cpp", "--", "o"}), "OUTPUT_DIRECTORY");
    // Flags use the Text reader, so a byte that is not UTF-8 is refused.
    expect_usage_error(parse({"kernel-compile", "a.cpp", "o", "--", "\xff"}), "UTF-8");
}

// --name uses the Text reader: it must be UTF-8 but may be empty, unlike a path.
TEST(ParseArguments, KernelCompileName) {
    SdkVariable sdk("/opt/sdk");
    EXPECT_EQ(parse({"kernel-compile", "a.cpp", "o", "--name", "k"}).as<KernelCompile>().name, "k");
    EXPECT_EQ(parse({"kernel-compile", "a.cpp", "o", "--name="}).as<KernelCompile>().name, "");
    // An overlong sequence is not valid UTF-8, so --name refuses it.
    expect_usage_error(parse({"kernel-compile", "a.cpp", "o", "--name", "\xc0\x80"}), "--name");
}

// The option wins over the variable. The variable's text goes through the same NonEmpty reader, so
// an empty variable is refused for being empty, while an unset one leaves --sdk missing.
TEST(ParseArguments, SdkFromOptionOrVariable) {
    {
        SdkVariable sdk("/from/variable");
        EXPECT_EQ(parse({"kernel-compile", "a", "o"}).as<KernelCompile>().sdk, "/from/variable");
        EXPECT_EQ(parse({"kernel-compile", "a", "o", "--sdk", "/from/option"}).as<KernelCompile>().sdk, "/from/option");
        // An empty --sdk is refused even though the variable is set.
        expect_usage_error(parse({"kernel-compile", "a", "o", "--sdk", ""}), "--sdk");
    }
    {
        // The variable is a path like the option, bytes that are not UTF-8 and all.
        SdkVariable sdk("/from/\xff");
        EXPECT_EQ(parse({"kernel-compile", "a", "o"}).as<KernelCompile>().sdk, "/from/\xff");
    }
    {
        SdkVariable sdk(nullptr);
        expect_usage_error(parse({"kernel-compile", "a", "o"}), "--sdk");
        // With the variable unset, the option alone is enough.
        EXPECT_EQ(parse({"kernel-compile", "a", "o", "--sdk", "/s"}).as<KernelCompile>().sdk, "/s");
    }
    {
        SdkVariable sdk("");
        const Parsed p = parse({"kernel-compile", "a", "o"});
        expect_usage_error(p, "--sdk");
        EXPECT_NE(p.err.find("empty"), std::string::npos) << p.err;
        // The option replaces an empty variable without an error.
        EXPECT_EQ(parse({"kernel-compile", "a", "o", "--sdk", "/s"}).as<KernelCompile>().sdk, "/s");
    }
}

// Each line hands an empty text to a NonEmpty argument: inline after "=", as a separate word, and
// behind "--".
TEST(ParseArguments, EmptyPathsAreUsageErrors) {
    SdkVariable sdk("/opt/sdk");
    const std::vector<std::vector<std::string>> lines = {
        {"package-inspect", ""},
        {"object-inspect", ""},
        {"object-link", "", "-o", "i", "--entry", "e"},
        {"object-link", "a", "-o", "", "--entry", "e"},
        {"object-link", "a", "--output=", "--entry", "e"},
        {"object-link", "a", "-o", "i", "--entry", "e", "--", ""},
        {"encoder-plan", "--output", ""},
        {"package-runtime-fixture", "a", "-o", "", "--tiles", "1"},
        {"load", "p", "", "c"},
        {"kernel-compile", "", "o"},
        {"kernel-compile", "s", "o", "--sdk="},
    };
    // Every one of these reports mentions "empty".
    for (const auto& line : lines) expect_usage_error(parse(line), "empty");
}

// Text-read values (--device, --entry, and the --symbol name) must be valid UTF-8. A stray 0xff
// byte and a three-byte sequence UTF-8 forbids are refused; a valid two-byte sequence passes.
TEST(ParseArguments, TextsMustBeUtf8) {
    expect_usage_error(parse({"device-probe", "--device", "/dev/\xff"}), "--device");
    expect_usage_error(parse({"load", "p", "b", "c", "--device", "\xed\xa0\x80"}), "--device");
    expect_usage_error(parse({"object-link", "a", "-o", "i", "--entry", "\xff"}), "--entry");
    expect_usage_error(parse({"object-link", "a", "-o", "i", "--entry", "e", "--symbol", "\xff=1"}), "--symbol");
    EXPECT_EQ(parse({"device-probe", "--device", "/dev/vqu\xc3\xa9"}).as<DeviceProbe>().device, "/dev/vqu\xc3\xa9");
}

// Each report names the missing argument by its option or value name.
TEST(ParseArguments, MissingRequiredValues) {
    expect_usage_error(parse({"object-link", "a", "--entry", "e"}), "--output");
    expect_usage_error(parse({"object-link", "a", "-o", "i"}), "--entry");
    expect_usage_error(parse({"load", "p", "b"}), "CONFIGURATION");
    expect_usage_error(parse({"encoder-plan"}), "--output");
    // encoder-reference declares no arguments, so any word after it is surplus.
    expect_usage_error(parse({"encoder-reference", "x"}), "x");
}

// With no subcommand the full help is printed to the error stream with status 2.
TEST(ParseArguments, NoArgumentsShowsTheHelpAsAnError) {
    const Parsed p = parse({});
    EXPECT_EQ(p.status(), 2);
    EXPECT_EQ(p.out, "");
    // rfind with position 0 checks that the text starts with the banner.
    EXPECT_EQ(p.err.rfind("Independent Ostrel VQU compiler and runtime\n", 0), 0u) << p.err;
    EXPECT_NE(p.err.find("Usage: vqu-cli"), std::string::npos);
}

// Help asked for explicitly goes to the output with status 0.
TEST(ParseArguments, HelpGoesToTheOutput) {
    for (const auto& line : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
        const Parsed p = parse(line);
        EXPECT_EQ(p.status(), 0);
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(p.out.rfind("Independent Ostrel VQU compiler and runtime\n", 0), 0u) << p.out;
        // Subcommands are listed in their declared order.
        std::size_t at = 0;
        for (const char* name : {"kernel-compile", "object-inspect", "object-link", "encoder-plan", "encoder-reference",
                                 "package-inspect", "package-runtime-fixture", "device-probe", "load"}) {
            // The "\n  " prefix matches an indented listing line; starting each search at the last
            // match requires the declared order.
            const std::size_t found = p.out.find(std::string("\n  ") + name, at);
            ASSERT_NE(found, std::string::npos) << name;
            at = found;
        }
    }
    // Both forms of subcommand help show its usage with the value names.
    for (const auto& line : std::vector<std::vector<std::string>>{{"load", "--help"}, {"help", "load"}}) {
        const Parsed p = parse(line);
        EXPECT_EQ(p.status(), 0);
        EXPECT_EQ(p.err, "");
        EXPECT_NE(p.out.find("Usage: vqu-cli load"), std::string::npos) << p.out;
        EXPECT_NE(p.out.find("FINAL_MARK"), std::string::npos);
    }
    // Help for an unknown subcommand is a usage error.
    expect_usage_error(parse({"help", "lode"}), "lode");
    // Help of the help subcommand, and help asked for with a value.
    for (const auto& line : std::vector<std::vector<std::string>>{{"help", "help"}, {"help", "-h"}}) {
        const Parsed p = parse(line);
        EXPECT_EQ(p.status(), 0);
        EXPECT_EQ(p.out, "Usage: vqu-cli help [SUBCOMMAND]\n");
    }
    // The help flags take no value, so an attached one is refused, even an empty one.
    expect_usage_error(parse({"--help=x"}), "--help");
    expect_usage_error(parse({"load", "--help=", "p"}), "--help");
}

// --version and -V work only at the top level; after a subcommand they are unknown options.
TEST(ParseArguments, VersionOnTheTopLevelOnly) {
    for (const char* flag : {"--version", "-V"}) {
        const Parsed p = parse({flag});
        EXPECT_EQ(p.status(), 0);
        EXPECT_EQ(p.out, "vqu-cli 0.1.0\n");
        EXPECT_EQ(p.err, "");
    }
    expect_usage_error(parse({"encoder-reference", "--version"}), "--version");
}

// Usage lines show only the last component of argv[0].
TEST(ParseArguments, UsageShowsTheNameItWasStartedUnder) {
    EXPECT_NE(parse({"--help"}, "/tmp/tools/vq").out.find("Usage: vq "), std::string::npos);
    EXPECT_NE(parse({}, "./renamed").err.find("Usage: renamed "), std::string::npos);
    // A name that a terminal would act on is shown escaped, as every name from outside is.
    EXPECT_NE(parse({"--help"}, "/tmp/vq\x1b[2J\n").out.find(R"(Usage: "vq\u{1b}[2J\n" SUBCOMMAND)"), std::string::npos);
    // A C1 control character is escaped as well, and a byte that is not UTF-8 is replaced by
    // U+FFFD, which appears here as its UTF-8 bytes.
    EXPECT_NE(parse({"bogus"}, "./v\xC2\x9B\xFF").err.find("Usage: \"v\\u{9b}\xEF\xBF\xBD\" SUBCOMMAND"),
              std::string::npos);
}

TEST(ParseArguments, UnknownSubcommandsAndOptions) {
    expect_usage_error(parse({"encoder-plna"}), "encoder-plna");
    expect_usage_error(parse({"--bogus"}), "--bogus");
    expect_usage_error(parse({"device-probe", "--bogus"}), "--bogus");
    // A subcommand name after another subcommand is just a surplus word.
    expect_usage_error(parse({"encoder-reference", "load"}), "load");
    // A subcommand is required.
    expect_usage_error(parse({"--"}), "subcommand");
}

// Mistaken command lines. Each report names the word that is wrong (or what is missing), shows
// the usage line of the subcommand concerned and points at its help; a slip of the fingers gets
// the nearest name.
TEST(ParseArguments, MistakesNameTheirToken) {
    // The variable is unset so that the kernel-compile case without --sdk reports it as required.
    SdkVariable sdk(nullptr);
    struct Case {
        std::vector<std::string> line;
        // The report's first line must contain this text.
        std::string names;    // the report's first line holds this
        std::string command;  // whose usage the report shows; empty for the top level
        // Used to check that no suggestion is made where none is within reach.
        std::string absent = {};  // when given, the report's first line does not hold this
    };
    // Suggestions are allowed one slip for a word of up to three letters and two from four letters
    // on; "--xyzput" is three away from "--output", so it gets none.
    const Case cases[] = {
        {{"lod"}, "'lod' wasn't recognized; did you mean 'load'?", ""},
        {{"package-inspec", "app.vqu"}, "'package-inspec' wasn't recognized; did you mean 'package-inspect'?", ""},
        {{"encoder-plna"}, "did you mean 'encoder-plan'?", ""},
        {{"help", "lode"}, "'lode' wasn't recognized; did you mean 'load'?", ""},
        // A name is offered only within the slips allowed for the typed word's length: one for a
        // word of up to three letters ("lod", not "lxd"), two from four letters on ("lode").
        {{"lxd"}, "'lxd' wasn't recognized", "", "did you mean"},
        {{"help", "load", "x"}, "'x'", ""},
        {{"--bogus"}, "'--bogus'", ""},
        {{"--verison"}, "'--verison'; did you mean '--version'?", ""},
        // A word that holds a control character is shown escaped, as every name from outside is.
        {{"object-inspect", "a.o", "two\nlines\x1b[2J"}, R"(value "two\nlines\u{1b}[2J")", "object-inspect"},
        {{"object-inspect", "a.o", "c1\xC2\x9B" "1m\xFF\x07"}, "value \"c1\\u{9b}1m\xEF\xBF\xBD\\u{7}\"", "object-inspect"},
        {{"--version=1"}, "'--version'", ""},
        {{"--"}, "subcommand", ""},
        {{"object-inspect", "-x"}, "'-x'", "object-inspect"},
        {{"object-inspect", "a.o", "-x"}, "'-x'", "object-inspect"},
        {{"object-inspect", "a.o", "b.o"}, "'b.o'", "object-inspect"},
        {{"object-link", "a.o", "-o", "i", "--entyr", "e"}, "'--entyr'; did you mean '--entry'?", "object-link"},
        // A long option is named in full: a beginning of one is no abbreviation.
        {{"object-link", "a.o", "--out", "i", "--entry", "e"}, "'--out'", "object-link"},
        {{"object-link", "a.o", "-o", "i", "--entr", "e"}, "'--entr'", "object-link"},
        {{"object-link", "a.o", "--xxtput", "i", "--entry", "e"},
         "'--xxtput'; did you mean '--output'?",
         "object-link"},
        {{"encoder-plan", "--xyzput", "p"}, "'--xyzput'", "encoder-plan", "did you mean"},
        {{"object-link", "a.o", "-o", "i", "--entry", "e", "--sybmol", "x=1"},
         "did you mean '--symbol'?",
         "object-link"},
        {{"object-link", "a.o", "-o", "i", "--entry", "e", "--base", "4c000"},
         "'4c000' for --base: invalid digit found in string",
         "object-link"},
        {{"object-link", "a.o", "-o", "i", "--entry", "e", "--symbol", "a=b=c"},
         "'a=b=c' for --symbol: invalid digit found in string",
         "object-link"},
        {{"object-link", "a.o", "-o", "i", "--entry", "e", "--symbol", "a=b=5"},
         "'a=b=5' for --symbol: invalid digit found in string",
         "object-link"},
        {{"object-link", "a.o", "-o", "i", "--entry", "e", "--symbol=x=5="},
         "'x=5=' for --symbol: invalid digit found in string",
         "object-link"},
        {{"object-link", "a.o", "-o", "i", "--entry", "e", "--symbol", "==5"},
         "'==5' for --symbol: symbol name is empty",
         "object-link"},
        {{"object-link", "a.o", "--entry", "e", "-o"}, "'-o' needs a value", "object-link"},
        {{"object-link", "a.o", "-o", "--entry", "e"}, "'-o' needs a value", "object-link"},
        {{"object-link", "a.o", "-o", "i", "-o", "j", "--entry", "e"}, "'-o' may be given only once", "object-link"},
        {{"object-link", "a.o", "-o", "i"}, "--entry is required", "object-link"},
        {{"kernel-compile", "a.cpp", "out", "--sdk", "S", "-DWIDTH=4"},
         "'-DWIDTH=4'; flags for the kernel compiler go after '--'",
         "kernel-compile"},
        {{"kernel-compile", "a.cpp", "out", "-g", "--sdk", "S"},
         "'-g'; flags for the kernel compiler go after '--'",
         "kernel-compile"},
        {{"kernel-compile", "a.cpp", "out", "--nmae", "k", "--sdk", "S"}, "did you mean '--name'?", "kernel-compile"},
        {{"kernel-compile", "a.cpp", "out"},
         "--sdk is required (or the environment variable KELMAR_SDK_ENABLED)",
         "kernel-compile"},
        {{"encoder-plan", "-o", "p", "--tiles", "4x"}, "'4x' for --tiles: not a decimal number", "encoder-plan"},
        {{"encoder-plan", "-o", "p", "--tiles=70000"}, "'70000' for --tiles: out of range", "encoder-plan"},
        // One sign only: a second one makes the text no number, whatever the first.
        {{"encoder-plan", "-o", "p", "--tiles", "+-5"}, "'+-5' for --tiles: not a decimal number", "encoder-plan"},
        {{"encoder-plan", "-o", "p", "--tiles=-+5"}, "'-+5' for --tiles: not a decimal number", "encoder-plan"},
        {{"package-runtime-fixture", "a.o", "-o", "p", "--tiles", "++5"},
         "'++5' for --tiles: not a decimal number",
         "package-runtime-fixture"},
        {{"encoder-plan", "-o", "p", "--tiles", "1", "--tiles", "2"},
         "'--tiles' may be given only once",
         "encoder-plan"},
        {{"encoder-reference", "--version"}, "'--version'", "encoder-reference"},
        {{"package-inspect", "\xff", "x"}, "'x'", "package-inspect"},
        {{"package-runtime-fixture", "a.o", "-o", "p"}, "--tiles is required", "package-runtime-fixture"},
        {{"device-probe", "--device", "/dev/\xff"},
         "'/dev/\xef\xbf\xbd' for --device: not valid UTF-8",
         "device-probe"},
        {{"load", "p", "b"}, "CONFIGURATION is required", "load"},
        {{"load", "p", "b", "c", "--final-mark", "-1"}, "'-1' for --final-mark: out of range", "load"},
    };
    // Every mistake must exit with status 2, write nothing to the output, put the "Error: " line
    // first, show the right usage line and point at the matching help.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.line));
        const Parsed p = parse(c.line);
        EXPECT_EQ(p.status(), 2);
        EXPECT_EQ(p.out, "");
        // Only the first line is checked for the named word, so a match inside the usage text
        // cannot satisfy it.
        const std::string first = p.err.substr(0, p.err.find('\n'));
        EXPECT_EQ(first.rfind("Error: ", 0), 0u) << p.err;
        EXPECT_NE(first.find(c.names), std::string::npos) << p.err;
        if (!c.absent.empty()) {
            EXPECT_EQ(first.find(c.absent), std::string::npos) << p.err;
        }
        // A top-level mistake shows the generic SUBCOMMAND usage; otherwise the subcommand's own
        // usage is shown.
        const std::string usage = c.command.empty() ? "\nUsage: vqu-cli SUBCOMMAND" : "\nUsage: vqu-cli " + c.command;
        EXPECT_NE(p.err.find(usage), std::string::npos) << p.err;
        // The help pointer names the subcommand, or none at the top level.
        EXPECT_NE(p.err.find("See 'vqu-cli help" + (c.command.empty() ? "'" : " " + c.command + "'")),
                  std::string::npos)
            << p.err;
    }
}

// A value refused by a number or symbol reader comes with the forms it may take.
TEST(ParseArguments, RefusedNumbersShowTheAcceptedForms) {
    // Each refused value must bring a line listing its accepted forms: the hex example for U32,
    // NAME=VALUE for symbols, and the decimal range with the argument's own maximum.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"object-link", "a", "-o", "i", "--entry", "e", "--base", "4c000"}, "0x4c000"},
        {{"object-link", "a", "-o", "i", "--entry", "e", "--symbol", "x"}, "NAME=VALUE"},
        {{"encoder-plan", "-o", "p", "--tiles", "-1"}, "decimal number from 0 to 65535"},
        {{"package-runtime-fixture", "a", "-o", "p", "--tiles", "0x1"}, "decimal number from 0 to 4294967295"},
    };
    for (const auto& [line, form] : cases) {
        const Parsed p = parse(line);
        // The accepted forms sit on their own line of the report.
        EXPECT_NE(p.err.find("\naccepted: "), std::string::npos) << p.err;
        EXPECT_NE(p.err.find(form), std::string::npos) << p.err;
    }
}

}  // namespace
}  // namespace vqu::cli
