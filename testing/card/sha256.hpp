// SHA-256 for the card's record of reassembled tiles. The card's own, because the card thread must
// not allocate (OpenSSL's digest contexts do) and runs beside a host that may have used up its
// address space; the tests cross-check its digests against the system's OpenSSL ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vqu::card {

class Sha256 {
public:
    Sha256();
    void update(const std::uint8_t* bytes, std::size_t length);
    std::array<std::uint8_t, 32> finish();

private:
    void block(const std::uint8_t* bytes);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> pending_{};
    std::size_t pending_length_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace vqu::card
