// The content of one blob: a read-only byte string whose buffer may be shared.
//
// A package reader decodes every blob of a package into one buffer and leaves the blobs stored
// raw where they lie in the message it read; each blob then views its part of a buffer that the
// blobs share, and the last blob to go frees it. A blob made from a byte vector owns that vector.
// Blob bytes never change once made, so copies share them too and nobody sees another's change;
// to change a blob, assign new bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>

#include "vqu/support/file.hpp"

namespace vqu::package {

class BlobBytes {
public:
    using value_type = std::uint8_t;
    using const_iterator = const std::uint8_t*;
    using iterator = const_iterator;

    BlobBytes() = default;
    // Implicit: a byte vector is a blob's bytes.
    BlobBytes(Bytes bytes)  // NOLINT(google-explicit-constructor)
        : BlobBytes(std::make_shared<const Bytes>(std::move(bytes))) {}
    BlobBytes(std::initializer_list<std::uint8_t> bytes) : BlobBytes(Bytes(bytes)) {}
    // The `size` bytes at `data`, which `owner` keeps alive.
    BlobBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) noexcept
        : owner_(std::move(owner)), data_(data), size_(size) {}

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const_iterator begin() const noexcept { return data_; }
    const_iterator end() const noexcept { return data_ + size_; }
    std::uint8_t operator[](std::size_t index) const noexcept { return data_[index]; }

    friend bool operator==(const BlobBytes& a, const BlobBytes& b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    explicit BlobBytes(std::shared_ptr<const Bytes> owned) noexcept
        : BlobBytes(owned, owned->data(), owned->size()) {}

    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace vqu::package
