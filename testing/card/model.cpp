// The card model: one card per process, powered up afresh by each open of the claimed device path.
// Requests are answered on the caller's thread; a card thread polls the register window through the
// card's own mapping of the window's memfd, like hardware towards a host that polls: it finishes
// autoloader starts and takes HSP mark handovers, reading host buffer 0 in place. What it sees and
// every breach of the contract it can detect go to the record (formats in card.hpp).
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "faults.hpp"
#include "model.hpp"
#include "record.hpp"

namespace vqu::card {
namespace {

constexpr std::size_t kWindowSize = 0x80000;
constexpr std::uint32_t kCcsr = 0x2000;
constexpr std::uint32_t kAutoloader = 0x2068;
constexpr std::uint32_t kAutoloaderZone = 0x206C;
constexpr std::uint32_t kMark = 0x302C;
constexpr std::uint32_t kGs2 = 0x3030;
constexpr std::uint32_t kRegister3044 = 0x3044;
constexpr std::uint32_t kBusy = 0x100;
// The zone value of the autoloader start that runs the installed bootloader, whose control word
// carries the tile count less one in bits 9 to 19.
constexpr std::uint32_t kRunZone = 0x209C000;

constexpr std::uint32_t kResetRequest = 0x4078020E;
constexpr std::uint32_t kResetAnswer = 0x4078020F;

constexpr std::size_t kDescriptorArea = 0x1000;
constexpr std::size_t kSlots = 64;
constexpr std::size_t kFrameSize = 1024;
constexpr std::size_t kPayloadSize = 992;
constexpr std::uint32_t kLastFrame = 0x08000000;

constexpr std::uint32_t kPowerUpCcsr = 0x402;

std::uint32_t xb_address(unsigned instance) {
    return instance < 8 ? 0x5404 + 0x400 * instance : 0x1B804 + 0x400 * (instance - 8);
}

std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string text;
    for (unsigned i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
    return text;
}

struct Request {
    unsigned long number;
    const char* name;
};

constexpr std::array kRequests{
    Request{0xC008ED0A, "attach-vqu"},           Request{0xC008ED0E, "set-vqu-id"},
    Request{0xC008ED0B, "attach-host-buffer"},   Request{0xC008ED0C, "detach-host-buffer"},
    Request{0xC008ED1F, "mailbox"},              Request{0xED22, "stop-monitoring"},
    Request{0xED23, "start-monitoring"},         Request{0xED24, "accumulate-errors"},
    Request{0x4004ED2D, "notify-reset"},         Request{0x4008ED2F, "set-secondary-vqu-id"},
};

struct HostBuffer {
    std::uintptr_t address;
    std::uint32_t size;
};

bool add_watched(std::uintptr_t begin, std::uintptr_t end) {
    for (auto& range : watched) {
        if (range.begin.load() == range.end.load()) {
            range.end.store(end, std::memory_order_release);
            range.begin.store(begin, std::memory_order_release);
            return true;
        }
    }
    return false;
}

void remove_watched(std::uintptr_t begin) {
    for (auto& range : watched) {
        if (range.begin.load() == begin && range.begin.load() != range.end.load()) {
            range.begin.store(0, std::memory_order_release);
            range.end.store(0, std::memory_order_release);
        }
    }
}

class Card {
public:
    int open(const char* path, int flags);
    void* map(int fd, void* addr, std::size_t length, int prot, int flags, off_t offset);
    int request(unsigned long number, unsigned long argument);
    int close(int fd);
    void before_unmap(void* addr, std::size_t length);

private:
    std::atomic_ref<std::uint32_t> reg(std::uint32_t offset) { return std::atomic_ref<std::uint32_t>(regs_[offset / 4]); }
    void clear_bits(std::uint32_t offset, std::uint32_t bits) {
        card_write_begin();
        reg(offset).fetch_and(~bits, std::memory_order_acq_rel);
        card_write_end();
    }
    void power_up();
    void run();
    bool poll();
    void take_autoloader_start(std::uint32_t control);
    void take_mark(std::uint32_t mark);
    void take_batch(const HostBuffer& buffer);
    void write_image(std::uint32_t physical, const std::vector<std::uint8_t>& image);
    void record_exit();
    int answer(unsigned long number, unsigned long argument, std::string& fields);

