#include "vqu/support/pretty_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vqu/support/json_error.hpp"

namespace vqu {
namespace {

using Json = nlohmann::ordered_json;

// Writes `json` through PrettyJson, member by member: the layout under test, driven by the
// document that the library's own dump(2) lays out for comparison.
void write(PrettyJson& out, const Json& json) {
    if (json.is_object()) {
        out.begin_object();
        for (const auto& [name, member] : json.items()) {
            out.key(name);
            write(out, member);
        }
        out.end_object();
    } else if (json.is_array()) {
        out.begin_array();
        for (const Json& element : json) write(out, element);
        out.end_array();
    } else if (json.is_string()) {
        out.value(json.get_ref<const std::string&>());
    } else {
        out.value(json.get<std::uint64_t>());
    }
}

TEST(PrettyJson, LaysOutAsTheLibrarysDump) {
    const std::vector<Json> documents = {
        Json::object(),
        Json::array(),
        Json::parse(R"({"a": []})"),
        Json::parse(R"({"a": {}, "b": [[], {}], "c": [[1, 2], [3]]})"),
        Json::parse(R"([{"z": 1, "a": 2}, "text", 0])"),
        Json::parse(R"({"deep": {"deeper": {"deepest": [1, [2, [3, {"x": "y"}]]]}}})"),
        Json{{"max", std::numeric_limits<std::uint64_t>::max()}, {"zero", 0}},
        // Escapes: quote, backslash, the short forms, other control characters, DEL and non-ASCII as they are.
        Json{{"q\"k\\", "\"\\\b\f\n\r\t\x01\x1f\x7f é ✓ 😀"}, {"", ""}},
    };
    for (const Json& document : documents) {
        SCOPED_TRACE(document.dump());
        PrettyJson out;
        write(out, document);
        EXPECT_EQ(out.text(), document.dump(2));
    }
}

TEST(PrettyJson, ListsOfNumbersAndTexts) {
    PrettyJson out;
    out.begin_object();
    out.key("n").numbers(std::vector<std::uint16_t>{7, 65535});
    out.key("e").numbers(std::vector<std::uint32_t>{});
    out.key("t").texts({"a", "b"});
    out.end_object();
    EXPECT_EQ(out.text(), Json::parse(R"({"n": [7, 65535], "e": [], "t": ["a", "b"]})").dump(2));
}

// Names and values alike: a text that is not UTF-8 is the library's error, with its message.
TEST(PrettyJson, TextThatIsNotUtf8IsAJsonError) {
    const std::vector<std::pair<std::function<void(PrettyJson&)>, std::string>> cases = {
        {[](PrettyJson& out) { out.value("ok\xff"); },
         "[json.exception.type_error.316] invalid UTF-8 byte at index 2: 0xFF"},
        {[](PrettyJson& out) { out.key("\xc3"); },
         "[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0xC3"},
    };
    for (const auto& [write_bad, message] : cases) {
        PrettyJson out;
        out.begin_object();
        try {
            write_bad(out);
            ADD_FAILURE() << "written";
        } catch (const JsonError& error) {
            EXPECT_EQ(error.message(), message);
        }
    }
}

}  // namespace
}  // namespace vqu
