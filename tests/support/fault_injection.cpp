#include "support/fault_injection.h"

#include <array>
#include <cassert>

namespace zem::test {
namespace {

struct Plan {
    int countdown = 0;  // 0: no failure planned; 1: the next call fails
    bool persistent = false;
    bool failing = false;  // a persistent failure has begun
};

FaultInjector* g_active = nullptr;
std::array<int, std::size_t(Op::Count)> g_calls{};
std::array<Plan, std::size_t(Op::Count)> g_plans{};
int g_shortReadCountdown = 0;

// Counts the call and tells whether it must fail.
bool shouldFail(Op op) {
    ++g_calls[std::size_t(op)];
    Plan& plan = g_plans[std::size_t(op)];
    if (plan.failing) return true;
    if (plan.countdown == 0) return false;
    if (--plan.countdown > 0) return false;
    plan.failing = plan.persistent;
    return true;
}

const platform::Io& sys() { return platform::systemIo(); }

platform::FileHandle openRead(const char* name, bool randomAccess) {
    return shouldFail(Op::OpenRead) ? platform::kInvalidFile : sys().openRead(name, randomAccess);
}
platform::FileHandle openWrite(const char* name, bool truncate, bool hidden) {
    return shouldFail(Op::OpenWrite) ? platform::kInvalidFile
                                     : sys().openWrite(name, truncate, hidden);
}
bool read(platform::FileHandle file, void* buffer, std::uint32_t n) {
    if (shouldFail(Op::Read)) return false;
    if (g_shortReadCountdown > 0 && --g_shortReadCountdown == 0) {
        if (n > 1) sys().read(file, buffer, n / 2);
        return false;
    }
    return sys().read(file, buffer, n);
}
bool readAt(platform::FileHandle file, std::uint32_t offset, void* buffer, std::uint32_t n) {
    if (shouldFail(Op::ReadAt)) return false;
    if (g_shortReadCountdown > 0 && --g_shortReadCountdown == 0) {
        if (n > 1) sys().readAt(file, offset, buffer, n / 2);
        return false;
    }
    return sys().readAt(file, offset, buffer, n);
}
bool write(platform::FileHandle file, const void* buffer, std::uint32_t n) {
    return !shouldFail(Op::Write) && sys().write(file, buffer, n);
}
bool seek(platform::FileHandle file, std::int32_t distance, platform::SeekOrigin origin,
          std::uint32_t* newPosition) {
    return !shouldFail(Op::Seek) && sys().seek(file, distance, origin, newPosition);
}
bool close(platform::FileHandle file) { return !shouldFail(Op::Close) && sys().close(file); }
bool flush(platform::FileHandle file) { return !shouldFail(Op::Flush) && sys().flush(file); }
bool lastWriteTime(platform::FileHandle file, std::uint64_t* time) {
    return !shouldFail(Op::LastWriteTime) && sys().lastWriteTime(file, time);
}
bool remove(const char* name) { return !shouldFail(Op::Remove) && sys().remove(name); }
bool copy(const char* from, const char* to) {
    return !shouldFail(Op::Copy) && sys().copy(from, to);
}
bool replace(const char* from, const char* to) {
    return !shouldFail(Op::Replace) && sys().replace(from, to);
}
std::uint32_t getAttributes(const char* name) {
    return shouldFail(Op::GetAttributes) ? platform::kNoFile : sys().getAttributes(name);
}
bool setAttributes(const char* name, std::uint32_t attributes) {
    return !shouldFail(Op::SetAttributes) && sys().setAttributes(name, attributes);
}
void* allocate(std::size_t bytes) {
    return shouldFail(Op::Allocate) ? nullptr : sys().allocate(bytes);
}
platform::ListResult listFolder(const char* folder, std::vector<platform::FolderEntry>* entries) {
    return shouldFail(Op::ListFolder) ? platform::ListResult::Failed
                                      : sys().listFolder(folder, entries);
}
void messageBox(const char* text, const char* caption) {
    g_active->messages.push_back(std::string(caption) + "\n" + text);
}

}  // namespace

FaultInjector::FaultInjector() {
    assert(!g_active && "one FaultInjector at a time");
    g_active = this;
    g_calls = {};
    g_plans = {};
    g_shortReadCountdown = 0;
    platform::Io& io = platform::io();
    io.openRead = openRead;
    io.openWrite = openWrite;
    io.read = read;
    io.readAt = readAt;
    io.write = write;
    io.seek = seek;
    io.close = close;
    io.flush = flush;
    io.lastWriteTime = lastWriteTime;
    io.remove = remove;
    io.copy = copy;
    io.replace = replace;
    io.getAttributes = getAttributes;
    io.setAttributes = setAttributes;
    io.allocate = allocate;
    io.messageBox = messageBox;
    io.listFolder = listFolder;
}

FaultInjector::~FaultInjector() {
    platform::io() = platform::systemIo();
    g_active = nullptr;
}

void FaultInjector::failNth(Op op, int n, bool persistent) {
    g_plans[std::size_t(op)] = Plan{n, persistent, false};
}

void FaultInjector::shortReadNth(int n) { g_shortReadCountdown = n; }

void FaultInjector::heal() {
    g_plans = {};
    g_shortReadCountdown = 0;
}

int FaultInjector::calls(Op op) const { return g_calls[std::size_t(op)]; }

}  // namespace zem::test
