// The card model, its host-facing half: one card per process, powered up afresh by each open of the
// claimed device path. Requests are answered on the caller's thread; the window lives in a memfd
// that the card maps too; release is checked as it happens (nothing still attached when the window
// goes, the registers restored before a buffer is detached) and once more at close. The card
// thread, which takes the handovers, is in handover.cpp. Formats of the record in card.hpp.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "card_model.hpp"
#include "model.hpp"
#include "record.hpp"

namespace vqu::card {
namespace {

constexpr std::uint32_t kResetRequest = 0x4078020E;
constexpr std::uint32_t kResetAnswer = 0x4078020F;
// The card thread runs the card's few plain loops; a small stack of its own leaves the host's
// address space to the host.
constexpr std::size_t kThreadStack = 256 * 1024;

std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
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

Card& card() {
    // Never destroyed: the interposed calls may arrive during and after static destruction.
    static Card* instance = new Card;
    return *instance;
}

int fail(int error) {
    errno = error;
    return -1;
}

}  // namespace

void Card::clear_bits(std::uint32_t offset, std::uint32_t bits) {
    card_write_begin();
    reg(offset).fetch_and(~bits, std::memory_order_acq_rel);
    card_write_end();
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
    int record_file = -1;
    if (record_path != nullptr && record_path[0] != '\0') {
        record_file = static_cast<int>(syscall(SYS_openat, AT_FDCWD, record_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (record_file < 0) {
            const int saved = errno;
            std::fprintf(stderr, "vqu card stand-in: cannot open the record %s: %s\n", record_path, std::strerror(saved));
            return fail(saved);
        }
    }
    const auto give_up = [record_file](int fd) {
        const int saved = errno;
        if (fd >= 0) syscall(SYS_close, fd);
        if (record_file >= 0) syscall(SYS_close, record_file);
        return fail(saved);
    };
    const int fd = static_cast<int>(syscall(SYS_memfd_create, "vqu-card-window", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0));
    if (fd < 0) return give_up(fd);
    if (ftruncate(fd, kWindowSize) != 0) return give_up(fd);
    void* regs = reinterpret_cast<void*>(syscall(SYS_mmap, nullptr, kWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t{0}));
    if (regs == MAP_FAILED) return give_up(fd);

    const int old_record = record_fd.exchange(record_file);
    if (old_record >= 0) syscall(SYS_close, old_record);
    const char* images = std::getenv("VQU_CARD_IMAGES");
    images_ = images == nullptr ? "" : images;

    faults_ = std::move(*faults);
    // The busy mark is raised on the host's thread by the trace, which must therefore run.
    if (faults_.busy_value && !faults_.trace) faults_.trace_writes = true;
    fd_ = fd;
    regs_ = static_cast<std::uint32_t*>(regs);
    power_up();
    if (faults_.host_events) record_host_events();
    record("open path={} flags={:#x}", path, flags);
    if (const int code = start_thread(); code != 0) {
        record("card-thread-failed errno={}", code);
        std::fprintf(stderr, "vqu card stand-in: cannot start the card thread: %s\n", std::strerror(code));
        syscall(SYS_munmap, regs_, kWindowSize);
        regs_ = nullptr;
        fd_ = -1;
        syscall(SYS_close, fd);
        return fail(code);
    }
    open_ = true;
    for (auto& slot : card_fds) {
        int free = 0;
        if (slot.compare_exchange_strong(free, fd + 1)) break;
    }
    if (faults_.trace || faults_.trace_writes) {
        install_trace_handlers();
        trace_active.store(true);
    }
    return fd;
}

// pthread rather than std::thread: a thread that cannot be made is an errno for the open to fail
// with, not an exception through the host's open().
int Card::start_thread() {
    pthread_attr_t attributes;
    if (const int code = pthread_attr_init(&attributes); code != 0) return code;
    int code = pthread_attr_setstacksize(&attributes, kThreadStack);
    running_.store(true);
    if (code == 0) code = pthread_create(&thread_, &attributes, &Card::thread_main, this);
    pthread_attr_destroy(&attributes);
    if (code != 0) running_.store(false);
    return code;
}

void Card::power_up() {
    power_up_ccsr_ = kPowerUpCcsr;
    std::map<std::uint32_t, std::uint32_t> values{{kCcsr, kPowerUpCcsr}};
    for (unsigned i = 0; i < 16; ++i) values[xb_address(i)] = operational_control(i);
    for (const auto& [offset, value] : faults_.presets) values[offset] = value;
    for (const auto& [offset, value] : values) reg(offset).store(value, std::memory_order_release);
    power_up_ccsr_ = values[kCcsr];
    buffers_.clear();
    // Preset values are the card's own, not the host's: a busy bit or a mark there is no request.
    stuck_start_.reset();
    if (const std::uint32_t control = reg(kAutoloader).load(); (control & kBusy) != 0) stuck_start_ = control;
    own_mark_.reset();
    if (const std::uint32_t mark = reg(kMark).load(); (mark & 0xFFFF) != 0) own_mark_ = mark;
    busy_ = false;
    busy_pending_ = false;
    busy_armed.store(0);
    busy_raised.store(0);
    late_.reset();
    ccsr_at_run_.reset();
    expected_tiles_.reset();
    batches_ = 0;
    handovers_ = 0;
    mark_stuck_ = false;
    execute_seen_ = false;
    final_seen_ = false;
    physical_seen_.clear();
    physical_seen_.reserve(kMaxTiles);
}

void* Card::map(int fd, void* addr, std::size_t length, int prot, int flags, off_t offset) {
    const std::lock_guard lock(mutex_);
    record("map length={:#x} offset={:#x} prot={:#x} flags={:#x}", length, offset, prot, flags);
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
    if (faults_.trace || faults_.trace_writes) trace_window(window, length, regs_, !faults_.trace);
    return window;
}

void Card::before_unmap(void* addr, std::size_t length) {
    const std::lock_guard lock(mutex_);
    const auto begin = reinterpret_cast<std::uintptr_t>(addr);
    const auto end = begin + length;
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (it->first < end && begin < it->first + kWindowSize) {
            record_line(it->second ? "unmap-window" : "violation window-unmapped-after-close");
            // Buffers are detached through the node while its window is still there.
            for (const auto& [index, buffer] : buffers_) record("violation window-unmapped-while-attached index={}", index);
            remove_watched(it->first);
            if (faults_.trace || faults_.trace_writes) untrace_window();
            it = windows_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = buffers_.begin(); it != buffers_.end();) {
        const auto& buffer = it->second;
        if (buffer.address < end && begin < buffer.address + buffer.size) {
            record("violation buffer-unmapped-while-attached index={}", it->first);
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
        record("request {} number={:#x}{} result=0", name, number, fields);
        return 0;
    }
    record("request {} number={:#x}{} result=-1 errno={}", name, number, fields, error);
    return fail(error);
}

// Carries out one request that is not refused; `fields` receives its arguments for the record.
int Card::answer(unsigned long number, unsigned long argument, std::string& fields) {
    const auto plain_zero = [&] {
        fields = fmt::format(" arg={:#x}", argument);
        if (argument != 0) record("violation request-argument number={:#x} arg={:#x}", number, argument);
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
            if (value != 0) record("violation request-argument number={:#x} value={:#x}", number, value);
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
                record("violation request-argument number={:#x} size={:#x}", number, size);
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
            // The card may read a buffer until it is detached, and reads it as the registers say:
            // they are back in their operational state first.
            check(Moment::detach, "detach");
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

// Records a violation for each register, and for the buffer, that is not as `moment` requires.
void Card::check(Moment moment, std::string_view at) {
    const auto expect = [&](std::uint32_t offset, std::uint32_t expected) {
        const std::uint32_t value = reg(offset).load(std::memory_order_acquire);
        if (value != expected) {
            record("violation state at={} register={:#x} value={:#x} expected={:#x}", at, offset, value, expected);
        }
    };
    for (unsigned i = 0; i < 16; ++i) {
        expect(xb_address(i), moment == Moment::loading && i >= 8 ? kLoadingControl : operational_control(i));
    }
    expect(kCcsr, moment == Moment::loading ? saved_ccsr() & ~kCcsrLoadingBits : saved_ccsr());
    if (moment != Moment::detach) expect(kRegister3044, kTilesStarted);
    if (moment == Moment::loading && !buffers_.contains(0)) record("violation state at={} buffer=detached", at);
    if (moment == Moment::after_load && !buffers_.empty()) record("violation state at={} buffer=attached", at);
}

int Card::close(int fd) {
    pthread_t thread;
    {
        // Claimed here, so that a second close of the descriptor while this one waits for the card
        // thread is EBADF instead of a second join.
        const std::lock_guard lock(mutex_);
        if (!open_ || fd != fd_) return fail(EBADF);
        fd_ = -1;
        thread = thread_;
    }
    running_.store(false);
    pthread_join(thread, nullptr);
    // A handover the host raised just before closing is still taken, as the card would.
    poll();
    const std::lock_guard lock(mutex_);
    record_line("close");
    for (const auto& [index, buffer] : buffers_) {
        record("violation attached-at-close index={}", index);
        remove_watched(buffer.address);
    }
    buffers_.clear();
    record_exit();
    for (auto& [begin, node_open] : windows_) node_open = false;
    for (auto& slot : card_fds) {
        int mine = fd + 1;
        slot.compare_exchange_strong(mine, 0);
    }
    if (faults_.trace || faults_.trace_writes) untrace_window();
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
    const auto expect = [&](std::uint32_t offset, std::uint32_t expected) {
        const std::uint32_t value = reg(offset).load();
        if (value != expected) record("violation not-restored register={:#x} value={:#x} expected={:#x}", offset, value, expected);
    };
    expect(kCcsr, saved_ccsr());
    for (unsigned i = 0; i < 16; ++i) expect(xb_address(i), operational_control(i));
}

int open_node(const char* path, int flags) { return card().open(path, flags); }

void* map_node(int fd, void* addr, std::size_t length, int prot, int flags, off_t offset) {
    return card().map(fd, addr, length, prot, flags, offset);
}

int request(int, unsigned long number, unsigned long argument) { return card().request(number, argument); }

int close_node(int fd) { return card().close(fd); }

void before_unmap(void* addr, std::size_t length) { card().before_unmap(addr, length); }

}  // namespace vqu::card
