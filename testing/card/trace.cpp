// Trace mode: every host access to the register window, in program order. The host's window is
// kept PROT_NONE; an access faults (SIGSEGV), the handler opens the page and sets the x86-64 trap
// flag, the instruction runs, and the single-step trap (SIGTRAP) shuts the page again and records
// the access with the value the word holds right after it. Signal-handler code only: no lock, no
// allocation. Never instrumented by the sanitizers.
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string_view>

#include "model.hpp"
#include "record.hpp"

namespace vqu::card {
namespace {

constexpr std::uintptr_t kPage = 4096;
constexpr greg_t kTrapFlag = 0x100;
constexpr greg_t kPageFaultWrite = 0x2;

std::atomic<std::uintptr_t> window_begin;
std::atomic<std::uintptr_t> window_end;
std::atomic<std::uint32_t*> card_view;
std::atomic<bool> only_writes;
constexpr std::uintptr_t kMarkOffset = 0x302C;
std::atomic<bool> installed;
// A Dekker pair between the host's single step and the card thread's register changes.
std::atomic<bool> host_stepping;
std::atomic<bool> card_writing;
struct sigaction previous_segv;
struct sigaction previous_trap;

struct PendingAccess {
    bool active;
    bool write;
    std::uintptr_t page;
    std::uintptr_t offset;
};
__attribute__((tls_model("initial-exec"))) thread_local PendingAccess pending;

void chain(const struct sigaction& previous, int signal, siginfo_t* info, void* context) {
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
    } else {
        // Not ours and nobody else's: die of it as the process would have without the trace.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigaction(signal, &fallback, nullptr);
        raise(signal);
    }
}

char* put_hex(char* out, std::uint64_t value) {
    *out++ = '0';
    *out++ = 'x';
    char digits[16];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

char* put_text(char* out, std::string_view text) {
    for (const char c : text) *out++ = c;
    return out;
}

void on_segv(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const auto begin = window_begin.load(std::memory_order_acquire);
    const auto end = window_end.load(std::memory_order_acquire);
    if (pending.active || address < begin || address >= end) {
        chain(previous_segv, signal, info, context);
        return;
    }
    host_stepping.store(true);
    while (card_writing.load()) __builtin_ia32_pause();
    auto* machine = &static_cast<ucontext_t*>(context)->uc_mcontext;
    pending = PendingAccess{true, (machine->gregs[REG_ERR] & kPageFaultWrite) != 0, address & ~(kPage - 1), address - begin};
    syscall(SYS_mprotect, pending.page, kPage, PROT_READ | PROT_WRITE);
    machine->gregs[REG_EFL] |= kTrapFlag;
}

void on_trap(int signal, siginfo_t* info, void* context) {
    if (!pending.active) {
        chain(previous_trap, signal, info, context);
        return;
    }
    auto* machine = &static_cast<ucontext_t*>(context)->uc_mcontext;
    machine->gregs[REG_EFL] &= ~kTrapFlag;
    pending.active = false;
    if (window_begin.load(std::memory_order_acquire) == window_end.load(std::memory_order_acquire)) {
        host_stepping.store(false);
        return;
    }
    syscall(SYS_mprotect, pending.page, kPage, PROT_NONE);
    std::uint32_t* registers = card_view.load(std::memory_order_acquire);
    const std::uint32_t value = __atomic_load_n(&registers[pending.offset / 4], __ATOMIC_ACQUIRE);
    char line[96];
    if (pending.write || !only_writes.load(std::memory_order_acquire)) {
        char* out = put_text(line, pending.write ? "access write offset=" : "access read offset=");
        out = put_hex(out, pending.offset);
        out = put_text(out, " value=");
        out = put_hex(out, value);
        record_line(std::string_view(line, static_cast<std::size_t>(out - line)));
    }
    if (!pending.write && pending.offset == kMarkOffset && (value & 0xFFFF) == 0) {
        if (const std::uint32_t busy = busy_armed.exchange(0); busy != 0) {
            // Announced before it is raised: a card thread that sees the mark also sees whose it is.
            busy_raised.store(busy);
            __atomic_store_n(&registers[kMarkOffset / 4], (value & 0xFFFF0000u) | busy, __ATOMIC_RELEASE);
            char* out = put_text(line, "busy value=");
            out = put_hex(out, busy);
            record_line(std::string_view(line, static_cast<std::size_t>(out - line)));
        }
    }
    host_stepping.store(false);
}

}  // namespace

void install_trace_handlers() {
    // The thread that opens the card is the one that touches its window; a blocked SIGSEGV or
    // SIGTRAP there would kill the process at the first access.
    sigset_t faults;
    sigemptyset(&faults);
    sigaddset(&faults, SIGSEGV);
    sigaddset(&faults, SIGTRAP);
    pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
    if (installed.exchange(true)) return;
    struct sigaction action {};
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    action.sa_sigaction = on_segv;
    sigaction(SIGSEGV, &action, &previous_segv);
    action.sa_sigaction = on_trap;
    sigaction(SIGTRAP, &action, &previous_trap);
}

void trace_window(void* host_window, std::size_t length, std::uint32_t* card_registers, bool writes_only) {
    const auto begin = reinterpret_cast<std::uintptr_t>(host_window);
    only_writes.store(writes_only, std::memory_order_release);
    card_view.store(card_registers, std::memory_order_release);
    window_end.store(begin + length, std::memory_order_release);
    window_begin.store(begin, std::memory_order_release);
    syscall(SYS_mprotect, host_window, length, PROT_NONE);
}

void card_write_begin() {
    for (;;) {
        card_writing.store(true);
        if (!host_stepping.load()) return;
        card_writing.store(false);
        while (host_stepping.load()) __builtin_ia32_pause();
    }
}

void card_write_end() { card_writing.store(false); }

void untrace_window() {
    const auto begin = window_begin.exchange(0);
    const auto end = window_end.exchange(0);
    if (begin != end) syscall(SYS_mprotect, begin, end - begin, PROT_READ | PROT_WRITE);
}

}  // namespace vqu::card
