// The size of each struct of the package schema, data words and pointers, as a struct list holds
// its elements. The writer charges these for the structs it creates and the reader for those it
// rebuilds, both against the reader's limits. The schema layout test holds them against the
// compiled schema.
#pragma once

#include <cstdint>

namespace vqu::package {

struct StructSize {
    std::uint16_t data_words = 0;
    std::uint16_t pointers = 0;

    constexpr std::uint64_t words() const { return std::uint64_t{data_words} + pointers; }
};

inline constexpr StructSize kApplicationSize{2, 10};
inline constexpr StructSize kBlobSize{2, 2};
inline constexpr StructSize kTileImageSize{2, 1};
inline constexpr StructSize kSegmentSize{4, 0};
inline constexpr StructSize kBindingSize{0, 4};
inline constexpr StructSize kRegionSliceSize{3, 0};
inline constexpr StructSize kHostExchangeSize{2, 3};
inline constexpr StructSize kHostPageSize{2, 0};
inline constexpr StructSize kHostCallSize{1, 3};
inline constexpr StructSize kHostSliceSize{4, 0};
inline constexpr StructSize kEntryPointSize{1, 1};

}  // namespace vqu::package
