// The card model's own state, shared by its two halves: model.cpp (power-up, the node, the window,
// the requests, release and the exit check) and handover.cpp (the card thread: autoloader starts,
// HSP mark handovers, batches, and the state the card requires at each handover). The register
// constants are the card's own on purpose: a double that shares the product's definitions cannot
// catch a wrong one.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "faults.hpp"

namespace vqu::card {

inline constexpr std::size_t kWindowSize = 0x80000;
inline constexpr std::uint32_t kCcsr = 0x2000;
inline constexpr std::uint32_t kAutoloader = 0x2068;
inline constexpr std::uint32_t kAutoloaderZone = 0x206C;
inline constexpr std::uint32_t kMark = 0x302C;
inline constexpr std::uint32_t kGs2 = 0x3030;
inline constexpr std::uint32_t kRegister3044 = 0x3044;
inline constexpr std::uint32_t kBusy = 0x100;
// The zone value of the autoloader start that runs the installed bootloader, whose control word
// carries the tile count less one in bits 9 to 19.
inline constexpr std::uint32_t kRunZone = 0x209C000;
inline constexpr std::uint32_t kTilesStarted = 0x800;  // 0x3044 while the tiles go out
inline constexpr std::uint32_t kPowerUpCcsr = 0x402;
inline constexpr std::uint32_t kCcsrLoadingBits = 0x402;  // bits 1 and 10, cleared while loading
inline constexpr std::uint32_t kLoadingControl = 0x7FFFFFA;  // every exchange block while loading

inline constexpr std::size_t kDescriptorArea = 0x1000;
inline constexpr std::size_t kSlots = 64;
inline constexpr std::size_t kFrameSize = 1024;
inline constexpr std::size_t kPayloadSize = 992;
inline constexpr std::uint32_t kLastFrame = 0x08000000;
inline constexpr std::size_t kMaxTiles = 4096;  // tiles the card keeps track of

inline std::uint32_t xb_address(unsigned instance) {
    return instance < 8 ? 0x5404 + 0x400 * instance : 0x1B804 + 0x400 * (instance - 8);
}

// The exchange blocks' operational control words: 0x2 for the primary blocks 0 to 7, 0x20820a for
// the secondary ones.
inline std::uint32_t operational_control(unsigned instance) { return instance < 8 ? 0x2 : 0x20820A; }

struct HostBuffer {
    std::uintptr_t address;
    std::uint32_t size;
};

// What the card requires of the registers and the buffer at a moment of the protocol.
enum class Moment {
    loading,     // a handover while the tiles go out: primary blocks operational, secondary ones in
                 // the loading word, ccsr with bits 1 and 10 cleared, 0x3044 = 0x800, buffer 0 attached
    detach,      // a buffer detached: every block operational and ccsr as it was, first
    after_load,  // a mark after the initial synchronisation: as at a detach, 0x3044 = 0x800, and
                 // nothing attached
};

class Card {
public:
    int open(const char* path, int flags);
    void* map(int fd, void* addr, std::size_t length, int prot, int flags, off_t offset);
    int request(unsigned long number, unsigned long argument);
    int close(int fd);
    void before_unmap(void* addr, std::size_t length);

private:
    std::atomic_ref<std::uint32_t> reg(std::uint32_t offset) { return std::atomic_ref<std::uint32_t>(regs_[offset / 4]); }
    void clear_bits(std::uint32_t offset, std::uint32_t bits);
    void acknowledge_mark();
    void power_up();
    int answer(unsigned long number, unsigned long argument, std::string& fields);
    int start_thread();
    std::uint32_t saved_ccsr() const { return ccsr_at_run_.value_or(power_up_ccsr_); }
    void check(Moment moment, std::string_view at);
    void record_exit();

    // The card thread (handover.cpp).
    static void* thread_main(void* self);
    void run();
    bool poll();
    void take_autoloader_start(std::uint32_t control);
    bool take_mark(std::uint32_t mark);
    void take_batch(const HostBuffer& buffer);
    void take_tile(const std::uint8_t* base, std::uint64_t batch, std::size_t slot, std::uint32_t offset, std::uint32_t frames);
    bool last_batch_taken() const;
    void write_image(std::uint32_t physical, const std::uint8_t* payload, std::uint32_t frame, int& fd);

    std::mutex mutex_;
    bool open_ = false;
    Faults faults_;
    std::string images_;
    int fd_ = -1;
    std::uint32_t* regs_ = nullptr;  // the card's own mapping of the window
    std::map<std::uint32_t, HostBuffer> buffers_;
    std::map<std::uintptr_t, bool> windows_;  // host window mappings: start -> node still open
    pthread_t thread_{};
    std::atomic<bool> running_{false};

    // What the card has seen of the loading protocol in this session.
    std::optional<std::uint32_t> stuck_start_;  // a start not to be taken (again)
    std::optional<std::uint32_t> own_mark_;     // a mark in gs1 that is the card's, not the host's
    bool busy_ = false;                         // own_mark_ is the busy-before-execute mark
    bool busy_pending_ = false;                 // armed, not yet raised
    std::int64_t busy_since_us_ = 0;
    std::optional<std::uint64_t> late_;         // when the current handover was first seen late
    std::int64_t late_since_us_ = 0;
    std::uint32_t power_up_ccsr_ = kPowerUpCcsr;
    std::optional<std::uint32_t> ccsr_at_run_;  // ccsr when the bootloader was started
    std::optional<std::uint64_t> expected_tiles_;
    std::uint64_t batches_ = 0;
    std::uint64_t handovers_ = 0;
    bool mark_stuck_ = false;
    bool execute_seen_ = false;
    bool final_seen_ = false;
    std::vector<std::uint32_t> physical_seen_;  // reserved at open: the card thread never allocates
};

}  // namespace vqu::card
