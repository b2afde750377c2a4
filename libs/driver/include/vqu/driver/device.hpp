// One open card: the descriptor of its device node and the mapping of its 512 KiB configuration
// register window, with the kernel driver's requests, checked register access, the HSP mark and
// the two polling waits on top. The card's registers, words and requests are in card.hpp.
//
// Registers are shared with the card, so every access is exactly one volatile 32-bit load or
// store: never merged, split, cached or dropped. A read whose value is not used still reaches the
// card, which relies on such read-backs (see host_buffer.cpp and loader.cpp). Everything
// runs on the caller's thread; a wait polls with short sleeps.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vqu/driver/card.hpp"
#include "vqu/driver/error.hpp"

namespace vqu::driver {

// The argument of the attach-host-buffer request.
struct AttachBufferData {
    std::uint32_t index = 0;
    std::uint32_t size = 0;
    std::uint64_t address = 0;
};
static_assert(sizeof(AttachBufferData) == 16);

// One ICU mailbox message, word 0 first.
struct MailboxMessage {
    std::array<std::uint32_t, 5> words{};
};
static_assert(sizeof(MailboxMessage) == 20);

// The argument of the mailbox request: where the driver reads the request and writes the answer.
struct MailboxArgument {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
};
static_assert(sizeof(MailboxArgument) == 16);

// Blocks every signal of the calling thread for the rest of the run (a load must not be cut off
// half-way); throws DriverError Io "block device interrupt signals".
void block_device_interrupt_signals();

class Device {
public:
    // Opens the node read-write, maps the register window and attaches; throws DriverError and
    // leaves nothing open behind.
    static Device open(std::string_view path);

    Device(Device&& other) noexcept;
    Device& operator=(Device&&) = delete;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    // Unmaps the window, then closes the node; both results are ignored.
    ~Device();

    std::uint32_t read_config(std::uint32_t offset) const;
    void write_config(std::uint32_t offset, std::uint32_t value);

    // Writes `mark` to the HSP mark register; a mark above 0xFFFF is refused and nothing written.
    void set_mark(std::uint32_t mark);
    // Polls `register_offset` until its low 16 bits equal `expected`; Timeout after `timeout`.
    void wait_mark(std::uint32_t register_offset, std::uint32_t expected, std::chrono::milliseconds timeout) const;
    // Polls the autoloader register until its busy bit is clear; Timeout "hardware autoloader".
    void wait_autoloader(std::chrono::milliseconds timeout) const;

    // One blocking request/answer exchange with the card's ICU.
    MailboxMessage mailbox(const MailboxMessage& request);

    // Makes [address, address + size) readable by the card as host buffer `index`.
    void attach_buffer(std::uint32_t index, std::uint64_t address, std::size_t size);
    // Its result is ignored: a detach happens on release paths that have nothing to report to.
    void detach_buffer(std::uint32_t index) noexcept;

    // The ICU reset and the monitoring requests around it.
    void initialize();
    // Writes the register records of a device configuration image in file order.
    void replay_configuration(std::span<const std::uint8_t> image);

    // The offset rule of every register access: a multiple of 4, at most 0x7FFFC; throws
    // DriverError Invalid "configuration offset 0x..." otherwise.
    static void check_offset(std::uint32_t offset);

private:
    Device(int fd, void* config) noexcept : fd_(fd), config_(config) {}

    void ioctl_value(std::uint64_t request, std::uint64_t value, std::string_view operation);
    void ioctl_pointer(std::uint64_t request, const void* record, std::string_view operation);
    volatile std::uint32_t* word(std::uint32_t offset) const;

    int fd_;
    void* config_;
};

}  // namespace vqu::driver
