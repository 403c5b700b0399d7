// The platform seam: every file, memory, lock and message-box service the
// library uses, and nothing else of the operating system.  This folder is
// the bottom layer: it includes nothing else of the library.
//
// The file and memory services are one table of function pointers
// (io_table.cpp), whose entries platform_posix.cpp or platform_win32.cpp
// implement (os.h).  Every caller goes through `platform::io()`, so a test
// can replace one entry (see tests/support/fault_injection.h) and make the
// n-th call of any entry fail.  The release build pays one indirect call.
//
// The lock is not in the table: it cannot fail, and tests have no reason to
// replace it.
//
// No entry throws: each is noexcept, and reports every failure, an
// allocation that the case folding could not make included, by its result.
// Names are built in fixed buffers, so that an entry called on a failure
// path (removing a temporary file after an allocation failed) allocates
// nothing when the name exists as given.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zem::platform {

// An open file.  Opaque; the only value with a meaning is kInvalidFile.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kInvalidFile = -1;

// Attribute bits, with the values Windows gives them.  On POSIX the read-only
// bit is the absence of the owner's write permission; the hidden bit has no
// equivalent there and is ignored.
inline constexpr std::uint32_t kAttrReadOnly = 0x01;
inline constexpr std::uint32_t kAttrHidden = 0x02;
inline constexpr std::uint32_t kAttrFolder = 0x10;
inline constexpr std::uint32_t kAttrDevice = 0x40;  // POSIX: a pipe, a device, a socket
inline constexpr std::uint32_t kAttrNormal = 0x80;
inline constexpr std::uint32_t kNoFile = 0xFFFFFFFFu;  // getAttributes: missing

enum class SeekOrigin : int { Begin = 0, Current = 1, End = 2 };

// How openWrite treats what stands at the name.
enum class WriteOpen : int {
    Overlay,    // open an existing file as it is, or create one
    Truncate,   // open an existing file emptied, or create one
    CreateNew,  // create a file; fail when anything (a link included) stands there
};

// What copy did.  Failed may leave part of the bytes written.
enum class CopyResult : int {
    Copied,
    Missing,  // `from` does not exist; nothing was written
    Failed,   // anything else stopped the copy, possibly half way
};

// What replace did.  Once it reports anything but Failed, `to` holds the new
// content, whatever else went wrong afterwards.
enum class ReplaceResult : int {
    Failed,     // nothing changed: `to` is as it was, `from` still exists
    Replaced,   // replaced and made durable
    NotSynced,  // replaced, but the folder's entry could not be flushed
};

// Whether a close that reports failure has still released the handle.  POSIX
// close(2) frees the descriptor even when it reports an error, so closing it
// again could close another file that received the same number; a failed
// CloseHandle leaves the handle open.
#if defined(_WIN32)
inline constexpr bool kFailedCloseReleases = false;
#else
inline constexpr bool kFailedCloseReleases = true;
#endif

// Whether ':' ends a drive's part of a name ("C:save.dat"), as on Windows.
#if defined(_WIN32)
inline constexpr bool kDriveSeparator = true;
#else
inline constexpr bool kDriveSeparator = false;
#endif

// One name in a folder, as listFolder reports it.  `name` is valid only
// during the call that receives it.
struct FolderEntry {
    const char* name;    // the leaf name, as the system spells it
    std::uint64_t size;  // bytes of a file; 0 for a folder
    bool folder;         // a folder itself, not a link to one
};
// Receives one FolderEntry; false stops the listing, which then fails.
using FolderVisitor = bool (*)(const FolderEntry& entry, void* context) noexcept;

enum class ListResult : int { Listed, Missing, Failed };

// What tells one file from another, whatever name it is reached by: the
// device and inode on POSIX, the volume serial number and file index on
// Windows.
struct FileId {
    std::uint64_t volume = 0, file = 0;
    bool operator==(const FileId&) const = default;
};

#if !defined(_WIN32)
// What the case folding's cache of folder listings (POSIX only: Windows folds
// case itself) learns of a folder by a stat: which folder it is, and its
// change and modification times.
struct FolderTime {
    std::int64_t seconds = 0, nanoseconds = 0;
    bool operator==(const FolderTime&) const = default;
};
struct FolderStatus {
    FileId id;
    FolderTime changed, modified;
};
// Receives one name of a folder; false stops the reading, which then fails.
using NameVisitor = bool (*)(const char* name, void* context) noexcept;
// Receives the watch a change notice names.
using WatchVisitor = void (*)(int watch, void* context) noexcept;

// What readFolderNames did.  Denied: the folder exists but the process may
// not list it (it may still pass through it to a name inside).
enum class NamesResult : int { Listed, Missing, Denied, Failed };
// What folderStatus found: a folder; nothing, or something else than a
// folder; or nothing it could tell (the name could not be examined).
enum class StatusResult : int { Folder, NotFolder, Failed };
// What readChangeNotices did.  Lost: notices may have been missed (the
// queue overflowed or could not be read), so no listing can be trusted.
enum class NoticesResult : int { Read, Lost };
#endif

