// Helpers shared by the package tests: in-memory files, the real capnp, zstd and sha256sum tools,
// and a sample application that touches every record kind.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vqu/package/application.hpp"

namespace vqu::package::testing {

// A file descriptor reading `bytes` from its start (an anonymous in-memory file).
FileDescriptor memory_file(std::span<const std::uint8_t> bytes);
// An empty in-memory file; `contents` gives what has been written to it so far.
FileDescriptor empty_memory_file();
Bytes contents(int fd);

// Through the byte core, checking that the file-level call gives the same result.
Bytes write_bytes(const Application& app);
Application read_bytes(std::span<const std::uint8_t> bytes);

struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};
// Runs `command` with /bin/sh, `input` on its standard input.
ToolResult run_tool(const std::string& command, std::span<const std::uint8_t> input = {});
bool have_tool(const std::string& name);
std::string schema_path();

// The message as `capnp convert binary:json` shows it, and back through `capnp convert json:binary`
// (optionally with the tool's preferred segment size, in words, to get several segments).
nlohmann::ordered_json capnp_to_json(std::span<const std::uint8_t> message);
Bytes capnp_from_json(const nlohmann::ordered_json& json, unsigned segment_words = 0);
// Data fields in that JSON form: an array of byte values.
Bytes json_data(const nlohmann::ordered_json& value);
nlohmann::ordered_json data_json(std::span<const std::uint8_t> bytes);

Bytes pattern_bytes(std::size_t size);  // repetitive: zstd shrinks it
Bytes random_bytes(std::size_t size, std::uint32_t seed);  // zstd cannot shrink it

// Valid, with two blobs (one compressible, one not), two tiles, bindings in every list, host
// pages, an attach order, calls with slices and entry points.
Application sample_application();

}  // namespace vqu::package::testing
