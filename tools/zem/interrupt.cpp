// Interrupt cleanup (see interrupt.h).
#include "interrupt.h"

#include <atomic>
#include <csignal>
#include <cstring>

#include "failure.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#endif

namespace zem::cli {
namespace {

constexpr int kSlots = 64;
constexpr std::size_t kNameSize = 4096;

// A slot is written while `used` is 0 and published by setting it to 1;
// the handler reads only published slots.
struct Slot {
    std::atomic<int> used{0};
    int folder = -1;
    char name[kNameSize];
};
Slot slots[kSlots];
std::atomic<bool> interrupted{false};

#ifdef _WIN32
BOOL WINAPI onConsoleEvent(DWORD) {
    interrupted.store(true);
    return TRUE;  // handled: the command stops at its next check
}
#else
void onSignal(int signal) {
    for (Slot& slot : slots) {
        if (slot.used.load(std::memory_order_acquire) != 1) continue;
        if (slot.folder >= 0)
            unlinkat(slot.folder, slot.name, 0);
        else
            unlink(slot.name);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}
#endif

}  // namespace

void installInterruptHandlers() {
#ifdef _WIN32
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

void checkInterrupt() {
    if (interrupted.load()) throw Failure{130, "interrupted"};
}

InterruptCleanup::InterruptCleanup(int folder, const std::string& name) {
    if (name.size() >= kNameSize) return;
    for (int i = 0; i < kSlots; ++i) {
        int expected = 0;
        // 2 marks a slot being filled, so no other thread takes it.
        if (!slots[i].used.compare_exchange_strong(expected, 2)) continue;
        slots[i].folder = folder;
        std::memcpy(slots[i].name, name.c_str(), name.size() + 1);
        slots[i].used.store(1, std::memory_order_release);
        slot_ = i;
        return;
    }
}

InterruptCleanup::~InterruptCleanup() { release(); }

void InterruptCleanup::release() {
    if (slot_ >= 0) slots[slot_].used.store(0, std::memory_order_release);
    slot_ = -1;
}

#ifdef _WIN32
HeldInterrupts::HeldInterrupts() = default;
void HeldInterrupts::release() {}
#else
namespace {
sigset_t interruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

HeldInterrupts::HeldInterrupts() {
    const sigset_t set = interruptSignals();
    held_ = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

void HeldInterrupts::release() {
    if (!held_) return;
    const sigset_t set = interruptSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    held_ = false;
}
#endif

}  // namespace zem::cli