struct Io {
    // Opens an existing regular file for reading; others may read it but not
    // write or delete it.  `randomAccess` is a caching hint (archives).
    // Anything else (a folder, a pipe, a device) fails at once, without
    // waiting for a writer.  `size` (may be null) receives the file's length,
    // learnt by the same calls that tell a regular file, so that a loose open
    // and close take three system calls on POSIX (open, fstat, close).
    FileHandle (*openRead)(const char* name, bool randomAccess, std::uint64_t* size) noexcept;
    // Opens a regular file for writing, unshared, as `how` says; anything
    // else that stands at the name fails at once.  `hidden`: the attribute a
    // newly created file receives.  `permissionsFrom` (CreateNew only, may be
    // null): a file whose permission bits, and owner and group where the
    // process may set them, the new file receives; without one, or when it
    // cannot be examined, the new file gets the system's default.
    FileHandle (*openWrite)(const char* name, WriteOpen how, bool hidden,
                            const char* permissionsFrom) noexcept;
    // Read or write exactly n bytes at the file position; anything less is
    // a failure.
    bool (*read)(FileHandle file, void* buffer, std::uint32_t n) noexcept;
    bool (*write)(FileHandle file, const void* buffer, std::uint32_t n) noexcept;
    // Reads exactly n bytes at an absolute offset, in one call where the
    // system allows; the file position afterwards is unspecified.
    bool (*readAt)(FileHandle file, std::uint32_t offset, void* buffer, std::uint32_t n) noexcept;
    // Moves the file position `distance` bytes from `origin` and stores the
    // new position, when that place lies in 0..limit.  Any other place is
    // refused before the position moves, so a failed seek leaves it where
    // it was.
    bool (*seek)(FileHandle file, std::int32_t distance, SeekOrigin origin, std::uint32_t limit,
                 std::uint32_t* newPosition) noexcept;
    // False when the system reports an error; see kFailedCloseReleases for
    // whether the handle is gone all the same.
    bool (*close)(FileHandle file) noexcept;
    // Flushes written data to the device.
    bool (*flush)(FileHandle file) noexcept;
    // Last-write time as a FILETIME count (100 ns since 1601-01-01 UTC).
    bool (*lastWriteTime)(FileHandle file, std::uint64_t* fileTime) noexcept;
    // The identity of an open file.
    bool (*fileId)(FileHandle file, FileId* id) noexcept;
    // The identity of what stands at `name`: a link itself, never what it
    // points to.  False when nothing is there or it cannot be examined.
    bool (*nameId)(const char* name, FileId* id) noexcept;

    // Removes a file, or a link itself (never what it points to).
    bool (*remove)(const char* name) noexcept;
    // Copies the whole regular file `from` into `to` at its position, then
    // moves `to`'s position back to 0.  Its buffer comes from `allocate`.
    CopyResult (*copy)(const char* from, FileHandle to) noexcept;
    // Replaces `to` by `from` in one atomic step and makes it durable.
    ReplaceResult (*replace)(const char* from, const char* to) noexcept;
    // kNoFile when missing; kAttrFolder or kAttrDevice set when the name
    // (a link followed) is a folder or anything else that is no regular file.
    std::uint32_t (*getAttributes)(const char* name) noexcept;
    bool (*setAttributes)(const char* name, std::uint32_t attributes) noexcept;

    void* (*allocate)(std::size_t bytes) noexcept;  // nullptr on failure
    void (*release)(void* block) noexcept;

    // A modal box with one OK button (standard error on POSIX).
    void (*messageBox)(const char* text, const char* caption) noexcept;

    // Calls `visit` once for each regular file and folder in `folder` ("" is
    // the working folder), in no set order: "." and ".." are left out, a
    // link to a file counts as that file, a link to a folder is left out so
    // that a walk down the tree cannot loop.  Missing when the folder does
    // not exist; Failed when it cannot be read or `visit` returned false.
    // A name the system does not find as given is found as the other
    // entries find it (case folding on POSIX).
    ListResult (*listFolder)(const char* folder, FolderVisitor visit, void* context) noexcept;

    // The size and last-write time (FILETIME count) of the regular file
    // that openRead would open at `name`, found as it finds it, without
    // opening it.  False when there is none (a folder, a device, nothing).
    bool (*statFile)(const char* name, std::uint64_t* size, std::uint64_t* fileTime) noexcept;

    // Reads at most n (n > 0) bytes at an absolute offset, in one call where
    // the system allows, and returns how many it read: fewer than n when the
    // file ends sooner or a later part of the read fails, 0 when not even the
    // first byte could be read.  For reading ahead: the bytes past those a
    // caller needs may be missing without that being an error.
    std::uint32_t (*readAtMost)(FileHandle file, std::uint32_t offset, void* buffer,
                                std::uint32_t n) noexcept;

