/*
 * Checks the two text forms of CompileError. what() prefixes the detail by kind, debug() wraps the
 * quoted detail in the kind's name, and share() must keep both kind and detail behind a base Error
 * pointer.
 */
#include "vqu/compiler/error.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vqu::compiler {
namespace {

TEST(CompileError, DisplayAndDebugForms) {
    const CompileError graph = CompileError::graph("invalid tensor w1");
    EXPECT_STREQ(graph.what(), "invalid graph: invalid tensor w1");
    EXPECT_EQ(graph.debug(), "Graph(\"invalid tensor w1\")");
    EXPECT_EQ(graph.source(), nullptr);

    const CompileError memory = CompileError::memory("tile 0 exceeds data limit allocating wq");
    EXPECT_STREQ(memory.what(), "SRAM allocation failed: tile 0 exceeds data limit allocating wq");
    EXPECT_EQ(memory.debug(), "Memory(\"tile 0 exceeds data limit allocating wq\")");
}

TEST(CompileError, DebugFormQuotesTheText) {
    const struct {
        std::string text;
        const char* debug;
    } cases[] = {
        {"invalid tensor \"w1\"", R"(Graph("invalid tensor \"w1\""))"},
        {"a\\b", R"(Graph("a\\b"))"},
        {"line\nbreak\ttab\rreturn", R"(Graph("line\nbreak\ttab\rreturn"))"},
        {std::string("nul\0end", 7), R"(Graph("nul\0end"))"},
        {"bell\x07 del\x7f", R"(Graph("bell\u{7} del\u{7f}"))"},
        {"caf\xc3\xa9", "Graph(\"caf\xc3\xa9\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(CompileError::graph(c.text).debug(), c.debug) << c.debug;
}

TEST(CompileError, ShareKeepsTheCase) {
    // The shared copy must keep its dynamic type, so the cast back to CompileError still sees the
    // kind and detail.
    const std::shared_ptr<const Error> shared = CompileError::memory("address overflow").share();
    const auto* copy = dynamic_cast<const CompileError*>(shared.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->kind(), CompileError::Kind::Memory);
    EXPECT_EQ(copy->detail(), "address overflow");
}

}  // namespace
}  // namespace vqu::compiler
