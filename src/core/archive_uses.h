// The uses of registered archives by lookups and listings, and the wait of
// an archive's last Release for them to end.
//
// A lookup, a zemStat or a folder listing reads the archives it found in
// the registry without holding the global lock.  While it holds the lock it
// counts a use of each archive it will read (ArchiveUses::add), and it
// gives them all back when it ends.  The last Release first takes the
// archive out of the registry, so that no new use can start, and then
// waits until the uses begun before have ended (awaitNoUses).  So once the
// last Release returns, no lookup or listing touches the archive's bytes or
// its reader again, and the host's release or close callback has run
// (unless an entry read still running holds the bytes: see
// ArchiveReader::Release).
//
// A use also keeps the ArchiveFile alive: the registry's record holds it
// while the archive is registered, the waiting Release after that.
#pragma once

#include <vector>

#include "core/registry.h"

namespace zem {

// The archives one lookup or listing reads.  Give the uses back only after
// every shared pointer to those archives taken along with them is gone, so
// that the last one is dropped by the Release that waits: declare the
// ArchiveUses before the copies of the records.
class ArchiveUses {
public:
    ArchiveUses() = default;
    // Gives the uses back, taking the global lock; must not run under it.
    ~ArchiveUses();
    ArchiveUses(const ArchiveUses&) = delete;
    ArchiveUses& operator=(const ArchiveUses&) = delete;

    // Counts a use of `file`, a registered archive.  Under the global lock.
    // May throw std::bad_alloc, with nothing counted.
    void add(ArchiveFile& file);

private:
    std::vector<ArchiveFile*> files_;
};

// Waits until no use of `file`, which is no longer registered, remains.
// Called without the global lock, by the archive's last Release.
void awaitNoUses(const ArchiveFile& file);

}  // namespace zem
