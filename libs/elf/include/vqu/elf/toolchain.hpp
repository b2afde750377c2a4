// The kernel toolchain driver: runs the vendor SDK's kernel compiler and object dump tool to turn
// one kernel source into a tile ELF object and its metadata, and checks the object.
//
// The tools are separate programs; the driver fixes only how they are called, and relies on exit
// code 0 for success, the ".gp" file at the path after "-o", and the extracted object and metadata
// on standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vqu/elf/inspect.hpp"
#include "vqu/support/sha256.hpp"

namespace vqu::elf {

// The three files of one compiled kernel. They stay on disk; nothing here deletes them.
struct KernelArtifact {
    std::string gp;
    std::string object;
    std::string metadata;
    // The object file's bytes as compile read them to check it, so that the summary and digest
    // asked for next are of that very object and the file is read once. None for an artifact made
    // from its paths alone, whose object file is read when asked for.
    std::optional<std::vector<std::uint8_t>> object_bytes = std::nullopt;

    // The summary of the object file; throws ElfError.
    ObjectSummary inspect() const;
    // SHA-256 of the object file; throws ElfError.
    Digest digest() const;
};

struct Toolchain {
    std::string kelc;
    std::string kel_objdump;
    std::string target;

    // The tools under `sdk`/bin. Nothing is checked until they are run.
    static Toolchain from_sdk(std::string sdk);

    // Compiles `source` into `output_dir`/`name`.gp, .o and .json; throws ElfError. Whatever was
    // created before a failure stays behind.
    KernelArtifact compile(std::string source, std::string output_dir, std::string_view name,
                           std::span<const std::string> flags) const;
};

}  // namespace vqu::elf
