/*
 * Test helpers that move package bytes between memory, anonymous in-memory files and external
 * command-line tools. write_bytes and read_bytes run an Application through both its byte-level
 * and descriptor-level entry points, and record any disagreement as a non-fatal test failure.
 * run_tool drives /bin/sh through files in a temporary directory, and the capnp helpers build on
 * it to convert messages to and from JSON with the schema at VQU_PACKAGE_SCHEMA. The remaining
 * functions produce deterministic test data, ending with a sample Application that has entries in
 * each of its lists.
 */
#include "package_testing.hpp"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "vqu/log/log.hpp"
#include "vqu/support/memory_map.hpp"
#include "vqu/testing/slurp.hpp"
#include "vqu/testing/temp_dir.hpp"

namespace vqu::package::testing {

namespace {

// Wraps text in single quotes for the shell; an embedded quote becomes '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

}  // namespace

FileDescriptor empty_memory_file() {
    // MFD_CLOEXEC closes the descriptor across exec, so it does not leak into the shells that
    // run_tool starts through std::system.
    const int fd = memfd_create("package", MFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error("memfd_create failed");
    return FileDescriptor(fd);
}

FileDescriptor memory_file(std::span<const std::uint8_t> bytes) {
    FileDescriptor fd = empty_memory_file();
    write_all(fd.get(), bytes);
    // Rewinds after writing so the caller reads from the first byte.
    if (lseek(fd.get(), 0, SEEK_SET) != 0) throw std::runtime_error("lseek failed");
    return fd;
}

Bytes contents(int fd) {
    // Reads from offset 0 wherever earlier writes left the file offset.
    if (lseek(fd, 0, SEEK_SET) != 0) throw std::runtime_error("lseek failed");
    return read_all(fd);
}

Bytes write_bytes(const Application& app) {
    const Bytes bytes = app.serialize();
    FileDescriptor fd = empty_memory_file();
    // The writer gets a duplicate so fd stays open for reading back; dup shares the file offset,
    // which is why contents rewinds before reading.
    app.write(FileDescriptor(dup(fd.get())));
    // EXPECT rather than ASSERT: a mismatch is recorded but serialize's bytes are still returned
    // for the rest of the test.
    EXPECT_EQ(contents(fd.get()), bytes) << "the file writer and the byte writer disagree";
    return bytes;
}

Application read_bytes(std::span<const std::uint8_t> bytes) {
    Application app = Application::parse(bytes);
    // The byte parser's result is returned even when the file reader disagrees; the comparison
    // relies on Application's operator==.
    EXPECT_EQ(Application::read(memory_file(bytes)), app) << "the file reader and the byte reader disagree";
    return app;
}

ToolResult run_tool(const std::string& command, std::span<const std::uint8_t> input) {
    const vqu::testing::TempDir dir;
    write_file(dir / "in", input);
    // Parentheses group the command so all three redirections apply to the whole of it, pipelines
    // included; only the temporary paths are quoted, and the command itself reaches the shell as
    // written.
    const std::string line =
        "(" + command + ") < " + quote(dir / "in") + " > " + quote(dir / "out") + " 2> " + quote(dir / "err");
    const int status = std::system(line.c_str());
    ToolResult result;
    // A command ended by a signal, or one that did not exit normally, reports -1 instead of an
    // exit code.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = vqu::testing::slurp(dir / "out");
    result.err = vqu::testing::slurp(dir / "err");
    return result;
}

bool have_tool(const std::string& name) {
    // command -v exits with 0 only when the shell finds name; name is not quoted, so it must be a
    // plain word.
    return std::system(("command -v " + name + " > /dev/null 2>&1").c_str()) == 0;
}

std::string schema_path() { return VQU_PACKAGE_SCHEMA; }

nlohmann::ordered_json capnp_to_json(std::span<const std::uint8_t> message) {
    // Decodes the message with Application as the root struct; a failed conversion throws with the
    // tool's standard error appended.
    const ToolResult r = run_tool("capnp convert binary:json " + quote(schema_path()) + " Application", message);
    if (r.status != 0) throw std::runtime_error("capnp convert binary:json failed: " + r.err);
    return nlohmann::ordered_json::parse(r.out);
}

Bytes capnp_from_json(const nlohmann::ordered_json& json, unsigned segment_words) {
    const std::string text = json.dump();
    std::string command = "capnp convert json:binary ";
    // Zero leaves the flag off and the tool chooses its own segment size; a small value splits the
    // message over several segments.
    if (segment_words != 0) command += "--segment-size=" + std::to_string(segment_words) + " ";
    const ToolResult r = run_tool(command + quote(schema_path()) + " Application",
                                  {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (r.status != 0) throw std::runtime_error("capnp convert json:binary failed: " + r.err);
    return Bytes(r.out.begin(), r.out.end());
}

Bytes json_data(const nlohmann::ordered_json& value) {
    Bytes bytes;
    // Expects an array of numbers as data_json produces; each element becomes one byte.
    for (const auto& b : value) bytes.push_back(b.get<std::uint8_t>());
    return bytes;
}

nlohmann::ordered_json data_json(std::span<const std::uint8_t> bytes) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (std::uint8_t b : bytes) array.push_back(b);
    return array;
}

Bytes pattern_bytes(std::size_t size) {
    Bytes bytes(size);
    // Repeats a 15-character text, so 20 bytes are the whole text followed by its first 5
    // characters again.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>("vqu tile image "[i % 15]);
    return bytes;
}

Bytes random_bytes(std::size_t size, std::uint32_t seed) {
    // xorshift64*: fast enough for buffers of tens of MiB, and nothing zstd can shrink.
    std::uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; i += 8) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const std::uint64_t value = state * 0x2545F4914F6CDD1Dull;
        // The last step copies only the bytes still needed: size 100 gives 12 full words and then
        // 4 bytes at offset 96.
        std::memcpy(bytes.data() + i, &value, std::min<std::size_t>(8, size - i));
    }
    return bytes;
}

Application sample_application() {
    constexpr std::uint32_t kBase = memory_map::kApplicationBase;
    Application app;
    app.compiler_version = "0.1.0-test";
    // Both tiles load from the 600-byte compressible blob; the 100-byte random blob feeds tile 3's
    // second segment from offset 20 for 80 bytes, ending exactly at its end.
    const std::size_t code = app.add_blob(pattern_bytes(600));
    const std::size_t data = app.add_blob(random_bytes(100, 7));
    app.tiles.push_back({3, kBase, 0x50000, 0x52020, {{kBase, 0x300, code, 0, 600, 5}, {0x60000, 0x80, data, 20, 80, 1}}});
    // Tile 9's memory size 0x258 equals its 600 file bytes, while tile 3 reserves 0x300.
    app.tiles.push_back({9, kBase, 0, 0x52020, {{kBase, 0x258, code, 0, 600, 5}}});
    // Binding slices take consecutive file offsets: 0 plus 128 gives 128, then 128 plus 16 gives
    // 144, then 144 plus 16 gives 160 for the weight.
    app.inputs.push_back({"tokens", "f32", {4, 8}, {{3, 0x70000, 0, 128}}});
    app.outputs.push_back({"logits", "f32", {4}, {{9, 0x70000, 128, 16}, {3, 0x70100, 144, 16}}});
    app.weights.push_back({"wq", "f32", {8, 8}, {{9, 0x80000, 160, 256}}});
    app.host_exchange.startup_mark = 0x5A;
    app.host_exchange.command_page = 1;
    app.host_exchange.command_offset = 8;
    app.host_exchange.pages = {{1, 4096}, {2, 256}};
    // Page 1 appears twice; the attach order may repeat a page.
    app.host_exchange.attach_order = {2, 1, 1};
    // The call reads 64 bytes from offset 0 of page 1 and writes 32 bytes at offset 16 of the
    // 256-byte page 2, its file offset 64 following the input's 64 bytes.
    app.host_exchange.calls.push_back({"fetch", 7, 2, {{1, 0, 0, 64}}, {{2, 16, 64, 32}}});
    app.entry_points = {{"main", 1}, {"worker-gang-test", 0}};
    return app;
}

}  // namespace vqu::package::testing
