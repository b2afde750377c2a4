// Device access: the node, the register window and the kernel driver's requests.
#include "vqu/driver/device.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>
#include <thread>

#include "vqu/log/log.hpp"

namespace vqu::driver {

namespace {

// Both polling waits sleep this long between register reads, so a 10 s mark wait makes on the
// order of 100,000 reads (fewer when the sleep overruns).
constexpr auto kPollInterval = std::chrono::microseconds(100);

}  // namespace

// Every signal goes into the set, so nothing reaches this thread afterwards; sigfillset reports a
// failure through errno, hence the default code.
void block_device_interrupt_signals() {
    sigset_t all;
    if (sigfillset(&all) != 0) throw io_error("block device interrupt signals");
    // pthread_sigmask reports its failure as its result, not through errno.
    if (const int code = pthread_sigmask(SIG_BLOCK, &all, nullptr); code != 0)
        throw io_error("block device interrupt signals", code);
}

Device Device::open(std::string_view path) {
    VQU_LOG_INFO(kLogTarget, "opening VQU device", log::text("path", path));
    // c_str() would end the path at an embedded NUL and open a different node than the one named,
    // so such a path is refused.
    if (path.find('\0') != std::string_view::npos) throw DriverError::invalid("NUL in path");
    const std::string node(path);
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw io_error("open VQU device");
    // MAP_SHARED at offset 0 makes each store through the mapping reach the card's registers
    // rather than a private copy.
    void* config = ::mmap(nullptr, kConfigWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (config == MAP_FAILED) {
        // Saved before close, which may itself change errno.
        const int code = errno;
        ::close(fd);
        throw io_error("map configuration BAR", code);
    }
    // From here the handle owns both, so a refused request releases them on the way out.
    Device device(fd, config);
    // Attach comes before set-id, both with value 0; if either throws, the local Device's
    // destructor unmaps the window and closes the node.
    device.ioctl_value(request::kAttachVqu, 0, "attach VQU");
    device.ioctl_value(request::kSetVquId, 0, "set VQU ID");
    VQU_LOG_INFO(kLogTarget, "VQU device attached", log::display("path", node));
    return device;
}

// The source is left with -1 and nullptr, which the destructor's checks treat as nothing to
// release.
Device::Device(Device&& other) noexcept : fd_(other.fd_), config_(other.config_) {
    other.fd_ = -1;
    other.config_ = nullptr;
}

// Unmapped before close, so the window never outlives the descriptor it came from.
Device::~Device() {
    if (config_ != nullptr) ::munmap(config_, kConfigWindowSize);
    if (fd_ >= 0) ::close(fd_);
}

void Device::ioctl_value(std::uint64_t request, std::uint64_t value, std::string_view operation) {
    // The value goes in as the integer argument itself, not as a pointer to it.
    if (::ioctl(fd_, static_cast<unsigned long>(request), static_cast<unsigned long>(value)) != 0)
        throw io_error(operation);
}

void Device::ioctl_pointer(std::uint64_t request, const void* record, std::string_view operation) {
    if (::ioctl(fd_, static_cast<unsigned long>(request), record) != 0) throw io_error(operation);
}

void Device::check_offset(std::uint32_t offset) {
    // Example: 0x7FFFC passes; 0x80000 is past the window and 0x2002 is not word-aligned, so both
    // throw.
    if ((offset & 3) != 0 || offset > kMaxConfigOffset)
        throw DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset));
}

volatile std::uint32_t* Device::word(std::uint32_t offset) const {
    // Every register access comes through here, so a bad offset throws before memory is touched.
    check_offset(offset);
    return reinterpret_cast<volatile std::uint32_t*>(static_cast<std::uint8_t*>(config_) + offset);
}

std::uint32_t Device::read_config(std::uint32_t offset) const { return *word(offset); }

void Device::write_config(std::uint32_t offset, std::uint32_t value) { *word(offset) = value; }

void Device::set_mark(std::uint32_t mark) {
    if (mark > kMaxHspMark) throw DriverError::invalid("HSP mark out of range");
    write_config(kHspMarkRegister, mark);
}

void Device::wait_mark(std::uint32_t register_offset, std::uint32_t expected,
                       std::chrono::milliseconds timeout) const {
    VQU_LOG_TRACE(kLogTarget, "waiting for HSP mark", log::address("register", register_offset),
                  log::number("expected", expected), log::number("timeout_ms", timeout.count()));
    // The steady clock keeps a wall-clock change from moving the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Only the low 16 bits count: a register reading 0x00050000 matches an expected 0.
        const std::uint32_t observed = read_config(register_offset) & kMarkBits;
        if (observed == expected) {
            VQU_LOG_TRACE(kLogTarget, "observed HSP mark", log::address("register", register_offset),
                          log::number("observed", observed));
            return;
        }
        // Checked only after a read that did not match, so the report shows that read.
        if (std::chrono::steady_clock::now() >= deadline)
            throw DriverError::timeout(fmt::format("HSP register 0x{:x}: expected {}, observed {}", register_offset,
                                                   expected, observed));
        std::this_thread::sleep_for(kPollInterval);
    }
}

void Device::wait_autoloader(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Example: a read of 0x13F is still busy (bit 8 set); 0x3F means the autoloader is done.
        if ((read_config(kAutoloaderRegister) & autoloader::kBusy) == 0) return;
        if (std::chrono::steady_clock::now() >= deadline) throw DriverError::timeout("hardware autoloader");
        std::this_thread::sleep_for(kPollInterval);
    }
}

MailboxMessage Device::mailbox(const MailboxMessage& request) {
    MailboxMessage response;
    // The driver gets the addresses of request and response; both stay alive because the ioctl
    // completes before this function returns.
    const MailboxArgument argument{reinterpret_cast<std::uint64_t>(&request),
                                   reinterpret_cast<std::uint64_t>(&response)};
    ioctl_pointer(request::kMailbox, &argument, "ICU mailbox transaction");
    return response;
}

void Device::attach_buffer(std::uint32_t index, std::uint64_t address, std::size_t size) {
    // The record's size field is 32 bits, so a larger size would be truncated; the transport
    // buffer's 0x2842000 fits.
    if (size > UINT32_MAX) throw DriverError::invalid("host buffer too large");
    if (size == 0) throw DriverError::invalid("empty host buffer");
    const AttachBufferData data{index, static_cast<std::uint32_t>(size), address};
    ioctl_pointer(request::kAttachHostBuffer, &data, "attach host buffer");
}

// The result is dropped so release paths and destructors can call this without throwing.
void Device::detach_buffer(std::uint32_t index) noexcept {
    ::ioctl(fd_, static_cast<unsigned long>(request::kDetachHostBuffer), static_cast<unsigned long>(index));
}

}  // namespace vqu::driver
