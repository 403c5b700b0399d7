// Counting the uses of registered archives, and waiting for them to end
// (see archive_uses.h).
//
// The counts live in the ArchiveFile and change under the global lock.  The
// wait uses a mutex and a condition of its own: the waiter holds that mutex
// while it reads the count (taking the global lock for the read), and the
// last user takes the mutex after it counted down and before it wakes the
// waiter, so no wake-up is lost between the waiter's look and its sleep.
// Neither holds the global lock while it takes the wait's mutex.
#include "core/archive_uses.h"

#include <mutex>

#include "core/state.h"

namespace zem {

void ArchiveUses::add(ArchiveFile& file) {
    ZEM_ASSERT_LOCKED();
    files_.push_back(&file);
    ++file.uses;
}

ArchiveUses::~ArchiveUses() {
    if (files_.empty()) return;
    assert(lockDepth == 0 && "uses are given back without the global lock");
    bool ended = false;
    {
        LockGuard lock;
        for (ArchiveFile* file : files_)
            if (--file->uses == 0 && !file->registered) ended = true;
    }
    if (!ended) return;
    LibraryState& s = state();
    { std::lock_guard<std::mutex> hold(s.usesMutex); }
    s.usesEnded.notify_all();
}

void awaitNoUses(const ArchiveFile& file) {
    assert(lockDepth == 0 && "the wait for an archive's uses holds no global lock");
    LibraryState& s = state();
    std::unique_lock<std::mutex> hold(s.usesMutex);
    s.usesEnded.wait(hold, [&] {
        LockGuard lock;
        return file.uses == 0;
    });
}

}  // namespace zem
