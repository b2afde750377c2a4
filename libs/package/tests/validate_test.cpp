/*
 * Table-driven tests for Application::validate. Each case starts from a small valid application,
 * applies one change, and states either the exact message validate must throw or that it must
 * still pass. The cases where two faults are present fix the order in which validate checks its
 * rules: tiles and their segments, then bindings, then the host page table, then the command word,
 * then host call slices. Other cases cover bounds at their exact edges, sums that would wrap past
 * 2^32 or 2^64, the escaping of control characters in names, and fields validate ignores.
 */
#include <gtest/gtest.h>

#include <functional>

#include "vqu/package/application.hpp"
#include "vqu/package/error.hpp"
#include "vqu/support/memory_map.hpp"

namespace vqu::package {
namespace {

using memory_map::kTileMemoryBase;
using memory_map::kTileMemoryEnd;
using memory_map::kTileMemorySize;

// Valid: tiles 1 and 2, one 0x100-byte blob, one host page of 8 bytes.
Application base() {
    Application app;
    // One 0x100-byte blob; tile 1's segment maps all of it into 0x100 bytes at the window base,
    // and tile 2's maps only its first 0x10 bytes.
    app.add_blob(Bytes(0x100, 0xAB));
    // Entry, command and diagnostic addresses are zero; the last case shows validate ignores them.
    app.tiles.push_back({1, 0, 0, 0, {{kTileMemoryBase, 0x100, 0, 0, 0x100, 0}}});
    app.tiles.push_back({2, 0, 0, 0, {{kTileMemoryBase, 0x10, 0, 0, 0x10, 0}}});
    // The only host page is index 1 with 8 bytes, which the command-word and call-slice cases
    // measure against.
    app.host_exchange.pages = {{1, 8}};
    return app;
}

// Tile 1's first segment, by reference so a case can edit it in place.
Segment& seg(Application& app) { return app.tiles[0].segments[0]; }

// A one-slice f32 binding of shape {1}; only the name and slice vary between cases.
Binding binding(std::string name, RegionSlice slice) { return {std::move(name), "f32", {1}, {slice}}; }

// A host call named c with command and phases zero; outputs default to none.
HostCall call(std::vector<HostSlice> inputs, std::vector<HostSlice> outputs = {}) {
    return {"c", 0, 0, std::move(inputs), std::move(outputs)};
}

struct Case {
    const char* name;
    // Applied to a fresh base() each time, so cases do not affect one another.
    std::function<void(Application&)> change;
    // Compared with PackageError::detail(); what() must be the same text after the prefix "invalid
    // package: ".
    const char* message;  // nullptr: still valid
};

// Three below the top, so adding any size of 3 or more wraps past zero; rejecting it shows the
// bounds checks do not rely on wrapped sums.
constexpr std::uint64_t kNear64 = UINT64_MAX - 2;

// Each case changes only what it names, so every rule it does not target still holds as in base().
const Case kCases[] = {
    // Tiles present.
    {"no tiles", [](Application& a) { a.tiles.clear(); }, "application has no tiles"},
    {"default application", [](Application& a) { a = Application(); }, "application has no tiles"},

    // Tiles and their segments, in list order.
    {"duplicate tile", [](Application& a) { a.tiles[1].physical_tile = 1; }, "duplicate physical tile 1"},
    {"first of duplicates has a bad segment",
     [](Application& a) {
         // Tile 1 appears twice and the first copy's segment is bad; the segment error wins
         // because each tile's segments are checked when the tile is reached, before the later
         // duplicate is seen.
         a.tiles[1].physical_tile = 1;
         seg(a).address = kTileMemoryBase - 1;
     },
     "invalid segment on tile 1"},
    {"tile without segments", [](Application& a) { a.tiles[0].segments.clear(); }, nullptr},
    {"segment fills the window",
     [](Application& a) { seg(a) = {kTileMemoryBase, kTileMemorySize, 0, 0, 0x100, 0}; }, nullptr},
    {"segment one past the window",
     [](Application& a) { seg(a) = {kTileMemoryBase, kTileMemorySize + 1, 0, 0, 0x100, 0}; }, "invalid segment on tile 1"},
    {"segment below the window", [](Application& a) { seg(a).address = kTileMemoryBase - 1; }, "invalid segment on tile 1"},
    {"segment end wraps", [](Application& a) { seg(a) = {0xFFFFFF00, 0x100, 0, 0, 0, 0}; },
     "segment address overflow"},
    {"segment end wraps on a later segment",
     [](Application& a) { a.tiles[1].segments.push_back({0xFFFFFFFF, 2, 9, 0, 0, 0}); }, "segment address overflow"},
    {"empty segment at the window end", [](Application& a) { seg(a) = {kTileMemoryEnd, 0, 0, 0, 0, 0}; }, nullptr},
    {"empty segment past the window end", [](Application& a) { seg(a) = {kTileMemoryEnd + 1, 0, 0, 0, 0, 0}; },
     "invalid segment on tile 1"},
    {"file size above memory size", [](Application& a) { seg(a) = {kTileMemoryBase, 0x80, 0, 0, 0x81, 0}; },
     "invalid segment on tile 1"},
    {"blob index equal to the blob count", [](Application& a) { seg(a).blob = 1; }, "invalid segment on tile 1"},
    {"blob index far out", [](Application& a) { seg(a).blob = SIZE_MAX; }, "invalid segment on tile 1"},
    {"file bytes end at the blob end", [](Application& a) { seg(a) = {kTileMemoryBase, 0x80, 0, 0x80, 0x80, 0}; }, nullptr},
    {"file bytes one past the blob end", [](Application& a) { seg(a) = {kTileMemoryBase, 0x80, 0, 0x81, 0x80, 0}; },
     "invalid segment on tile 1"},
    {"blob offset near 2^64", [](Application& a) { seg(a) = {kTileMemoryBase, 0x80, 0, kNear64, 0x10, 0}; },
     "invalid segment on tile 1"},
    {"empty file part at a huge offset", [](Application& a) { seg(a) = {kTileMemoryBase, 0x80, 0, kNear64, 0, 0}; },
     "invalid segment on tile 1"},
    {"second tile's segment is checked",
     [](Application& a) { a.tiles[1].segments[0].file_size = 0x11; }, "invalid segment on tile 2"},
    {"touching segments",
     [](Application& a) { a.tiles[0].segments.push_back({0x4C100, 0x10, 0, 0, 0x10, 0}); }, nullptr},
    {"overlapping segments",
     [](Application& a) { a.tiles[0].segments.push_back({0x4C0FF, 0x10, 0, 0, 0x10, 0}); },
     "overlapping segments on tile 1"},
    {"overlap found whatever the list order",
     [](Application& a) { a.tiles[1].segments.insert(a.tiles[1].segments.begin(), {0x4C008, 0x100, 0, 0, 0, 0}); },
     "overlapping segments on tile 2"},
    {"same start, nested",
     [](Application& a) { a.tiles[0].segments.push_back({kTileMemoryBase, 0x10, 0, 0, 0, 0}); },
     "overlapping segments on tile 1"},
    {"empty segment inside another",
     [](Application& a) { a.tiles[0].segments.push_back({0x4C080, 0, 0, 0, 0, 0}); }, nullptr},
    {"bad segment wins over a later overlap",
     [](Application& a) {
         // Both added segments overlap the base one and the second also names blob 5 when only
         // blob 0 exists; every segment of a tile is checked on its own before overlaps are looked
         // for.
         a.tiles[0].segments.push_back({kTileMemoryBase, 0x10, 0, 0, 0, 0});
         a.tiles[0].segments.push_back({kTileMemoryBase, 0x10, 5, 0, 0, 0});
     },
     "invalid segment on tile 1"},

    // Bindings: one name set over inputs, outputs and weights.
    {"bindings in every list",
     [](Application& a) {
         a.inputs.push_back(binding("x", {1, kTileMemoryBase, 0, 0x10}));
         // Ends exactly at the window end, which is allowed.
         a.outputs.push_back(binding("y", {2, kTileMemoryEnd - 0x10, 0, 0x10}));
         // A zero-size slice is accepted even with a nonzero file offset.
         a.weights.push_back(binding("w", {1, kTileMemoryBase, 7, 0}));
     },
     nullptr},
    {"weight named like an input",
     [](Application& a) {
         // Inputs, outputs and weights share one name set, so a weight cannot reuse an input's
         // name.
         a.inputs.push_back(binding("x", {1, kTileMemoryBase, 0, 0x10}));
         a.weights.push_back(binding("x", {1, kTileMemoryBase, 0, 0x10}));
     },
     "empty or duplicate binding x"},
    {"empty binding name", [](Application& a) { a.outputs.push_back(binding("", {1, kTileMemoryBase, 0, 0x10})); },
     "empty or duplicate binding "},
    {"slice of 2^32 bytes", [](Application& a) { a.inputs.push_back(binding("x", {1, kTileMemoryBase, 0, 1ull << 32})); },
     "binding x slice is too large"},
    {"slice end wraps", [](Application& a) { a.inputs.push_back(binding("x", {1, 0xFFFFFFF0, 0, 0x20})); },
     "binding address overflow"},
    {"slice on an unknown tile", [](Application& a) { a.inputs.push_back(binding("x", {7, kTileMemoryBase, 0, 0x10})); },
     "binding x references invalid tile memory"},
    {"slice below the window", [](Application& a) { a.inputs.push_back(binding("x", {1, kTileMemoryBase - 1, 0, 0x10})); },
     "binding x references invalid tile memory"},
    {"slice ends at the window end", [](Application& a) { a.inputs.push_back(binding("x", {1, kTileMemoryEnd - 0x10, 0, 0x10})); },
     nullptr},
    {"slice ends one past the window", [](Application& a) { a.inputs.push_back(binding("x", {1, kTileMemoryEnd - 0x10, 0, 0x11})); },
     "binding x references invalid tile memory"},
    {"segment fault wins over a binding fault",
     [](Application& a) {
         // An empty binding name beside a segment naming blob 4: segments are checked before
         // bindings.
         a.inputs.push_back(binding("", {1, kTileMemoryBase, 0, 0x10}));
         seg(a).blob = 4;
     },
     "invalid segment on tile 1"},

    // Host page table.
    {"two pages with one index", [](Application& a) { a.host_exchange.pages.push_back({1, 16}); },
     "invalid host page table"},
    {"attach order names a missing page", [](Application& a) { a.host_exchange.attach_order = {2}; },
     "invalid host page table"},
    {"attach order repeats a page", [](Application& a) { a.host_exchange.attach_order = {1, 1}; }, nullptr},
    {"binding fault wins over a page fault",
     [](Application& a) {
         // A second page with index 1 beside a binding on unknown tile 7: bindings are checked
         // before the page table.
         a.host_exchange.pages.push_back({1, 16});
         a.inputs.push_back(binding("x", {7, kTileMemoryBase, 0, 0x10}));
     },
     "binding x references invalid tile memory"},

    // Command word, only with host calls.
    {"no calls, no command page", [](Application& a) { a.host_exchange.command_page = 9; }, nullptr},
    {"call without command page",
     [](Application& a) {
         // Page 9 does not exist, which is an error only once a host call is present.
         a.host_exchange.command_page = 9;
         a.host_exchange.calls.push_back(call({}));
     },
     "invalid host command word"},
    {"command word at the page end",
     [](Application& a) {
         // The cases fix the command word at four bytes: offset 4 ends at byte 8 of the 8-byte
         // page and passes, while offset 5 would end at 9.
         a.host_exchange.command_page = 1;
         a.host_exchange.command_offset = 4;
         a.host_exchange.calls.push_back(call({}));
     },
     nullptr},
    {"command word one past the page end",
     [](Application& a) {
         a.host_exchange.command_page = 1;
         a.host_exchange.command_offset = 5;
         a.host_exchange.calls.push_back(call({}));
     },
     "invalid host command word"},
    {"command offset near 2^64",
     [](Application& a) {
         a.host_exchange.command_page = 1;
         // kNear64 plus the word's four bytes would wrap to 1, which would look in range.
         a.host_exchange.command_offset = kNear64;
         a.host_exchange.calls.push_back(call({}));
     },
     "invalid host command word"},

    // Host call slices.
    {"call slice on a missing page",
     [](Application& a) {
         a.host_exchange.command_page = 1;
         // The slice names page 3; only page 1 exists.
         a.host_exchange.calls.push_back(call({{3, 0, 0, 1}}));
     },
     "host call c references missing page"},
    {"call slice ends at the page end",
     [](Application& a) {
         a.host_exchange.command_page = 1;
         // The input covers bytes 4 to 8 and the output the whole page, so slices may overlap one
         // another and end at the page end.
         a.host_exchange.calls.push_back(call({{1, 4, 0, 4}}, {{1, 0, 0, 8}}));
     },
     nullptr},
    {"call output slice one past the page end",
     [](Application& a) {
         a.host_exchange.command_page = 1;
         // Offset 1 plus size 8 is 9, one past the 8-byte page; output slices are bounded like
         // inputs.
         a.host_exchange.calls.push_back(call({{1, 4, 0, 4}}, {{1, 1, 0, 8}}));
     },
     "host call c exceeds page bounds"},
    {"call slice offset near 2^64",
     [](Application& a) {
         a.host_exchange.command_page = 1;
         // kNear64 plus 8 would wrap to 5, inside the page.
         a.host_exchange.calls.push_back(call({{1, kNear64, 0, 8}}));
     },
     "host call c exceeds page bounds"},
    {"command word fault wins over a slice fault",
     [](Application& a) {
         // Both command page 2 and slice page 3 are missing; the command word is checked first.
         a.host_exchange.command_page = 2;
         a.host_exchange.calls.push_back(call({{3, 0, 0, 1}}));
     },
     "invalid host command word"},

    // Names come from the package file: one that a terminal would act on is shown escaped.
    {"duplicate binding name with an escape sequence",
     [](Application& a) {
         a.inputs.push_back(binding("x\x1b[2J", {1, kTileMemoryBase, 0, 0x10}));
         a.outputs.push_back(binding("x\x1b[2J", {1, kTileMemoryBase, 0, 0x10}));
     },
     R"(empty or duplicate binding "x\u{1b}[2J")"},
    {"binding name with a newline",
     [](Application& a) { a.inputs.push_back(binding("x\nError: forged", {1, kTileMemoryBase, 0, 1ull << 32})); },
     R"(binding "x\nError: forged" slice is too large)"},
    {"binding name with a C1 control",
     [](Application& a) { a.weights.push_back(binding("x\xC2\x9B" "2J", {7, kTileMemoryBase, 0, 0x10})); },
     R"(binding "x\u{9b}2J" references invalid tile memory)"},
    {"host call name with a bell",
     [](Application& a) {
         a.host_exchange.command_page = 1;
         a.host_exchange.calls.push_back({"c\a", 0, 0, {{3, 0, 0, 1}}, {}});
     },
     R"(host call "c\u{7}" references missing page)"},
    {"host call name with a DEL",
     [](Application& a) {
         a.host_exchange.command_page = 1;
         // DEL is escaped as well, not only characters below 0x20.
         a.host_exchange.calls.push_back({"c\x7f", 0, 0, {{1, 4, 0, 4}}, {{1, 1, 0, 8}}});
     },
     R"(host call "c\u{7f}" exceeds page bounds)"},

    // Not looked at.
    {"carried-only fields",
     [](Application& a) {
         // All of these pass: a compiler version that is not valid UTF-8, a cleared digest, a blob
         // no segment uses, all-ones tile addresses, segment flags and startup mark, and an entry
         // point with an empty name.
         a.compiler_version.assign(1, static_cast<char>(0xFF));
         a.blobs[0].digest = {};
         a.add_blob(Bytes{1});
         a.tiles[0].entry_point = a.tiles[0].command_address = a.tiles[0].diagnostic_address = 0xFFFFFFFF;
         seg(a).flags = 0xFFFFFFFF;
         a.entry_points.push_back({"", 0xFFFFFFFF});
         a.host_exchange.startup_mark = 0xFFFFFFFF;
     },
     nullptr},
};

TEST(Validate, RulesInOrder) {
    // base() must pass by itself, or a rejection below could come from it rather than from the
    // case's change.
    ASSERT_NO_THROW(base().validate());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Application app = base();
        c.change(app);
        // Copied after the change so rejected cases can confirm validate left the application
        // untouched; accepted cases continue before that check.
        const Application before = app;
        if (c.message == nullptr) {
            EXPECT_NO_THROW(app.validate());
            continue;
        }
        // An exception other than PackageError escapes the loop and fails the whole test.
        try {
            app.validate();
            ADD_FAILURE() << "accepted";
        } catch (const PackageError& e) {
            EXPECT_EQ(e.kind(), PackageError::Kind::Invalid);
            EXPECT_EQ(e.detail(), c.message);
            EXPECT_EQ(std::string(e.what()), std::string("invalid package: ") + c.message);
        }
        EXPECT_EQ(app, before);
    }
}

}  // namespace
}  // namespace vqu::package
