// Pretty JSON text, written as it goes: two-space indentation, "key": value members, an empty
// array or object as [] or {}, no line end after the last closing bracket. The layout is that of
// the JSON library's dump(2), and strings are escaped by that library.
//
// Nothing is built beside the text. A document tree would be destroyed through a destructor that
// allocates yet may not throw, so running out of memory while a large document is built or
// dropped ends the process in std::terminate instead of in a report; here an allocation failure
// is an ordinary std::bad_alloc from the text growing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vqu {

class PrettyJson {
public:
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // The next member's name, inside an object; its value follows (out.key("size").value(n)).
    PrettyJson& key(std::string_view name);

    void value(std::uint64_t number);
    // Throws JsonError for a text that is not valid UTF-8, with the JSON library's message.
    void value(std::string_view text);

    template <class Number>
    void numbers(const std::vector<Number>& list) {
        begin_array();
        for (const Number number : list) value(std::uint64_t{number});
        end_array();
    }
    void texts(const std::vector<std::string>& list);

    // The text written so far; the document is complete once every container is closed.
    const std::string& text() const& noexcept { return out_; }
    std::string text() && noexcept { return std::move(out_); }

private:
    void open(char bracket);
    void close(char bracket);
    // Separates and indents what comes next in the open container; nothing after a key.
    void next();
    void escaped(std::string_view text);

    std::string out_;
    // One entry per open container: whether anything has been written in it.
    std::vector<bool> filled_;
    bool after_key_ = false;
};

}  // namespace vqu
