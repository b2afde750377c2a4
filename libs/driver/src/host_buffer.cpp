#include "vqu/driver/host_buffer.hpp"

#include <sys/mman.h>

namespace vqu::driver {

namespace {

// The value is not used: the card relies on a read of ccsr after each write of it. A read reaches
// the card only after the writes before it, so ccsr holds the new value before the host goes on.
void read_back_ccsr(const Device& device) { device.read_config(kCcsrRegister); }

}  // namespace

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
        operational_[instance] = xb::control(static_cast<std::uint32_t>(instance / xb::kPrimaryInstances));
        device_.write_config(xb::address(instance), xb::control(xb::kLoadingRequestId));
    }
    device_.write_config(kCcsrRegister, saved_ccsr_ & kCcsrLoadingMask);
    read_back_ccsr(device_);
}

ExchangeBufferGuard::~ExchangeBufferGuard() {
    try {
        restore_all();
    } catch (const DriverError&) {
        // Release has no one to report to; the load's own outcome stands.
    }
}

void ExchangeBufferGuard::restore_primary() {
    for (std::size_t instance = 0; instance < xb::kPrimaryInstances; ++instance)
        device_.write_config(xb::address(instance), operational_[instance]);
}

void ExchangeBufferGuard::restore_all() {
    for (std::size_t instance = 0; instance < xb::kInstances; ++instance)
        device_.write_config(xb::address(instance), operational_[instance]);
    device_.write_config(kCcsrRegister, saved_ccsr_);
    read_back_ccsr(device_);
}

}  // namespace vqu::driver