    // The identity of the folder that holds the last component of `name`,
    // found as openWrite finds it (links followed, case folded): what,
    // with that component, names a file whether or not it exists yet.
    // False when there is no such folder or it cannot be examined.
    bool (*folderId)(const char* name, FileId* id) noexcept;
    // Whether the relative `name`, found below `folder` as openWrite finds
    // it, stays inside `folder`: no ".." and no link on the way leads out of
    // it (links that stay inside are followed), and a link at the last
    // component leads to an existing file or folder inside it.  A last
    // component that does not exist, in a folder inside, stays inside.
    // False when it leaves, or when that cannot be told.
    bool (*staysInside)(const char* folder, const char* name) noexcept;

#if !defined(_WIN32)
    // The case folding's cache of folder listings (case_fold_posix.cpp,
    // folder_cache_posix.cpp).  Names are used as given: no '\' turned into
    // '/', no case folding.

    // The status of the folder at `folder` (a link followed), filled when
    // the result is Folder.
    StatusResult (*folderStatus)(const char* folder, FolderStatus* status) noexcept;
    // Calls `visit` for every name in `folder` but "." and "..", in no set
    // order, and fills `status` from the folder that was read.
    NamesResult (*readFolderNames)(const char* folder, NameVisitor visit, void* context,
                                   FolderStatus* status) noexcept;
    // Change notices (inotify on Linux): a queue of notices, -1 where the
    // system has none or no more can be had; a watch on a folder for names
    // coming and going and the folder itself deleted or moved, -1 when it
    // cannot be placed or would miss changes (network and FUSE file systems,
    // whose folders change without notices); and the reading, without
    // waiting, of every notice pending, each reported by the watch it names.
    int (*openChangeNotices)() noexcept;
    int (*watchFolder)(int notices, const char* folder) noexcept;
    void (*unwatchFolder)(int notices, int watch) noexcept;
    NoticesResult (*readChangeNotices)(int notices, WatchVisitor visit, void* context) noexcept;
    void (*closeChangeNotices)(int notices) noexcept;
#endif
};

// The table in force.  Tests may overwrite entries; the library never does.
Io& io();
// The operating system's own table, for tests that wrap its entries.
const Io& systemIo();

// Closes a file that nobody will try to close again.  Where a failed close
// leaves the handle open and still ours (Windows), it is closed once more;
// one refused twice is left to the process's end.
inline void closeForGood(FileHandle file) noexcept {
    if (!io().close(file) && !kFailedCloseReleases) io().close(file);
}

// Loose names on POSIX: when a name is not found as given, each component is
// looked up in its folder without regard to ASCII case (see
// case_fold_posix.cpp).  On by default.  Windows folds case itself, so
// there the switch changes nothing.
void setLooseCaseFold(bool on);
// Names in UTF-8 (true) or in the system's ANSI code page (false, the
// default) on Windows, where the first go through the wide calls.  POSIX
// names are bytes, which the system takes as they are: there the switch
// changes nothing and utf8Names() stays false.
void setUtf8Names(bool on);
bool utf8Names();
// Folder listings the case folding has read so far (for tests of its cache;
// always 0 on Windows).
std::uint64_t caseFoldListings();
// For tests: empties the case folding's cache of folder listings and, with
// `on` false, keeps change notices from being used from then on, so that
// every folder is checked by its times, as on a system without them.  With
// `on` true (the default) the next lookup opens a queue of notices afresh.
// Nothing in the library calls it; Windows has no such cache.
void setCaseFoldNotices(bool on);

// Whether two last components of names (the bytes after the last
// separator) name the same file in one folder, as the system compares
// them: on Windows without regard to case (trailing dots and spaces, which
// the system drops, ignored); on POSIX byte for byte, or without regard to
// ASCII case while the case folding is on, since it may then find either
// spelling for the other.
bool sameLeafName(const char* a, std::size_t aLength, const char* b, std::size_t bLength) noexcept;

// For tests: resolves names below the write folder by walking their
// components one by one (staysInside), even where the system could resolve
// them in one call (openat2 on Linux).  Nothing in the library calls it.
void setBeneathWalk(bool forced);

// The process-wide re-entrant lock.  Constructed and destroyed with the
// library's state; the owning thread may enter it again while holding it.
class GlobalLock {
public:
    GlobalLock();
    ~GlobalLock();
    GlobalLock(const GlobalLock&) = delete;
    GlobalLock& operator=(const GlobalLock&) = delete;
    void enter();
    void leave();

private:
    // A fixed alignment, not std::max_align_t: on 32-bit mingw-w64 that type
    // is 8- or 16-byte aligned depending on which <stddef.h> (the compiler's
    // or mingw's) a file included first, and files that disagree would see
    // LibraryState's members at different offsets.
    alignas(16) unsigned char storage_[64];
};

}  // namespace zem::platform
