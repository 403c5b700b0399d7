// Interrupt cleanup (see interrupt.h).
//
// The registered files form a singly linked list of nodes, each allocated
// at registration and never changed once linked.  Registrations and
// releases change the list under a mutex; the signal handler takes no lock:
// it follows the links (atomic loads) and removes each file named.  A node
// taken out of the list is freed only when no handler has begun, since a
// handler that began before it was taken out may still be reading it; a
// handler ends the process, so such a node simply stays.  Other threads go
// on while the handler runs: a file they register after it went through
// the list is removed at registration.
#include "interrupt.h"

#include <atomic>
#include <csignal>
#include <mutex>

#include "failure.h"
#include "writer/output_file.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#endif

namespace zem::cli {

struct InterruptCleanup::Node {
    std::atomic<Node*> next{nullptr};
    int folder = -1;
    std::string name;
};

namespace {

std::atomic<InterruptCleanup::Node*> head{nullptr};
std::mutex changing;           // held by whoever links or unlinks a node
std::atomic<int> cleaning{0};  // handlers begun
std::atomic<bool> interrupted{false};

#ifdef _WIN32
BOOL WINAPI onConsoleEvent(DWORD) {
    interrupted.store(true);
    return TRUE;  // handled: the command stops at its next check
}
#else
// The signals that end a command and so remove its temporary files.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

sigset_t interruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kSignals) sigaddset(&set, signal);
    return set;
}

void removeFile(const InterruptCleanup::Node& node) {
    if (node.folder >= 0)
        unlinkat(node.folder, node.name.c_str(), 0);
    else
        unlink(node.name.c_str());
}

void onSignal(int signal) {
    cleaning.fetch_add(1);
    for (auto* node = head.load(); node; node = node->next.load()) removeFile(*node);
    // Ends the process by the same signal once the handler returns (the
    // signal is held while it runs).
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}
// Registers every temporary the writer creates before it exists.
class WriterTemporaries : public writer::TemporaryWatch {
public:
    void* begin(const std::string& temporary) override {
        return new InterruptCleanup(-1, temporary);
    }
    void end(void* token) override { delete static_cast<InterruptCleanup*>(token); }
};
WriterTemporaries writerTemporaries;
#endif

}  // namespace

void installInterruptHandlers() {
#ifdef _WIN32
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = onSignal;
    // One handler at a time on a thread: another of these signals waits.
    action.sa_mask = interruptSignals();
    writer::setTemporaryWatch(&writerTemporaries);
    for (int signal : kSignals) {
        // A signal the command was started with ignored (nohup, a
        // background job) stays ignored.
        struct sigaction old {};
        if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
#endif
}

void removeInterruptHandlers() {
#ifdef _WIN32
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
#else
    for (int signal : kSignals) {
        struct sigaction old {};
        if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler != onSignal) continue;
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signal, &fallback, nullptr);
    }
#endif
}

void checkInterrupt() {
    if (interrupted.load()) throw Failure{130, "interrupted"};
}

InterruptCleanup::InterruptCleanup(int folder, const std::string& name) : node_(new Node) {
    node_->folder = folder;
    node_->name = name;
    {
        const std::lock_guard<std::mutex> lock(changing);
        node_->next.store(head.load());
        head.store(node_);
    }
#ifndef _WIN32
    // Another thread may be running the handler, which ends the process
    // once it returns: a file registered after it went through the list
    // is removed here.  (One linked before the handler began is removed by
    // it; the two may both try, which is harmless.)
    if (cleaning.load() > 0) removeFile(*node_);
#endif
}

InterruptCleanup::~InterruptCleanup() { release(); }

void InterruptCleanup::release() {
    if (!node_) return;
    {
        const std::lock_guard<std::mutex> lock(changing);
        std::atomic<Node*>* link = &head;
        while (link->load() != node_) link = &link->load()->next;
        link->store(node_->next.load());
    }
    // A handler that begins from here on cannot reach the node.
    if (cleaning.load() == 0) delete node_;
    node_ = nullptr;
}

#ifdef _WIN32
HeldInterrupts::HeldInterrupts() = default;
void HeldInterrupts::release() {}
#else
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
