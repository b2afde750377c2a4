// The card model, its card-thread half: a thread that polls the register window through the card's
// own mapping, like hardware towards a host that polls. It finishes autoloader starts and takes HSP
// mark handovers, reading host buffer 0 in place, and at each handover checks the state the loading
// protocol requires at that moment (Moment in card_model.hpp). It allocates nothing once started:
// it runs beside a host that may have used up its address space, and a card does not fail for that.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#include "card_model.hpp"
#include "model.hpp"
#include "record.hpp"
#include "sha256.hpp"

namespace vqu::card {
namespace {

std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}

// "batch-3", "execute", ...: where a state check was made, for its violation lines.
struct Where {
    char text[32];
    std::size_t length;
    Where(const char* name, std::optional<std::uint64_t> number = std::nullopt) {
        const auto result = number ? fmt::format_to_n(text, sizeof text, "{}-{}", name, *number)
                                   : fmt::format_to_n(text, sizeof text, "{}", name);
        length = std::min(result.size, sizeof text);
    }
    operator std::string_view() const { return {text, length}; }
};

}  // namespace

void* Card::thread_main(void* self) {
    static_cast<Card*>(self)->run();
    return nullptr;
}

void Card::run() {
    try {
        while (running_.load(std::memory_order_acquire)) {
            if (!poll()) {
                const timespec pause{0, 20'000};
                nanosleep(&pause, nullptr);
            }
        }
    } catch (const std::exception& error) {
        // Nothing here should throw; if it does, the card stops answering instead of taking the
        // host down, and says why.
        record("card-failure what={}", error.what());
        std::fprintf(stderr, "vqu card stand-in: the card thread stopped: %s\n", error.what());
    }
}

bool Card::last_batch_taken() const { return expected_tiles_ && batches_ * kSlots == *expected_tiles_; }

// One look at the window, as the card's hardware would take it; true when something was done.
bool Card::poll() {
    const std::lock_guard lock(mutex_);
    if (regs_ == nullptr) return false;
    const std::uint32_t control = reg(kAutoloader).load(std::memory_order_acquire);
    bool worked = false;
    if ((control & kBusy) == 0) {
        stuck_start_.reset();
    } else if (stuck_start_ != control) {
        take_autoloader_start(control);
        worked = true;
    }

    if (busy_pending_) {
        if (const std::uint32_t raised = busy_raised.exchange(0); raised != 0) {
            busy_pending_ = false;
            busy_ = true;
            busy_since_us_ = now_us();
            own_mark_ = (reg(kMark).load(std::memory_order_acquire) & 0xFFFF0000u) | raised;
        } else if (busy_armed.load() == 0) {
            return worked;  // the trace is raising it right now
        }
    }
    const std::uint32_t mark = reg(kMark).load(std::memory_order_acquire);
    if (own_mark_) {
        if (mark == *own_mark_) {
            if (busy_ && faults_.busy_ms && now_us() - busy_since_us_ >= std::int64_t{*faults_.busy_ms} * 1000) {
                check(Moment::loading, Where("before-execute"));
                record("busy-end value={:#x}", mark & 0xFFFF);
                own_mark_.reset();
                busy_ = false;
                acknowledge_mark();
                return true;
            }
            return worked;
        }
        // The host wrote the mark while the card still held its own: it did not look first.
        if (busy_) record("violation mark-while-busy value={:#x} busy={:#x}", mark & 0xFFFF, *own_mark_ & 0xFFFF);
        own_mark_.reset();
        busy_ = false;
    }
    if ((mark & 0xFFFF) != 0 && !mark_stuck_) worked = take_mark(mark & 0xFFFF) || worked;
    return worked;
}

void Card::take_autoloader_start(std::uint32_t control) {
    const std::uint32_t zone = reg(kAutoloaderZone).load(std::memory_order_acquire);
    record("autoloader zone={:#x} control={:#x}", zone, control);
    if ((zone & ~0xFFFu) == kRunZone) {
        expected_tiles_ = ((control >> 9) & 0x7FF) + 1;
        ccsr_at_run_ = reg(kCcsr).load(std::memory_order_acquire);
    }
    if (faults_.stuck_autoloader) {
        stuck_start_ = control;
        return;
    }
    clear_bits(kAutoloader, kBusy);
}

void Card::acknowledge_mark() {
    if (faults_.ack_high) {
        card_write_begin();
        reg(kMark).store(*faults_.ack_high << 16, std::memory_order_release);
        card_write_end();
    } else {
        clear_bits(kMark, 0xFFFF);
    }
}

// Takes the host's mark, or returns false while the card is taking it late.
bool Card::take_mark(std::uint32_t mark) {
    for (const auto& [handover, ms] : faults_.late) {
        if (handover != handovers_) continue;
        if (!late_) {
            late_ = handovers_;
            late_since_us_ = now_us();
            record("late value={:#x} ms={}", mark, ms);
        }
        if (now_us() - late_since_us_ < std::int64_t{ms} * 1000) return false;
    }
    late_.reset();
    if (faults_.mark_stuck_after && handovers_ >= *faults_.mark_stuck_after) {
        record("stuck-mark value={:#x}", mark);
        mark_stuck_ = true;
        return true;
    }
    ++handovers_;
    if (faults_.unchecked) {
        record("mark value={:#x}", mark);
    } else if (final_seen_) {
        record("mark value={:#x}", mark);
        check(Moment::after_load, Where("after-load"));
    } else if (execute_seen_) {
        record("final-mark value={:#x}", mark);
        check(Moment::loading, Where("initial-sync"));
        final_seen_ = true;
    } else if (const auto it = buffers_.find(0); it == buffers_.end()) {
        record("violation mark-without-buffer value={:#x}", mark);
    } else if (host_all(reinterpret_cast<const void*>(it->second.address), it->second.size, 0xFF)) {
        record_line("execute");
        check(Moment::loading, Where("execute"));
        execute_seen_ = true;
        if (!last_batch_taken()) {
            record("violation tile-count batches={} expected-tiles={}", batches_, expected_tiles_.value_or(0));
        }
    } else {
        check(Moment::loading, Where("batch", batches_));
        take_batch(it->second);
        // Armed before the mark is cleared, so the host's first read of the cleared mark raises it.
        if (faults_.busy_value && last_batch_taken()) {
            busy_pending_ = true;
            busy_armed.store(*faults_.busy_value);
        }
    }
    acknowledge_mark();
    return true;
}

void Card::take_batch(const HostBuffer& buffer) {
    const auto* base = reinterpret_cast<const std::uint8_t*>(buffer.address);
    const std::uint64_t batch = batches_++;
    if (buffer.size < kDescriptorArea) {
        record("violation descriptor batch={} buffer-size={:#x}", batch, buffer.size);
        return;
    }
    std::uint8_t descriptors[kSlots * 8];
    read_host(descriptors, base, sizeof descriptors);
    // The layout first: the batch line carries where the tiles end.
    std::uint64_t cursor = kDescriptorArea;
    std::size_t laid_out = 0;
    for (; laid_out < kSlots; ++laid_out) {
        const std::uint32_t offset = load32(&descriptors[8 * laid_out]);
        const std::uint32_t frames = load32(&descriptors[8 * laid_out + 4]);
        const std::uint64_t end = offset + std::uint64_t{frames} * kFrameSize;
        if (offset != cursor || frames == 0 || end > buffer.size) break;
        cursor = end;
    }
    record("batch index={} tiles={} bytes={:#x}", batch, kSlots, cursor);
    if (!host_all(base + sizeof descriptors, kDescriptorArea - sizeof descriptors, 0)) {
        record("violation nonzero-padding batch={} area=descriptors", batch);
    }
    std::uint64_t at = kDescriptorArea;
    for (std::size_t slot = 0; slot < laid_out; ++slot) {
        const std::uint32_t frames = load32(&descriptors[8 * slot + 4]);
        take_tile(base, batch, slot, static_cast<std::uint32_t>(at), frames);
        at += std::uint64_t{frames} * kFrameSize;
    }
    if (laid_out < kSlots) {
        record("violation descriptor batch={} slot={} offset={:#x} frames={} expected-offset={:#x}", batch, laid_out,
               load32(&descriptors[8 * laid_out]), load32(&descriptors[8 * laid_out + 4]), cursor);
    } else if (!host_all(base + cursor, buffer.size - cursor, 0)) {
        record("violation nonzero-padding batch={} area=tail", batch);
    }
    if (expected_tiles_ && batches_ * kSlots > *expected_tiles_) {
        record("violation tile-count batches={} expected-tiles={}", batches_, *expected_tiles_);
    }
}

// One tile's frames, checked and digested as they are read, and its image written frame by frame.
void Card::take_tile(const std::uint8_t* base, std::uint64_t batch, std::size_t slot, std::uint32_t offset, std::uint32_t frames) {
    std::uint8_t frame[kFrameSize];
    Sha256 digest;
    std::uint32_t physical = 0;
    int image = -1;
    for (std::uint32_t f = 0; f < frames; ++f) {
        read_host(frame, base + offset + std::size_t{f} * kFrameSize, kFrameSize);
        if (f == 0) physical = load32(&frame[4]);
        const char* field = nullptr;
        if (load32(&frame[0]) != f) {
            field = "index";
        } else if (load32(&frame[4]) != physical) {
            field = "physical";
        } else if (load32(&frame[8]) != (f + 1 == frames ? kLastFrame : 0)) {
            field = "flags";
        } else if (load32(&frame[12]) != 0) {
            field = "reserved";
        } else if (!std::all_of(frame + 16 + kPayloadSize, frame + kFrameSize, [](std::uint8_t b) { return b == 0xFF; })) {
            field = "tail";
        }
        if (field != nullptr) record("violation frame batch={} slot={} frame={} field={}", batch, slot, f, field);
        digest.update(frame + 16, kPayloadSize);
        if (!images_.empty()) write_image(physical, frame + 16, f, image);
    }
    if (image >= 0 && ::close(image) != 0) std::fprintf(stderr, "vqu card stand-in: cannot write tile %u: %s\n", physical, std::strerror(errno));
    if (std::find(physical_seen_.begin(), physical_seen_.end(), physical) != physical_seen_.end()) {
        record("violation duplicate-tile physical={}", physical);
    } else if (physical_seen_.size() < physical_seen_.capacity()) {
        physical_seen_.push_back(physical);
    }
    const auto sha = digest.finish();
    char hex[65];
    for (std::size_t i = 0; i < sha.size(); ++i) {
        hex[2 * i] = "0123456789abcdef"[sha[i] >> 4];
        hex[2 * i + 1] = "0123456789abcdef"[sha[i] & 0xF];
    }
    record("tile batch={} slot={} physical={} frames={} sha256={}", batch, slot, physical, frames, std::string_view(hex, 64));
}

void Card::write_image(std::uint32_t physical, const std::uint8_t* payload, std::uint32_t frame, int& fd) {
    char path[4096];
    if (frame == 0) {
        const auto result = fmt::format_to_n(path, sizeof path - 1, "{}/tile-{}.bin", images_, physical);
        path[std::min(result.size, sizeof path - 1)] = '\0';
        fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) std::fprintf(stderr, "vqu card stand-in: cannot write %s: %s\n", path, std::strerror(errno));
    }
    if (fd >= 0 && ::write(fd, payload, kPayloadSize) != static_cast<ssize_t>(kPayloadSize)) {
        std::fprintf(stderr, "vqu card stand-in: cannot write tile %u: %s\n", physical, std::strerror(errno));
        ::close(fd);
        fd = -1;
    }
}

}  // namespace vqu::card
