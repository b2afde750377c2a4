// The scoped resources of a load, acquired in this order and released in the reverse one: a
// pinned host buffer, its attachment to the card, and the guard that holds the exchange blocks
// and `ccsr` away from their operational setting. The attachment and the guard borrow the Device,
// so they release while its register window is still mapped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vqu/driver/device.hpp"

namespace vqu::driver {

// Anonymous, private, pre-faulted host memory, so every page is resident before the card reads it;
// zero in every byte when made, unmapped on release.
class MappedBuffer {
public:
    // Throws DriverError Io "allocate pinned host buffer" (also for a size of 0).
    explicit MappedBuffer(std::size_t size);
    MappedBuffer(const MappedBuffer&) = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;
    ~MappedBuffer();

    std::span<std::uint8_t> bytes_mut() noexcept { return {data_, size_}; }
    std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    std::uint8_t* data_;
    std::size_t size_;
};

// A host buffer attached to the card under `index`, detached on release.
class BufferAttachment {
public:
    // Throws the error of Device::attach_buffer; nothing is then attached.
    BufferAttachment(Device& device, std::uint32_t index, std::uint64_t address, std::size_t size);
    BufferAttachment(const BufferAttachment&) = delete;
    BufferAttachment& operator=(const BufferAttachment&) = delete;
    ~BufferAttachment();

private:
    Device& device_;
    std::uint32_t index_;
};

// Holds the card's exchange blocks and `ccsr` in their loading setting; release restores them all
// and ignores any failure.
class ExchangeBufferGuard {
public:
    // Saves `ccsr`, writes the loading control word to every exchange block and clears bits 1 and
    // 10 of `ccsr`. Throws the first failed access's error; nothing is then restored.
    explicit ExchangeBufferGuard(Device& device);
    ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
    ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
    ~ExchangeBufferGuard();

    // Gives exchange blocks 0 to 7 their operational word back.
    void restore_primary();
    // Gives every exchange block its operational word and `ccsr` its saved value back.
    void restore_all();

private:
    Device& device_;
    std::array<std::uint32_t, xb::kInstances> operational_{};
    std::uint32_t saved_ccsr_ = 0;
};

}  // namespace vqu::driver
