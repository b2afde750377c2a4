#include "vqu/driver/host_buffer.hpp"

#include <sys/mman.h>

namespace vqu::driver {

namespace {

constexpr std::uint32_t kLoadingRequestId = 63;
// Bits 1 and 10 of `ccsr` are cleared while the guard holds.
constexpr std::uint32_t kCcsrLoadingMask = 0xFFFFFBFD;

}  // namespace

namespace xb {

std::uint32_t address(std::size_t instance) {
    const auto i = static_cast<std::uint32_t>(instance);
    return i < 8 ? 0x5404 + 0x400 * i : 0x1B804 + 0x400 * (i - 8);
}

std::uint32_t control(std::uint32_t request_id) {
    const std::uint32_t r = request_id & 0x3F;
    return 2 | r << 3 | r << 9 | r << 15 | r << 21;
}

}  // namespace xb

MappedBuffer::MappedBuffer(std::size_t size) : size_(size) {
    // A fresh anonymous mapping is zero-filled by the kernel, and MAP_POPULATE has already touched
    // every page: clearing it once more would only cost a pass over all of it.
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (data == MAP_FAILED) throw io_error("allocate pinned host buffer");
    data_ = static_cast<std::uint8_t*>(data);
}

MappedBuffer::~MappedBuffer() { ::munmap(data_, size_); }

BufferAttachment::BufferAttachment(Device& device, std::uint32_t index, std::uint64_t address, std::size_t size)
    : device_(device), index_(index) {
    device_.attach_buffer(index, address, size);
}

BufferAttachment::~BufferAttachment() { device_.detach_buffer(index_); }

ExchangeBufferGuard::ExchangeBufferGuard(Device& device) : device_(device) {
    saved_ccsr_ = device_.read_config(kCcsrRegister);
    for (std::size_t instance = 0; instance < xb::kInstances; ++instance) {
        operational_[instance] = xb::control(static_cast<std::uint32_t>(instance >> 3));
        device_.write_config(xb::address(instance), xb::control(kLoadingRequestId));
    }
    device_.write_config(kCcsrRegister, saved_ccsr_ & kCcsrLoadingMask);
    device_.read_config(kCcsrRegister);
}

ExchangeBufferGuard::~ExchangeBufferGuard() {
    try {
        restore_all();
    } catch (const DriverError&) {
        // Release has no one to report to; the load's own outcome stands.
    }
}

void ExchangeBufferGuard::restore_primary() {
    for (std::size_t instance = 0; instance < 8; ++instance)
        device_.write_config(xb::address(instance), operational_[instance]);
}

void ExchangeBufferGuard::restore_all() {
    for (std::size_t instance = 0; instance < xb::kInstances; ++instance)
        device_.write_config(xb::address(instance), operational_[instance]);
    device_.write_config(kCcsrRegister, saved_ccsr_);
    device_.read_config(kCcsrRegister);
}

}  // namespace vqu::driver
