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
    // with nothing changed.
    static Zem_read* create(const char* path);

    std::uint32_t ZEM_METHOD AddRef() override;
    std::uint32_t ZEM_METHOD Release() override;
    bool ZEM_METHOD SetKeys(std::uint32_t word0, std::uint32_t word1) override;

    // Objects live in memory from zem::allocate; Release destroys them.
    static void operator delete(void* block);

private:
    ArchiveReader() = default;
#if ZEM_DESTRUCTOR_SLOT
    // Slot 0 on Windows (see zem.h): does nothing and returns this.
    void* ZEM_METHOD destructorSlot_(unsigned int flags) override;
#endif
    // For a registered object: closes the archive file, removes its record,
    // frees every entry slot still open on it and counts the object gone.
    // For a failed creation it only closes the file.  Virtual where
    // Zem_read's destructor is (not on Windows: see zem.h).
    ~ArchiveReader();
    void destroy();

    std::uint32_t refCount_ = 0;
    platform::FileHandle handle_ = platform::kInvalidFile;
    bool registered_ = false;
};

}  // namespace zem
