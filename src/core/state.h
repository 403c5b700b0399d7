// The library's process-wide state: the handle table, the archive registry,
// the global lock and the leak counters, built when the library is loaded
// and torn down when it is unloaded (the leak report runs first).
//
// Locking.  The global lock guards the handle table, the archive registry
// (each archive's count of uses included), the write claims, the search
// path and the leak counters, and nothing else: it is held for a
// few memory operations at a time and never across file input (an open's
// copy and the case folding's listings included), decoding or a wait for
// another lock.  Each open handle has a mutex of its own (OpenSlot) that
// serialises the calls on that handle; a call takes the global lock only to
// find its slot, then works under the slot's mutex.  An open takes the
// global lock only to claim its target (writes) and to place its slot.  The
// two nestings are the slot's mutex, then the global lock (a close freeing
// its number and its write claim), and the mutex of the last Release's wait
// for an archive's uses, then the global lock (core/archive_uses.h); never
// the other way.  The two flags are atomics set without any lock.
#pragma once

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/registry.h"
#include "core/seam_allocator.h"
#include "core/search_path.h"
#include "core/slot.h"
#include "core/write_claims.h"
#include "platform/platform.h"

namespace zem {

// One open handle: its slot, the mutex that serialises every call on it, and
// for an archive entry the archive file it reads.  The handle table holds it
// by shared pointer, and so does each call working on it, so a handle that
// is closed or freed while a call runs on it lives until that call ends.
struct OpenSlot {
    std::mutex mutex;
    FileSlot slot;                         // under `mutex`
    std::shared_ptr<ArchiveFile> archive;  // entries only; set before placing
    // Set by the archive's last Release, which frees the handle number at
    // once; a call that holds the slot then finds it gone.
    std::atomic<bool> detached{false};

    OpenSlot() = default;
    OpenSlot(const OpenSlot&) = delete;
    OpenSlot& operator=(const OpenSlot&) = delete;
    // The slot frees its memory as it goes.
};

// The handle table: handle h is index h.  Every member runs under the global
// lock; the slots themselves are guarded by their own mutex.
class HandleTable {
public:
    // The slot of `handle`, or null when the handle is out of range
    // (negative handles included) or free.
    std::shared_ptr<OpenSlot> find(std::int32_t handle) const;
    bool inRange(std::int32_t handle) const { return std::uint32_t(handle) < slots_.size(); }

    // The slot of `handle` for inspection by a single thread (tests): a
    // free handle reads as a free slot.
    FileSlot& operator[](std::int32_t handle);

    // Places a completely filled slot at the lowest free index, growing the
    // table by one when none is free, and moves the slot in.  Returns the
    // handle, or -1 when the slot's record or the table's growth cannot be
    // allocated: then `slot` is left as it was, and the caller still owns
    // its resources.  Both come through the seam.
    std::int32_t place(FileSlot&& slot, std::shared_ptr<ArchiveFile> archive = nullptr);

    // When no handle is open, gives the table's storage back, so that the
    // next place() grows it again (tests make that growth fail); true when
    // the table is now empty.
    bool releaseStorageWhenFree();

    // Frees the handle number if it still names `open`.
    void vacate(std::int32_t handle, const OpenSlot* open);
    // Frees every handle open on an entry of `file`.  Calls running on them
    // keep their slot until they end, and then fail no later call.
    void detachArchive(const ArchiveFile* file);

    std::size_t length() const { return slots_.size(); }

private:
    SeamVector<std::shared_ptr<OpenSlot>> slots_;  // null when free
};

// One call's use of one handle: finds the slot under the global lock, then
// holds the slot's own mutex, and not the global lock, until the call ends.
// Calls on one handle run one after the other; calls on different handles
// run side by side.
class SlotUse {
public:
    explicit SlotUse(std::int32_t handle);
    SlotUse(const SlotUse&) = delete;
    SlotUse& operator=(const SlotUse&) = delete;

    // Whether the handle was ever given out (it lay inside the table).
    bool inRange() const { return inRange_; }
    // The slot, or null when the handle is free or was freed while this call
    // waited for it.
    FileSlot* slot() const;
    // Frees the handle number after a successful close.
    void vacate();

private:
    std::int32_t handle_;
    bool inRange_ = false;
    std::shared_ptr<OpenSlot> open_;
    std::unique_lock<std::mutex> hold_;  // released before open_ is dropped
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
    WriteClaims writeClaims;
    platform::GlobalLock lock;
    LeakCounters leaks;
    // Loose folders and the write folder; replaced whole, never null.
    std::shared_ptr<const SearchFolders> searchFolders = std::make_shared<const SearchFolders>();
    // The last Release's wait for an archive's uses to end
    // (core/archive_uses.h); taken without the global lock.
    std::mutex usesMutex;
    std::condition_variable usesEnded;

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

// A slot being opened.  It owns the slot, and with it the window, payload
// buffer, wave-header copy, temporary name and file handle, until place()
// moves the slot into the handle table; whatever it still holds when it
// goes out of scope is released there, on this one path.
class OpeningSlot {
public:
    OpeningSlot() = default;
    ~OpeningSlot();
    OpeningSlot(const OpeningSlot&) = delete;
    OpeningSlot& operator=(const OpeningSlot&) = delete;

    FileSlot slot;
    std::shared_ptr<ArchiveFile> archive;  // entries: the file the slot reads

    // Allocate the window, and an entry's payload buffer; false when the
    // allocation fails.
    bool allocateWindow();
    bool allocatePayload();
    // Places the slot at the lowest free handle, taking the global lock.
    // Returns the handle, or -1 with the slot still owned here.
    std::int32_t place();
};

// Allocates through the platform seam, so tests can make it fail.
inline void* allocate(std::size_t bytes) { return platform::io().allocate(bytes); }
inline void release(void* block) {
    if (block) platform::io().release(block);
}

// The unload report: a message box when the report flag is on and a counter
// is not zero; nothing otherwise.
void showLeakReport(const LeakCounters& counters);

}  // namespace zem
