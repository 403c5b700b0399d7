// ArchiveReader: the library's implementation of Zem_read.
//
// One object per successful zemCreate (or zemCreateFromMemory,
// zemCreateFromReader).  It shares the archive's bytes (ArchiveFile) with its record in the archive
// registry and with the entry slots open on it.  AddRef, Release and SetKeys are entry points of
// the interface (the host calls them through the object's table); each takes the global lock only
// for the registry and the counters, and SetKeys reads and indexes the table without it.
#pragma once

#include <cstdint>
#include <memory>

#include "core/registry.h"
#include "platform/platform.h"
#include "zem.h"

namespace zem {

class ArchiveReader final : public Zem_read {
public:
    // zemCreate: opens and registers the archive at `path`, or returns null
    // with nothing changed.  An override (zemCreateOverride) goes ahead of
    // every archive registered so far; others go behind them.
    static Zem_read* create(const char* path, bool override = false);
    // The same for an archive held elsewhere (the host's memory, its
    // reader).  The source is given back (released, closed) before a failed
    // create returns, else with the archive's last reference.
    static Zem_read* create(ArchiveSource&& source, bool override);

    std::uint32_t ZEM_METHOD AddRef() override;
    std::uint32_t ZEM_METHOD Release() override;
    bool ZEM_METHOD SetKeys(std::uint32_t word0, std::uint32_t word1) override;

    // Objects live in memory from zem::allocate; Release destroys them.
    static void operator delete(void* block);

private:
    ArchiveReader() = default;
    static Zem_read* create(ArchiveSource&& source, bool override, const char* path);
#if ZEM_DESTRUCTOR_SLOT
    // Slot 0 on Windows (see zem.h): does nothing and returns this.
    void* ZEM_METHOD destructorSlot_(unsigned int flags) override;
#endif
    // For a registered object: removes its record, frees every entry slot
    // still open on it and counts the object gone; the archive file closes
    // with its last holder (at once, unless a read on it is running).  Runs
    // under the global lock.  Virtual where Zem_read's destructor is (not on
    // Windows: see zem.h).
    ~ArchiveReader();
    void destroy();
    // Replaces the record's keys and table by `keyed`.
    void publish(std::shared_ptr<const KeyedTable> keyed);

    std::uint32_t refCount_ = 0;  // under the global lock
    std::shared_ptr<ArchiveFile> file_;
    bool registered_ = false;
};

// zemMountArchive: from now on the names of `archive` appear under
// `mountPoint` (see core/search_path.h; "" is the root).  False, with
// nothing changed, when the object is not a registered archive (never
// created, or released) or the mount point is not valid.
bool mountArchive(const Zem_read* archive, const char* mountPoint);

}  // namespace zem
