// The library's process-wide state: the handle table, the archive registry,
// the global lock and the leak counters, built when the library is loaded
// and torn down when it is unloaded (the leak report runs first).
//
// Everything here except the two flags is guarded by the global lock; the
// flags are atomics because zemSetZemFirstForce and zemDumpMemoryLeaks set
// them without it.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>

#include "core/registry.h"
#include "core/seam_allocator.h"
#include "core/slot.h"
#include "platform/platform.h"

namespace zem {

class HandleTable {
public:
    // The occupied slot of `handle`, or nullptr when the handle is out of
    // range (negative handles included) or its slot is free.
    FileSlot* occupied(std::int32_t handle);
    bool inRange(std::int32_t handle) const { return std::uint32_t(handle) < slots_.size(); }
    FileSlot& operator[](std::int32_t handle) { return slots_[std::size_t(handle)]; }

    // Places a completely filled slot at the lowest free index, growing the
    // table by one when none is free.  Returns the handle, or -1 when the
    // table cannot grow (the caller still owns the slot's resources).
    std::int32_t place(const FileSlot& slot);

    // Frees what an occupied slot owns (temporary name, window, wave header)
    // and marks it free.  Closes nothing.
    static void release(FileSlot& slot);

    std::size_t length() const { return slots_.size(); }
    FileSlot& at(std::size_t i) { return slots_[i]; }

private:
    SeamVector<FileSlot> slots_;
};

struct LeakCounters {
    std::int32_t references = 0;  // AddRef calls minus Release calls
    std::int32_t objects = 0;     // archive objects alive
    std::atomic<bool> reportFlag{false};
};

struct LibraryState {
    // Members are built in this order and destroyed in the reverse one.
    HandleTable handles;
    ArchiveRegistry archives;
    platform::GlobalLock lock;
    LeakCounters leaks;

    LibraryState() = default;
    ~LibraryState();  // shows the leak report, then the members go
};

LibraryState& state();

extern std::atomic<bool> firstForce;

// How deep the calling thread holds the global lock (it is re-entrant).
// Kept in every build; read only by ZEM_ASSERT_LOCKED.
extern thread_local int lockDepth;

// Holds the global lock for one scope.
class LockGuard {
public:
    LockGuard() {
        state().lock.enter();
        ++lockDepth;
    }
    ~LockGuard() {
        --lockDepth;
        state().lock.leave();
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
};

// States, in debug builds, that the caller relies on the global lock.
#define ZEM_ASSERT_LOCKED() assert(::zem::lockDepth > 0 && "the global lock must be held")

// A slot being opened.  It owns what the slot holds (window, wave-header
// copy, temporary name and, with `ownsFile`, the file handle) until place()
// hands the slot to the handle table; whatever it still owns when it goes
// out of scope is released there, on this one path.
class OpeningSlot {
public:
    explicit OpeningSlot(bool ownsFile) : ownsFile_(ownsFile) {}
    ~OpeningSlot();
    OpeningSlot(const OpeningSlot&) = delete;
    OpeningSlot& operator=(const OpeningSlot&) = delete;

    FileSlot slot;

    // Allocates the window; false when the allocation fails.
    bool allocateWindow();
    // Places the slot at the lowest free handle.  Returns the handle, or -1
    // with the slot still owned here.  Runs under the global lock.
    std::int32_t place();

private:
    bool ownsFile_;
    bool placed_ = false;
};

// Allocates through the platform seam, so tests can make it fail.
inline void* allocate(std::size_t bytes) { return platform::io().allocate(bytes); }
inline void release(void* block) {
    if (block) platform::io().release(block);
}

// The unload report: a message box when the report flag is on and a counter
// is not zero.  Formats the text; returns an empty string when nothing is due.
void showLeakReport(const LeakCounters& counters);

}  // namespace zem
