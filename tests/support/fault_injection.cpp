/*
 * Counts every platform call except release, fails the planned ones and passes the rest to the
 * system's own table. The FaultInjector constructor clears the file-wide counters, plans and
 * records and then puts the wrappers into the live table; the destructor puts the system's entries
 * back. Operator new reaches the same counters through operatorNewFails, filtered by two
 * thread-local variables. The shared state has no lock, so calls through the table must not
 * overlap while an injector exists.
 */
#include "support/fault_injection.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdlib>
#include <map>
#include <set>

namespace zem::test {
namespace {

// The failure plan of one operation. A single failure uses itself up; a persistent one sets
// failing and lasts until heal or a new failNth for that operation.
struct Plan {
    int countdown = 0;  // 0: no failure planned; 1: the next call fails
    bool persistent = false;
    bool failing = false;  // a persistent failure has begun
};

// Set exactly while an injector exists; the messageBox wrapper needs it to find the vector it
// appends to.
FaultInjector* g_active = nullptr;
// Set on the injector's thread while it exists: operator new counts there.
thread_local bool t_countNew = false;
// Above 0 while the injector or the test allocates for itself.
thread_local int t_ownWork = 0;

// A depth rather than a flag, so scopes can nest: a wrapper called inside a test's OwnAllocations
// goes from 1 to 2 and back to 1, and the test stays exempt.
struct OwnWork {
    OwnWork() { ++t_ownWork; }
    ~OwnWork() { --t_ownWork; }
};
// Indexed by the value of Op. Cleared only by the constructor; heal leaves these counts alone.
std::array<int, std::size_t(Op::Count)> g_calls{};
std::array<Plan, std::size_t(Op::Count)> g_plans{};
// Shared by read, readAt and readAtMost, so the n-th read is counted across all three.
int g_shortReadCountdown = 0;
int g_unsyncedReplaceCountdown = 0;
platform::FileHandle g_cutFile = platform::kInvalidFile;  // ends at g_cutAt for readAt
std::uint64_t g_cutAt = 0;
std::set<platform::FileHandle> g_openFiles;
// Holds the sizes because release is given only the pointer and must know how many bytes to take
// off g_liveBytes.
std::map<void*, std::size_t> g_liveBlocks;  // block -> bytes
std::size_t g_liveBytes = 0, g_peakBytes = 0;

// Counts the call and tells whether it must fail.
bool shouldFail(Op op) {
    // Counted before the decision, so failed calls are in the total too.
    ++g_calls[std::size_t(op)];
    Plan& plan = g_plans[std::size_t(op)];
    if (plan.failing) return true;
    if (plan.countdown == 0) return false;
    // With failNth(op, 3) the countdown goes 3, 2, 1, 0: two calls pass and the third fails. After
    // a single failure it stays at 0 and later calls leave at the check above; after a persistent
    // one failing catches them first.
    if (--plan.countdown > 0) return false;
    plan.failing = plan.persistent;
    return true;
}

// True exactly once per plan: from 2 it gives false, then true, then false for good. The test for
// above 0 keeps an idle countdown from going negative.
bool countdownEnds(int& countdown) { return countdown > 0 && --countdown == 0; }

// The wrappers must forward through this table; going through platform::io() would call the
// wrappers again.
const platform::Io& sys() { return platform::systemIo(); }

platform::FileHandle opened(platform::FileHandle file) noexcept {
    // The insert allocates inside a noexcept function: without this scope a planned Op::New
    // failure would throw here and end the program, and the node would be counted as the library's
    // allocation.
    OwnWork own;
    if (file != platform::kInvalidFile) g_openFiles.insert(file);
    return file;
}

platform::FileHandle openRead(const char* name, bool randomAccess, std::uint64_t* size) noexcept {
    return shouldFail(Op::OpenRead) ? platform::kInvalidFile
                                    : opened(sys().openRead(name, randomAccess, size));
}
platform::FileHandle openWrite(const char* name, platform::WriteOpen how, bool hidden,
                               const char* permissionsFrom) noexcept {
    // A planned failure never reaches the system, so no file is created or changed by it.
    return shouldFail(Op::OpenWrite) ? platform::kInvalidFile
                                     : opened(sys().openWrite(name, how, hidden, permissionsFrom));
}
bool read(platform::FileHandle file, void* buffer, std::uint32_t n) noexcept {
    if (shouldFail(Op::Read)) return false;
    // Reached only when no Op::Read failure was due, so a read failed by that plan does not
    // advance the short-read countdown. Half is rounded down: of 5 bytes 2 arrive, of 1 none.
    if (countdownEnds(g_shortReadCountdown)) {
        if (n > 1) sys().read(file, buffer, n / 2);
        return false;
    }
    return sys().read(file, buffer, n);
}
bool readAt(platform::FileHandle file, std::uint32_t offset, void* buffer,
            std::uint32_t n) noexcept {
    if (shouldFail(Op::ReadAt)) return false;
    if (countdownEnds(g_shortReadCountdown)) {
        if (n > 1) sys().readAt(file, offset, buffer, n / 2);
        return false;
    }
    // Added in 64 bits, since a 32-bit sum near the top of the range would wrap and seem to lie
    // before the cut. With the cut at 100, 20 bytes from offset 90 deliver 10 and fail, while 10
    // bytes from 90 end exactly at the cut and succeed. The cast below fits because the remainder
    // is smaller than n.
    if (file == g_cutFile && std::uint64_t(offset) + n > g_cutAt) {
        if (offset < g_cutAt) sys().readAt(file, offset, buffer, std::uint32_t(g_cutAt - offset));
        return false;
    }
    return sys().readAt(file, offset, buffer, n);
}
std::uint32_t readAtMost(platform::FileHandle file, std::uint32_t offset, void* buffer,
                         std::uint32_t n) noexcept {
    if (shouldFail(Op::ReadAtMost)) return 0;
    if (countdownEnds(g_shortReadCountdown))
        return n > 1 ? sys().readAtMost(file, offset, buffer, n / 2) : 0;
    // The same cut as in readAt, but the shortfall shows only in the count: 20 bytes from offset
    // 90 with the cut at 100 ask the system for 10, and an offset at or past the cut gives 0.
    if (file == g_cutFile && std::uint64_t(offset) + n > g_cutAt)
        return offset < g_cutAt
                   ? sys().readAtMost(file, offset, buffer, std::uint32_t(g_cutAt - offset))
                   : 0;
    return sys().readAtMost(file, offset, buffer, n);
}
bool write(platform::FileHandle file, const void* buffer, std::uint32_t n) noexcept {
    return !shouldFail(Op::Write) && sys().write(file, buffer, n);
}
bool seek(platform::FileHandle file, std::int32_t distance, platform::SeekOrigin origin,
          std::uint32_t limit, std::uint32_t* newPosition) noexcept {
    return !shouldFail(Op::Seek) && sys().seek(file, distance, origin, limit, newPosition);
}
bool close(platform::FileHandle file) noexcept {
    if (shouldFail(Op::Close)) {
        // Where a failed close keeps the handle, it stays open and stays in g_openFiles, so
        // openFiles still reports it until a later close succeeds. Elsewhere the file is really
        // closed, or the test process would leak it.
        if (!platform::kFailedCloseReleases) return false;
        sys().close(file);
        g_openFiles.erase(file);
        return false;
    }
    bool closed = sys().close(file);
    if (closed || platform::kFailedCloseReleases) g_openFiles.erase(file);
    return closed;
}
bool flush(platform::FileHandle file) noexcept {
    return !shouldFail(Op::Flush) && sys().flush(file);
}
bool lastWriteTime(platform::FileHandle file, std::uint64_t* time) noexcept {
    return !shouldFail(Op::LastWriteTime) && sys().lastWriteTime(file, time);
}
bool fileId(platform::FileHandle file, platform::FileId* id) noexcept {
    return !shouldFail(Op::FileId) && sys().fileId(file, id);
}
bool nameId(const char* name, platform::FileId* id) noexcept {
    return !shouldFail(Op::NameId) && sys().nameId(name, id);
}
bool remove(const char* name) noexcept { return !shouldFail(Op::Remove) && sys().remove(name); }

// A failed copy stops half way: it writes the first half of the source.
platform::CopyResult copy(const char* from, platform::FileHandle to) noexcept {
    if (!shouldFail(Op::Copy)) return sys().copy(from, to);
    // Covers the buffer below, whose allocation must not fail inside this noexcept function. The
    // open, read, write and close go straight to the system, so they are neither counted nor
    // recorded in g_openFiles.
    OwnWork own;
    std::uint64_t size = 0;
    platform::FileHandle in = sys().openRead(from, false, &size);
    if (in == platform::kInvalidFile) return platform::CopyResult::Failed;
    // A source of 5 bytes leaves 2 in the target; one of 0 or 1 bytes leaves nothing.
    if (size > 1) {
        std::vector<char> half(size / 2);
        if (sys().readAt(in, 0, half.data(), std::uint32_t(half.size())))
            sys().write(to, half.data(), std::uint32_t(half.size()));
    }
    sys().close(in);
    return platform::CopyResult::Failed;
}
platform::ReplaceResult replace(const char* from, const char* to) noexcept {
    if (shouldFail(Op::Replace)) return platform::ReplaceResult::Failed;
    platform::ReplaceResult result = sys().replace(from, to);
    // The real replace has already happened, so the new file is in place when NotSynced is
    // reported. The countdown also advances on a replace that really failed; that result is then
    // passed on unchanged and the plan is used up.
    if (countdownEnds(g_unsyncedReplaceCountdown) && result == platform::ReplaceResult::Replaced)
        return platform::ReplaceResult::NotSynced;
    return result;
}
std::uint32_t getAttributes(const char* name) noexcept {
    return shouldFail(Op::GetAttributes) ? platform::kNoFile : sys().getAttributes(name);
}
bool setAttributes(const char* name, std::uint32_t attributes) noexcept {
    return !shouldFail(Op::SetAttributes) && sys().setAttributes(name, attributes);
}
void* allocate(std::size_t bytes) noexcept {
    if (shouldFail(Op::Allocate)) return nullptr;
    void* block = sys().allocate(bytes);
    // Starts after the system's allocate, so it exempts just the map's own node. That insert must
    // not throw out of a noexcept function.
    OwnWork own;
    if (block) {
        g_liveBlocks.emplace(block, bytes);
        g_liveBytes += bytes;
        // Only ever raised here: allocating 100 and 50, releasing the 100 and allocating 20 leaves
        // 70 live bytes and a peak of 150.
        g_peakBytes = std::max(g_peakBytes, g_liveBytes);
    }
    return block;
}
void release(void* block) noexcept {
    // A block allocated before this injector existed is not in the map; it is still released, but
    // leaves the totals alone. Release has no Op, so it is not counted and cannot be made to fail.
    if (const auto at = g_liveBlocks.find(block); at != g_liveBlocks.end()) {
        g_liveBytes -= at->second;
        g_liveBlocks.erase(at);
    }
    sys().release(block);
}
platform::ListResult listFolder(const char* folder, platform::FolderVisitor visit,
                                void* context) noexcept {
    return shouldFail(Op::ListFolder) ? platform::ListResult::Failed
                                      : sys().listFolder(folder, visit, context);
}
bool statFile(const char* name, std::uint64_t* size, std::uint64_t* fileTime) noexcept {
    return !shouldFail(Op::StatFile) && sys().statFile(name, size, fileTime);
}
bool folderId(const char* name, platform::FileId* id) noexcept {
    return !shouldFail(Op::FolderId) && sys().folderId(name, id);
}
bool staysInside(const char* folder, const char* name) noexcept {
    return !shouldFail(Op::StaysInside) && sys().staysInside(folder, name);
}
#if !defined(_WIN32)
// A failed stat of a folder is one that could not tell; a failed reading of
// notices loses them.
platform::StatusResult folderStatus(const char* folder, platform::FolderStatus* status) noexcept {
    return shouldFail(Op::FolderStatus) ? platform::StatusResult::Failed
                                        : sys().folderStatus(folder, status);
}
platform::NamesResult readFolderNames(const char* folder, platform::NameVisitor visit,
                                      void* context, platform::FolderStatus* status) noexcept {
    return shouldFail(Op::ReadFolderNames) ? platform::NamesResult::Failed
                                           : sys().readFolderNames(folder, visit, context, status);
}
int openChangeNotices() noexcept {
    return shouldFail(Op::OpenChangeNotices) ? -1 : sys().openChangeNotices();
}
int watchFolder(int notices, const char* folder) noexcept {
    return shouldFail(Op::WatchFolder) ? -1 : sys().watchFolder(notices, folder);
}
platform::NoticesResult readChangeNotices(int notices, platform::WatchVisitor visit,
                                          void* context) noexcept {
    return shouldFail(Op::ReadChangeNotices) ? platform::NoticesResult::Lost
                                             : sys().readChangeNotices(notices, visit, context);
}
#endif
void messageBox(const char* text, const char* caption) noexcept {
    OwnWork own;
    g_active->messages.push_back(std::string(caption) + "\n" + text);
}

}  // namespace

const char* opName(Op op) {
    // Must stay in the order of Op. The assertion below checks only the number of names, so two
    // swapped entries would go unnoticed.
    static const char* const names[] = {"openRead",
                                        "openWrite",
                                        "read",
                                        "readAt",
                                        "write",
                                        "seek",
                                        "close",
                                        "flush",
                                        "lastWriteTime",
                                        "fileId",
                                        "nameId",
                                        "remove",
                                        "copy",
                                        "replace",
                                        "getAttributes",
                                        "setAttributes",
                                        "allocate",
                                        "listFolder",
                                        "statFile",
                                        "readAtMost",
                                        "folderId",
                                        "staysInside",
                                        "folderStatus",
                                        "readFolderNames",
                                        "openChangeNotices",
                                        "watchFolder",
                                        "readChangeNotices",
                                        "operator new"};
    static_assert(sizeof names / sizeof names[0] == std::size_t(Op::Count));
    return names[std::size_t(op)];
}

FaultInjector::FaultInjector() {
    assert(!g_active && "one FaultInjector at a time");
    // The state is reset before any wrapper is installed, so nothing left from an earlier injector
    // can affect the first call.
    g_active = this;
    g_calls = {};
    g_plans = {};
    g_shortReadCountdown = 0;
    g_unsyncedReplaceCountdown = 0;
    g_cutFile = platform::kInvalidFile;
    g_openFiles.clear();
    g_liveBlocks.clear();
    g_liveBytes = g_peakBytes = 0;
    // The live table, changed in place entry by entry. A wrapper defined above has no effect until
    // it is assigned here.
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
    io.fileId = fileId;
    io.nameId = nameId;
    io.remove = remove;
    io.copy = copy;
    io.replace = replace;
    io.getAttributes = getAttributes;
    io.setAttributes = setAttributes;
    io.allocate = allocate;
    io.release = release;
    io.messageBox = messageBox;
    io.listFolder = listFolder;
    io.statFile = statFile;
    io.readAtMost = readAtMost;
    io.folderId = folderId;
    io.staysInside = staysInside;
#if !defined(_WIN32)
    io.folderStatus = folderStatus;
    io.readFolderNames = readFolderNames;
    io.openChangeNotices = openChangeNotices;
    io.watchFolder = watchFolder;
    io.readChangeNotices = readChangeNotices;
#endif
    // Comes last so that the setup itself is not counted as Op::New.
    t_countNew = true;
}

FaultInjector::~FaultInjector() {
    // Undone in reverse: counting stops first, and g_active is cleared only after the table no
    // longer leads to the messageBox wrapper, which dereferences it.
    t_countNew = false;
    platform::io() = platform::systemIo();
    g_active = nullptr;
}

void FaultInjector::failNth(Op op, int n, bool persistent) {
    // Replaces any earlier plan for this operation, even a persistent failure that has begun; n =
    // 0 therefore cancels it. The count of calls is not reset, so n is relative to now.
    g_plans[std::size_t(op)] = Plan{n, persistent, false};
}

void FaultInjector::shortReadNth(int n) { g_shortReadCountdown = n; }

void FaultInjector::cutFileAt(platform::FileHandle file, std::uint32_t end) {
    // One file at a time: a second call moves the cut to the new file and the first reads whole
    // again.
    g_cutFile = file;
    g_cutAt = end;
}

void FaultInjector::unsyncedReplaceNth(int n) { g_unsyncedReplaceCountdown = n; }

void FaultInjector::heal() {
    // The call counts and the records of open files and live blocks are kept, so a test can heal
    // and still check for leaks from the failed part.
    g_plans = {};
    g_shortReadCountdown = 0;
    g_unsyncedReplaceCountdown = 0;
    g_cutFile = platform::kInvalidFile;
}

int FaultInjector::calls(Op op) const { return g_calls[std::size_t(op)]; }

std::size_t FaultInjector::openFiles() const { return g_openFiles.size(); }
std::size_t FaultInjector::liveBlocks(std::initializer_list<const void*> kept) const {
    std::size_t n = g_liveBlocks.size();
    // Null pointers and blocks that are not live take nothing off: with 3 live blocks, a kept list
    // of one of them and a null gives 2. List a block once, as each mention is subtracted.
    for (const void* block : kept)
        n -= block && g_liveBlocks.count(const_cast<void*>(block)) ? 1 : 0;
    return n;
}

std::size_t FaultInjector::liveBytes() const { return g_liveBytes; }
std::size_t FaultInjector::peakBytes() const { return g_peakBytes; }

// Uses the same depth as OwnWork, and is likewise per thread: it exempts only the thread that made
// it.
OwnAllocations::OwnAllocations() { ++t_ownWork; }
OwnAllocations::~OwnAllocations() { --t_ownWork; }

// The order matters: shouldFail counts, so it must run only after both thread-local tests. Exempt
// allocations and those of other threads then neither raise the count nor use up a planned
// failure.
bool operatorNewFails() noexcept { return t_countNew && t_ownWork == 0 && shouldFail(Op::New); }

}  // namespace zem::test