    std::mutex mutex_;
    bool open_ = false;
    Faults faults_;
    std::string images_;
    int fd_ = -1;
    std::uint32_t* regs_ = nullptr;  // the card's own mapping of the window
    std::map<std::uint32_t, std::uint32_t> power_up_values_;
    std::map<std::uint32_t, HostBuffer> buffers_;
    std::map<std::uintptr_t, bool> windows_;  // host window mappings: start -> node still open
    std::thread thread_;
    std::atomic<bool> running_{false};

    // What the card has seen of the loading protocol in this session.
    std::optional<std::uint32_t> stuck_start_;  // a start not to be taken (again)
    std::optional<std::uint32_t> preset_mark_;  // a mark that the host has not written
    std::optional<std::uint64_t> expected_tiles_;
    std::uint64_t batches_ = 0;
    std::uint64_t handovers_ = 0;
    bool mark_stuck_ = false;
    bool execute_seen_ = false;
    bool final_seen_ = false;
    std::set<std::uint32_t> physical_seen_;
};

Card& card() {
    // Never destroyed: the interposed calls may arrive during and after static destruction.
    static Card* instance = new Card;
    return *instance;
}

int fail(int error) {
    errno = error;
    return -1;
}

int Card::open(const char* path, int flags) {
    const std::lock_guard lock(mutex_);
    struct stat status;
    if (::stat(path, &status) == 0) {
        std::fprintf(stderr, "vqu card stand-in: %s exists on disk; it is not claimed\n", path);
        return fail(EEXIST);
    }
    std::string error;
    const char* fault_text = std::getenv("VQU_CARD_FAULTS");
    auto faults = parse_faults(fault_text == nullptr ? "" : fault_text, error);
    if (!faults) {
        std::fprintf(stderr, "vqu card stand-in: bad VQU_CARD_FAULTS directive '%s'\n", error.c_str());
        return fail(EINVAL);
    }
    if (open_) return fail(EBUSY);
    if ((flags & O_ACCMODE) != O_RDWR) return fail(EACCES);

    // A record that was asked for and cannot be kept fails the open: a test reading it back would
    // otherwise find no violation in an empty file and pass.
    const char* record_path = std::getenv("VQU_CARD_RECORD");
    int record = -1;
    if (record_path != nullptr && record_path[0] != '\0') {
        record = static_cast<int>(syscall(SYS_openat, AT_FDCWD, record_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (record < 0) {
            const int saved = errno;
            std::fprintf(stderr, "vqu card stand-in: cannot open the record %s: %s\n", record_path, std::strerror(saved));
            return fail(saved);
        }
    }
    const auto give_up = [record](int fd) {
        const int saved = errno;
        if (fd >= 0) syscall(SYS_close, fd);
        if (record >= 0) syscall(SYS_close, record);
        return fail(saved);
    };
    const int fd = static_cast<int>(syscall(SYS_memfd_create, "vqu-card-window", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0));
    if (fd < 0) return give_up(fd);
    if (ftruncate(fd, kWindowSize) != 0) return give_up(fd);
    void* regs = reinterpret_cast<void*>(syscall(SYS_mmap, nullptr, kWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (regs == MAP_FAILED) return give_up(fd);

    const int old_record = record_fd.exchange(record);
    if (old_record >= 0) syscall(SYS_close, old_record);
    const char* images = std::getenv("VQU_CARD_IMAGES");
    images_ = images == nullptr ? "" : images;

    faults_ = std::move(*faults);
    fd_ = fd;
    regs_ = static_cast<std::uint32_t*>(regs);
    open_ = true;
    power_up();
    for (auto& slot : card_fds) {
        int free = 0;
        if (slot.compare_exchange_strong(free, fd + 1)) break;
    }
    record_line(fmt::format("open path={} flags={:#x}", path, flags));
    if (faults_.trace) {
        install_trace_handlers();
        trace_active.store(true);
    }
    running_.store(true);
    thread_ = std::thread([this] { run(); });
    return fd;
}

void Card::power_up() {
    power_up_values_.clear();
    power_up_values_[kCcsr] = kPowerUpCcsr;
    for (unsigned i = 0; i < 16; ++i) power_up_values_[xb_address(i)] = i < 8 ? 0x2 : 0x20820A;
    for (const auto& [offset, value] : faults_.presets) power_up_values_[offset] = value;
    for (const auto& [offset, value] : power_up_values_) reg(offset).store(value, std::memory_order_release);
    buffers_.clear();
    // Preset values are the card's own, not the host's: a busy bit or a mark there is no request.
    stuck_start_.reset();
    if (const std::uint32_t control = reg(kAutoloader).load(); (control & kBusy) != 0) stuck_start_ = control;
    preset_mark_.reset();
    if (const std::uint32_t mark = reg(kMark).load(); (mark & 0xFFFF) != 0) preset_mark_ = mark;
    expected_tiles_.reset();
    batches_ = 0;
    handovers_ = 0;
    mark_stuck_ = false;
    execute_seen_ = false;
    final_seen_ = false;
    physical_seen_.clear();
}

void* Card::map(int fd, void* addr, std::size_t length, int prot, int flags, off_t offset) {
    const std::lock_guard lock(mutex_);
    record_line(fmt::format("map length={:#x} offset={:#x} prot={:#x} flags={:#x}", length, offset, prot, flags));
    if (length != kWindowSize || offset != 0 || (flags & MAP_TYPE) != MAP_SHARED) {
        record_line("violation window-mapping");
        errno = EINVAL;
        return MAP_FAILED;
    }
    void* window = reinterpret_cast<void*>(syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
    if (window == MAP_FAILED) return window;
    const auto begin = reinterpret_cast<std::uintptr_t>(window);
    add_watched(begin, begin + length);
    windows_[begin] = true;
    if (faults_.trace) trace_window(window, length, regs_);
    return window;
}

void Card::before_unmap(void* addr, std::size_t length) {
    const std::lock_guard lock(mutex_);
    const auto begin = reinterpret_cast<std::uintptr_t>(addr);
    const auto end = begin + length;
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (it->first < end && begin < it->first + kWindowSize) {
            record_line(it->second ? "unmap-window" : "violation window-unmapped-after-close");
            remove_watched(it->first);
            if (faults_.trace) untrace_window();
            it = windows_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = buffers_.begin(); it != buffers_.end();) {
        const auto& buffer = it->second;
        if (buffer.address < end && begin < buffer.address + buffer.size) {
            record_line(fmt::format("violation buffer-unmapped-while-attached index={}", it->first));
            remove_watched(buffer.address);
            it = buffers_.erase(it);
        } else {
            ++it;
        }
    }
}

int Card::request(unsigned long number, unsigned long argument) {
    const std::lock_guard lock(mutex_);
    const char* name = "unknown";
    for (const auto& known : kRequests) {
        if (known.number == number) name = known.name;
    }
    std::string fields;
    int result = 0;
    int error = 0;
    const auto refused = std::find_if(faults_.refuse.begin(), faults_.refuse.end(),
                                      [&](const auto& refusal) { return refusal.first == number; });
    if (refused != faults_.refuse.end()) {
        fields = fmt::format(" arg={:#x}", argument);
        result = -1;
        error = refused->second;
    } else {
        result = answer(number, argument, fields);
        error = result == 0 ? 0 : errno;
    }
    if (result == 0) {
        record_line(fmt::format("request {} number={:#x}{} result=0", name, number, fields));
        return 0;
    }
    record_line(fmt::format("request {} number={:#x}{} result=-1 errno={}", name, number, fields, error));
    return fail(error);
}

// Carries out one request that is not refused; `fields` receives its arguments for the record.
int Card::answer(unsigned long number, unsigned long argument, std::string& fields) {
    const auto plain_zero = [&] {
        fields = fmt::format(" arg={:#x}", argument);
        if (argument != 0) record_line(fmt::format("violation request-argument number={:#x} arg={:#x}", number, argument));
        return 0;
    };
    switch (number) {
        case 0xC008ED0A:
        case 0xC008ED0E:
        case 0xED22:
        case 0xED23:
        case 0xED24:
        case 0x4004ED2D:
            return plain_zero();
        case 0x4008ED2F: {
            if (argument == 0) return fail(EFAULT);
            std::uint32_t value = 0;
            read_host(&value, reinterpret_cast<const void*>(argument), sizeof value);
            fields = fmt::format(" value={:#x}", value);
            if (value != 0) record_line(fmt::format("violation request-argument number={:#x} value={:#x}", number, value));
            return 0;
        }
        case 0xC008ED0B: {
            if (argument == 0) return fail(EFAULT);
            std::uint8_t data[16];
            read_host(data, reinterpret_cast<const void*>(argument), sizeof data);
            std::uint64_t address;
            std::memcpy(&address, data + 8, 8);
            const std::uint32_t index = load32(data);
            const std::uint32_t size = load32(data + 4);
            fields = fmt::format(" index={} size={:#x} address={:#x}", index, size, address);
            if (size == 0 || address == 0) {
                record_line(fmt::format("violation request-argument number={:#x} size={:#x}", number, size));
                return fail(EINVAL);
            }
            if (buffers_.contains(index)) return fail(EBUSY);
            if (!add_watched(address, address + size)) return fail(ENOMEM);
            buffers_[index] = HostBuffer{address, size};
            return 0;
        }
        case 0xC008ED0C: {
            fields = fmt::format(" index={}", argument);
            const auto it = argument <= 0xFFFFFFFFu ? buffers_.find(static_cast<std::uint32_t>(argument)) : buffers_.end();
            if (it == buffers_.end()) return fail(EINVAL);
            remove_watched(it->second.address);
            buffers_.erase(it);
            return 0;
        }
        case 0xC008ED1F: {
            if (argument == 0) return fail(EFAULT);
            std::uint64_t pointers[2];
            read_host(pointers, reinterpret_cast<const void*>(argument), sizeof pointers);
            if (pointers[0] == 0 || pointers[1] == 0) return fail(EFAULT);
            std::array<std::uint32_t, 5> sent{};
            read_host(sent.data(), reinterpret_cast<const void*>(pointers[0]), sizeof sent);
            std::array<std::uint32_t, 5> received{};
            if (sent[0] == kResetRequest) received[0] = faults_.reset_answer.value_or(kResetAnswer);
            std::memcpy(reinterpret_cast<void*>(pointers[1]), received.data(), sizeof received);
            fields = fmt::format(" sent={:#x},{:#x},{:#x},{:#x},{:#x} received={:#x},{:#x},{:#x},{:#x},{:#x}", sent[0], sent[1],
                                 sent[2], sent[3], sent[4], received[0], received[1], received[2], received[3], received[4]);
            return 0;
        }
        default:
            fields = fmt::format(" arg={:#x}", argument);
            return fail(ENOTTY);
    }
}

void Card::run() {
    while (running_.load(std::memory_order_acquire)) {
        if (!poll()) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// One look at the window, as the card's hardware would take it; true when something was done.
bool Card::poll() {
    const std::lock_guard lock(mutex_);
    const std::uint32_t control = reg(kAutoloader).load(std::memory_order_acquire);
    const std::uint32_t mark = reg(kMark).load(std::memory_order_acquire);
    bool worked = false;
    if ((control & kBusy) == 0) {
        stuck_start_.reset();
    } else if (stuck_start_ != control) {
        take_autoloader_start(control);
        worked = true;
    }
    if (preset_mark_ != mark) preset_mark_.reset();
    if ((mark & 0xFFFF) != 0 && !preset_mark_ && !mark_stuck_) {
        take_mark(mark & 0xFFFF);
        worked = true;
    }
    return worked;
}

void Card::take_autoloader_start(std::uint32_t control) {
    const std::uint32_t zone = reg(kAutoloaderZone).load(std::memory_order_acquire);
    record_line(fmt::format("autoloader zone={:#x} control={:#x}", zone, control));
    if ((zone & ~0xFFFu) == kRunZone) expected_tiles_ = ((control >> 9) & 0x7FF) + 1;
    if (faults_.stuck_autoloader) {
        stuck_start_ = control;
        return;
    }
    clear_bits(kAutoloader, kBusy);
}

void Card::take_mark(std::uint32_t mark) {
    if (faults_.mark_stuck_after && handovers_ >= *faults_.mark_stuck_after) {
        record_line(fmt::format("stuck-mark value={:#x}", mark));
        mark_stuck_ = true;
        return;
    }
    ++handovers_;
    if (faults_.unchecked || final_seen_) {
        record_line(fmt::format("mark value={:#x}", mark));
    } else if (execute_seen_) {
        record_line(fmt::format("final-mark value={:#x}", mark));
        final_seen_ = true;
    } else if (const auto it = buffers_.find(0); it == buffers_.end()) {
        record_line(fmt::format("violation mark-without-buffer value={:#x}", mark));
    } else if (host_all(reinterpret_cast<const void*>(it->second.address), it->second.size, 0xFF)) {
        record_line("execute");
        execute_seen_ = true;
        if (!expected_tiles_ || batches_ * kSlots != *expected_tiles_) {
            record_line(fmt::format("violation tile-count batches={} expected-tiles={}", batches_, expected_tiles_.value_or(0)));
        }
    } else {
        take_batch(it->second);
    }
    clear_bits(kMark, 0xFFFF);
}

void Card::take_batch(const HostBuffer& buffer) {
    const auto* base = reinterpret_cast<const std::uint8_t*>(buffer.address);
    const std::uint64_t batch = batches_++;
    if (buffer.size < kDescriptorArea) {
        record_line(fmt::format("violation descriptor batch={} buffer-size={:#x}", batch, buffer.size));
        return;
    }
    std::array<std::uint8_t, kSlots * 8> descriptors;
    read_host(descriptors.data(), base, descriptors.size());
    std::vector<std::string> lines;
    if (!host_all(base + descriptors.size(), kDescriptorArea - descriptors.size(), 0)) {
        lines.push_back(fmt::format("violation nonzero-padding batch={} area=descriptors", batch));
    }
    std::uint64_t cursor = kDescriptorArea;
    std::vector<std::uint8_t> frame(kFrameSize);
    bool laid_out = true;  // whether the descriptors told where the tiles end
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
        const std::uint32_t offset = load32(&descriptors[8 * slot]);
        const std::uint32_t frames = load32(&descriptors[8 * slot + 4]);
        const std::uint64_t end = offset + std::uint64_t{frames} * kFrameSize;
        if (offset != cursor || frames == 0 || end > buffer.size) {
            lines.push_back(fmt::format("violation descriptor batch={} slot={} offset={:#x} frames={} expected-offset={:#x}", batch,
                                        slot, offset, frames, cursor));
            laid_out = false;
            break;
        }
        std::vector<std::uint8_t> image(std::size_t{frames} * kPayloadSize);
        std::uint32_t physical = 0;
        for (std::uint32_t f = 0; f < frames; ++f) {
            read_host(frame.data(), base + offset + std::size_t{f} * kFrameSize, kFrameSize);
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
            } else if (!std::all_of(frame.begin() + 16 + kPayloadSize, frame.end(), [](std::uint8_t b) { return b == 0xFF; })) {
                field = "tail";
            }
            if (field != nullptr) lines.push_back(fmt::format("violation frame batch={} slot={} frame={} field={}", batch, slot, f, field));
            std::memcpy(&image[std::size_t{f} * kPayloadSize], &frame[16], kPayloadSize);
        }
        if (!physical_seen_.insert(physical).second) lines.push_back(fmt::format("violation duplicate-tile physical={}", physical));
        lines.push_back(fmt::format("tile batch={} slot={} physical={} frames={} sha256={}", batch, slot, physical, frames, sha256_hex(image)));
        if (!images_.empty()) write_image(physical, image);
        cursor = end;
    }
    if (laid_out && !host_all(base + cursor, buffer.size - cursor, 0)) {
        lines.push_back(fmt::format("violation nonzero-padding batch={} area=tail", batch));
    }
    if (expected_tiles_ && batches_ * kSlots > *expected_tiles_) {
        lines.push_back(fmt::format("violation tile-count batches={} expected-tiles={}", batches_, *expected_tiles_));
    }
    record_line(fmt::format("batch index={} tiles={} bytes={:#x}", batch, kSlots, cursor));
    for (const auto& line : lines) record_line(line);
}

void Card::write_image(std::uint32_t physical, const std::vector<std::uint8_t>& image) {
    const std::string path = fmt::format("{}/tile-{}.bin", images_, physical);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = fd >= 0 && ::write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
    if (fd >= 0 && ::close(fd) != 0) written = false;
    if (!written) std::fprintf(stderr, "vqu card stand-in: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
}

int Card::close(int fd) {
    std::thread thread;
    {
        // Claimed here, so that a second close of the descriptor while this one waits for the card
        // thread is EBADF instead of a second join.
        const std::lock_guard lock(mutex_);
        if (!open_ || fd != fd_) return fail(EBADF);
        fd_ = -1;
        thread = std::move(thread_);
    }
    running_.store(false);
    thread.join();
    // A handover the host raised just before closing is still taken, as the card would.
    poll();
    const std::lock_guard lock(mutex_);
    record_line("close");
    for (const auto& [index, buffer] : buffers_) {
        record_line(fmt::format("violation attached-at-close index={}", index));
        remove_watched(buffer.address);
    }
    buffers_.clear();
    record_exit();
    for (auto& [begin, node_open] : windows_) node_open = false;
    for (auto& slot : card_fds) {
        int mine = fd + 1;
        slot.compare_exchange_strong(mine, 0);
    }
    if (faults_.trace) untrace_window();
    trace_active.store(false);
    syscall(SYS_munmap, regs_, kWindowSize);
    regs_ = nullptr;
    open_ = false;
    return static_cast<int>(syscall(SYS_close, fd));
}

void Card::record_exit() {
    std::string line = fmt::format("exit ccsr={:#x} autoloader={:#x} gs1={:#x} gs2={:#x} r3044={:#x}", reg(kCcsr).load(),
                                   reg(kAutoloader).load(), reg(kMark).load(), reg(kGs2).load(), reg(kRegister3044).load());
    for (unsigned i = 0; i < 16; ++i) line += fmt::format(" xb{}={:#x}", i, reg(xb_address(i)).load());
    record_line(line);
    std::vector<std::uint32_t> restored{kCcsr};
    for (unsigned i = 0; i < 16; ++i) restored.push_back(xb_address(i));
    for (const std::uint32_t offset : restored) {
        const std::uint32_t value = reg(offset).load();
        const std::uint32_t expected = power_up_values_.at(offset);
        if (value != expected) {
            record_line(fmt::format("violation not-restored register={:#x} value={:#x} expected={:#x}", offset, value, expected));
        }
    }
}

}  // namespace

int open_node(const char* path, int flags) { return card().open(path, flags); }

void* map_node(int fd, void* addr, std::size_t length, int prot, int flags, off_t offset) {
    return card().map(fd, addr, length, prot, flags, offset);
}

int request(int, unsigned long number, unsigned long argument) { return card().request(number, argument); }

int close_node(int fd) { return card().close(fd); }

void before_unmap(void* addr, std::size_t length) { card().before_unmap(addr, length); }

}  // namespace vqu::card
