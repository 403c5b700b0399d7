// Simulated platform failures for tests.
//
// A FaultInjector replaces every entry of the platform table with a wrapper
// that counts calls and passes them on to the operating system, except the
// calls it was told to fail.  It restores the table when it goes out of
// scope.  Only one may exist at a time.
//
// A failed call behaves as the real failure would: a failed copy writes
// part of the bytes first, a failed read may deliver part of them
// (shortReadNth), and where a failed close releases the handle all the same
// (POSIX), a failed close closes it.  The injector also keeps account of the
// files opened and the blocks allocated through the seam while it exists,
// so a test can tell that everything was closed and freed again.
//
// The test program's operator new (counting_new.cpp) asks it too: on the
// injector's thread, every allocation outside the seam counts as a call of
// Op::New and fails as planned, by throwing std::bad_alloc as a full heap
// would.  The test's own allocations inside an OwnAllocations scope are
// neither counted nor failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace zem::test {

enum class Op {
    OpenRead,
    OpenWrite,
    Read,
    ReadAt,
    Write,
    Seek,
    Close,
    Flush,
    LastWriteTime,
    FileId,
    NameId,
    Remove,
    Copy,
    Replace,
    GetAttributes,
    SetAttributes,
    Allocate,
    ListFolder,
    StatFile,
    ReadAtMost,
    FolderId,
    StaysInside,
    // The case folding's cache of folder listings (POSIX only).
    FolderStatus,
    ReadFolderNames,
    OpenChangeNotices,
    WatchFolder,
    ReadChangeNotices,
    New,  // operator new, anywhere in the process (counting_new.cpp)
    Count
};

// The operation's name, for messages.
const char* opName(Op op);

class FaultInjector {
public:
    FaultInjector();
    ~FaultInjector();
    FaultInjector(const FaultInjector&) = delete;
    FaultInjector& operator=(const FaultInjector&) = delete;

    // Makes the n-th call of `op` from now on fail (n = 1 is the next call);
    // with `persistent`, every call after it fails as well.
    void failNth(Op op, int n, bool persistent = false);
    // Makes the n-th read (read, readAt or readAtMost) from now on deliver
    // only part of its bytes and report failure, as a read of a file cut
    // short would (readAtMost reports the short count it delivered).
    void shortReadNth(int n);
    // Makes `file` seem cut short after `end` bytes: a readAt that reaches
    // beyond it delivers the bytes before it and reports failure (readAtMost:
    // reports their count).
    void cutFileAt(platform::FileHandle file, std::uint32_t end);
    // Makes the n-th replace from now on happen but report that the folder
    // could not be flushed after it.
    void unsyncedReplaceNth(int n);
    // Clears every planned failure; counting goes on.
    void heal();
    int calls(Op op) const;

    // Files opened through the seam and not closed since this injector was
    // made, and blocks allocated and not released since then.
    // Blocks in `kept` (storage that stays with the library on purpose,
    // such as the handle table's) are not counted.
    std::size_t openFiles() const;
    std::size_t liveBlocks(std::initializer_list<const void*> kept = {}) const;
    // The bytes of those blocks, and the most they came to at any moment
    // since this injector was made.
    std::size_t liveBytes() const;
    std::size_t peakBytes() const;

    // Message boxes are captured here instead of being shown.
    std::vector<std::string> messages;
};

// Exempts the allocations of the test itself (its buffers and records)
// from the count and the failures of Op::New while it exists.
class OwnAllocations {
public:
    OwnAllocations();
    ~OwnAllocations();
    OwnAllocations(const OwnAllocations&) = delete;
    OwnAllocations& operator=(const OwnAllocations&) = delete;
};

// Counts an allocation of operator new on this thread; true when it must
// fail.  Called by counting_new.cpp only.
bool operatorNewFails() noexcept;

}  // namespace zem::test
