// The tile linker: relocatable tile objects in, one flat image to be loaded at a tile address out.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace vqu::elf {

struct LinkOptions {
    // Tile address of image byte 0; also the base of the image-relative relocation types.
    std::uint32_t image_base = 0;
    // The symbol that roots reachability and whose address becomes the entry.
    std::string entry_symbol;
    // Absolute symbols supplied by the caller; they replace object symbols of the same name in the
    // symbol table and resolve undefined references.
    std::unordered_map<std::string, std::uint32_t> externals;
};

struct LinkedImage {
    std::uint32_t base = 0;
    std::uint32_t entry = 0;
    std::vector<std::uint8_t> bytes;
    // Every symbol of the image with its tile address, externals included, in byte-wise name order.
    std::map<std::string, std::uint32_t> symbols;
};

// Links whole object files, in this order, into one image: keeps the sections reachable from the
// entry symbol, lays them out from offset 0, builds the symbol table and applies every relocation.
// Throws ElfError (Object for files the reader rejects, Link for the rest).
LinkedImage link(std::span<const std::vector<std::uint8_t>> objects, const LinkOptions& options);

}  // namespace vqu::elf
