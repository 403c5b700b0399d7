// ArchiveReader: the library's implementation of Zem_read.
//
// One object per successful zemCreate.  It owns the open archive file; its
// record in the archive registry carries the same file handle, which is how
// the object finds its record and how entry slots name their archive.
// AddRef, Release and SetKeys are entry points of the interface (the host
// calls them through the object's table): each takes the global lock for
// its whole work.  create runs under the lock that zemCreate holds.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "zem.h"

namespace zem {

class ArchiveReader final : public Zem_read {
public:
    // zemCreate: opens and registers the archive at `path`, or returns null
    // with nothing changed.  An override (zemCreateOverride) goes ahead of
    // every archive registered so far; others go behind them.
    static Zem_read* create(const char* path, bool override = false);

    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    bool SetKeys(std::uint32_t word0, std::uint32_t word1) override;

    // Objects live in memory from zem::allocate; Release destroys them.
    static void operator delete(void* block);

private:
    ArchiveReader() = default;
    // For a registered object: closes the archive file, removes its record,
    // frees every entry slot still open on it and counts the object gone.
    // For a failed creation it only closes the file.
    ~ArchiveReader() override;
    void destroy();

    std::uint32_t refCount_ = 0;
    platform::FileHandle handle_ = platform::kInvalidFile;
    bool registered_ = false;
};

}  // namespace zem
