// The platform seam on POSIX systems.
//
// It gives the results the library expects from Windows:
//  - names are passed as given, except that '\' becomes '/', since hosts
//    written for Windows separate folders with backslashes;
//  - a name not found as given is looked up again without regard to ASCII
//    case (case_fold_posix.cpp), as Windows would find it; a file that is
//    created keeps its name as given, in the folder found;
//  - the read-only attribute is the absence of the owner's write permission;
//    the hidden attribute has no equivalent and is ignored;
//  - only regular files are opened, and opening never waits (a pipe with no
//    writer fails at once);
//  - Windows' share modes have no POSIX equivalent and are not imitated;
//  - the message box writes its caption and text to standard error.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <string>

#include "base/ascii_case.h"
#include "platform/case_fold.h"
#include "platform/folder_posix.h"
#include "platform/os.h"
#include "platform/platform.h"

namespace zem::platform {
namespace os {

// Whether a failed call's errno says that a component was not there, the one
// case in which the name folded for case may name something else.
static bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

// A name in the system's form.  Built in place, so that no call through the
// seam allocates for a name that exists as given: a name that does not fit
// is refused like a missing file.
class NativeName {
public:
    explicit NativeName(const char* name) noexcept {
        std::size_t n = std::strlen(name);
        if (n >= sizeof path_) return;
        for (std::size_t i = 0; i < n; ++i) path_[i] = name[i] == '\\' ? '/' : name[i];
        path_[n] = '\0';
        ok_ = true;
    }
    explicit operator bool() const { return ok_; }
    const char* c_str() const { return path_; }

    // Makes this the name to use for an existing file or folder: itself
    // when lstat finds it, else its folded form when there is one
    // (`forCreate`: the folders on the way folded, a missing leaf kept as
    // given).  Only the folding allocates; when it cannot, or cannot read a
    // folder on the way, the name is refused, since the file it finds may
    // not be the one the host means.
    void findExisting(bool forCreate = false) noexcept {
        struct stat st;
        std::string folded;
        if (!ok_ || ::lstat(path_, &st) == 0 || !missing(errno)) return;
        if (!foldPath(path_, folded, forCreate)) {
            if (foldUnknown(errno)) ok_ = false;
            return;
        }
        if (folded.size() >= sizeof path_)
            ok_ = false;
        else
            std::memcpy(path_, folded.c_str(), folded.size() + 1);
    }

private:
    char path_[PATH_MAX];
    bool ok_ = false;
};

static FileHandle toHandle(int fd) { return fd < 0 ? kInvalidFile : FileHandle(fd); }
static int toFd(FileHandle h) { return int(h); }

static int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens a regular file, never waiting: O_NONBLOCK keeps the open of a pipe
// from waiting for its other end, and anything that is not a regular file is
// closed again at once.  When `st` is given, it receives the file's status.
//
// A descriptor for reading keeps O_NONBLOCK: reading a regular file never
// waits for data that is not there, so the flag changes nothing for it (only
// pipes, FIFOs, sockets and devices heed it, and those are refused here),
// and clearing it would cost two fcntl calls per open.  A descriptor for
// writing is made blocking again, as a file that is written expects.
static int openRegular(const char* path, int flags, mode_t mode = 0, struct stat* st = nullptr) {
    int fd = openRetrying(path, flags | O_NONBLOCK, mode);
    if (fd < 0) return -1;
    struct stat own;
    if (!st) st = &own;
    const bool reading = (flags & O_ACCMODE) == O_RDONLY;
    int status = reading ? 0 : ::fcntl(fd, F_GETFL);
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || status < 0 ||
        (!reading && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)) {
        ::close(fd);
        errno = EINVAL;  // exists, but is refused
        return -1;
    }
    return fd;
}

// One open and one fstat: the size comes with the check for a regular file.
// The name as given is always opened first; only when it is missing does
// the case folding say which other spelling to open.
FileHandle openRead(const char* name, bool randomAccess, std::uint64_t* size) noexcept {
    NativeName path(name);
    if (!path) return kInvalidFile;
    struct stat st;
    std::string folded;
    int fd = openRegular(path.c_str(), O_RDONLY, 0, &st);
    if (fd < 0 && missing(errno) && foldPath(path.c_str(), folded, false))
        fd = openRegular(folded.c_str(), O_RDONLY, 0, &st);
    if (fd < 0) return kInvalidFile;
#ifdef POSIX_FADV_RANDOM
    if (randomAccess) ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
#else
    (void)randomAccess;
#endif
    if (size) *size = std::uint64_t(st.st_size);
    return toHandle(fd);
}

// CreateNew makes the file with O_EXCL | O_NOFOLLOW, so nothing that stands
// at the name, a link least of all, is ever opened or followed.  The file is
// created with at most the model's permission bits (the umask can only take
// more away), then given exactly those bits and, where the process may, the
// model's owner and group; owner first, since a change of owner may clear
// the set-id bits.
FileHandle openWrite(const char* name, WriteOpen how, bool /*hidden*/,
                     const char* permissionsFrom) noexcept {
    NativeName path(name);
    if (!path) return kInvalidFile;
    std::string folded;
    if (how != WriteOpen::CreateNew) {
        int flags = O_WRONLY | (how == WriteOpen::Truncate ? O_TRUNC : 0);
        if (!caseFoldOn()) return toHandle(openRegular(path.c_str(), flags | O_CREAT, 0666));
        // An existing file under another case is written, not shadowed by a
        // new one: the name as given is tried without creating it first.
        int fd = openRegular(path.c_str(), flags);
        if (fd < 0 && missing(errno)) {
            const bool found = foldPath(path.c_str(), folded, true);
            if (found || !foldUnknown(errno))
                fd = openRegular(found ? folded.c_str() : path.c_str(), flags | O_CREAT, 0666);
        }
        return toHandle(fd);
    }
    struct stat model;
    bool haveModel = false;
    if (permissionsFrom) {
        NativeName from(permissionsFrom);
        from.findExisting();
        haveModel = from && ::stat(from.c_str(), &model) == 0 && S_ISREG(model.st_mode);
    }
    mode_t mode = haveModel ? (model.st_mode & 0777) : 0666;
    const int exclusive = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    int fd = openRetrying(path.c_str(), exclusive, mode);
    if (fd < 0 && missing(errno) && foldPath(path.c_str(), folded, true))
        fd = openRetrying(folded.c_str(), exclusive, mode);
    if (fd < 0) return kInvalidFile;
    if (haveModel) {
        if (::fchown(fd, model.st_uid, model.st_gid) != 0) {
            // Not allowed to give the file away: the creator's own is fine.
        }
        ::fchmod(fd, model.st_mode & 07777);
    }
    return toHandle(fd);
}

bool read(FileHandle file, void* buffer, std::uint32_t n) noexcept {
    auto* p = static_cast<unsigned char*>(buffer);
    while (n > 0) {
        ssize_t got = ::read(toFd(file), p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= std::uint32_t(got);
    }
    return true;
}

bool readAt(FileHandle file, std::uint32_t offset, void* buffer, std::uint32_t n) noexcept {
    auto* p = static_cast<unsigned char*>(buffer);
    off_t at = off_t(offset);
    while (n > 0) {
        ssize_t got = ::pread(toFd(file), p, n, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        at += got;
        n -= std::uint32_t(got);
    }
    return true;
}

std::uint32_t readAtMost(FileHandle file, std::uint32_t offset, void* buffer,
                         std::uint32_t n) noexcept {
    auto* p = static_cast<unsigned char*>(buffer);
    std::uint32_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(toFd(file), p + done, n - done, off_t(offset) + done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the end of the file, or a failure after `done` bytes
        done += std::uint32_t(got);
    }
    return done;
}

bool write(FileHandle file, const void* buffer, std::uint32_t n) noexcept {
    auto* p = static_cast<const unsigned char*>(buffer);
    while (n > 0) {
        ssize_t put = ::write(toFd(file), p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= std::uint32_t(put);
    }
    return true;
}

// The place is worked out first (the position asked for without moving, or
// the size), so that only a place within the limit is ever sought.
bool seek(FileHandle file, std::int32_t distance, SeekOrigin origin, std::uint32_t limit,
          std::uint32_t* newPosition) noexcept {
    const int fd = toFd(file);
    std::int64_t base = 0;
    if (origin == SeekOrigin::Current) {
        base = std::int64_t(::lseek(fd, 0, SEEK_CUR));
    } else if (origin == SeekOrigin::End) {
        struct stat st;
        base = ::fstat(fd, &st) == 0 ? std::int64_t(st.st_size) : -1;
    }
    if (base < 0) return false;
    const std::int64_t place = base + distance;
    if (place < 0 || place > std::int64_t(limit)) return false;
    if (::lseek(fd, off_t(place), SEEK_SET) != off_t(place)) return false;
    *newPosition = std::uint32_t(place);
    return true;
}

// The descriptor is released even when close reports an error (EINTR
// included, on Linux), so it is never closed twice.
bool close(FileHandle file) noexcept { return ::close(toFd(file)) == 0; }

bool flush(FileHandle file) noexcept { return ::fsync(toFd(file)) == 0; }

// FILETIME counts 100 ns intervals from 1601-01-01; the Unix epoch lies
// 11,644,473,600 seconds later.
bool lastWriteTime(FileHandle file, std::uint64_t* fileTime) noexcept {
    struct stat st;
    if (::fstat(toFd(file), &st) != 0) return false;
    std::int64_t ticks =
        (std::int64_t(st.st_mtim.tv_sec) + 11644473600LL) * 10000000LL + st.st_mtim.tv_nsec / 100;
    if (ticks < 0) return false;
    *fileTime = std::uint64_t(ticks);
    return true;
}

bool fileId(FileHandle file, FileId* id) noexcept {
    struct stat st;
    if (::fstat(toFd(file), &st) != 0) return false;
    *id = {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
    return true;
}

bool nameId(const char* name, FileId* id) noexcept {
    NativeName given(name);
    struct stat st;
    given.findExisting();
    if (!given || ::lstat(given.c_str(), &st) != 0) return false;
    *id = {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
    return true;
}

// The folder is the name up to its last '/', "." when it has none.
bool folderId(const char* name, FileId* id) noexcept {
    NativeName given(name);
    if (!given) return false;
    char folder[PATH_MAX];
    const char* path = given.c_str();
    const char* slash = std::strrchr(path, '/');
    const std::size_t n = !slash ? 0 : slash == path ? 1 : std::size_t(slash - path);
    std::memcpy(folder, n ? path : ".", n ? n : 1);
    folder[n ? n : 1] = '\0';
    NativeName found(folder);
    found.findExisting();
    struct stat st;
    if (!found || ::stat(found.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    *id = {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
    return true;
}

bool remove(const char* name) noexcept {
    NativeName given(name);
    given.findExisting();
    if (!given) return false;
    const char* path = given.c_str();
    struct stat st;
    if (::lstat(path, &st) != 0 || S_ISDIR(st.st_mode)) return false;
    return ::unlink(path) == 0;
}

CopyResult copy(const char* from, FileHandle to) noexcept {
    NativeName source(from);
    if (!source) return CopyResult::Failed;
    int in = openRegular(source.c_str(), O_RDONLY);
    if (in < 0) {
        int error = errno;
        std::string folded;
        if (missing(error) && foldPath(source.c_str(), folded, false)) {
            in = openRegular(folded.c_str(), O_RDONLY);
            error = errno;
        } else if (foldUnknown(errno)) {
            error = errno;  // the source may exist under another case
        }
        if (in < 0) return error == ENOENT ? CopyResult::Missing : CopyResult::Failed;
    }
    // The buffer comes through the seam, not from the stack: a host thread
    // may have little stack to spare.
    char* buffer = static_cast<char*>(io().allocate(kCopyChunk));
    bool ok = buffer != nullptr;
    while (ok) {
        ssize_t got = ::read(in, buffer, kCopyChunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        if (!write(to, buffer, std::uint32_t(got))) {
            ok = false;
            break;
        }
    }
    io().release(buffer);
    ::close(in);
    return ok && ::lseek(toFd(to), 0, SEEK_SET) == 0 ? CopyResult::Copied : CopyResult::Failed;
}

// Flushes the folder that holds `path`, so that a rename in it survives a
// crash.  A folder the process may write but not read cannot be opened for
// this; the rename has happened all the same.
static bool syncFolderOf(const char* path) {
    char folder[PATH_MAX] = ".";
    if (const char* slash = std::strrchr(path, '/')) {
        std::size_t n = slash == path ? 1 : std::size_t(slash - path);
        std::memcpy(folder, path, n);
        folder[n] = '\0';
    }
    int fd = openRetrying(folder, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The target found without regard to case is the one replaced; a target
// that exists under no case is made in the folder found.
ReplaceResult replace(const char* from, const char* to) noexcept {
    NativeName givenSource(from), givenTarget(to);
    givenSource.findExisting();
    givenTarget.findExisting(true);
    if (!givenSource || !givenTarget) return ReplaceResult::Failed;
    const char* source = givenSource.c_str();
    const char* target = givenTarget.c_str();
    if (::rename(source, target) != 0) return ReplaceResult::Failed;
    return syncFolderOf(target) ? ReplaceResult::Replaced : ReplaceResult::NotSynced;
}

std::uint32_t getAttributes(const char* name) noexcept {
    NativeName path(name);
    struct stat st;
    std::string folded;
    if (!path) return kNoFile;
    if (::stat(path.c_str(), &st) != 0 &&
        (!missing(errno) || !foldPath(path.c_str(), folded, false) ||
         ::stat(folded.c_str(), &st) != 0))
        return kNoFile;
    std::uint32_t attributes = (st.st_mode & S_IWUSR) ? 0 : kAttrReadOnly;
    if (S_ISDIR(st.st_mode))
        attributes |= kAttrFolder;
    else if (!S_ISREG(st.st_mode))
        attributes |= kAttrDevice;
    return attributes ? attributes : kAttrNormal;
}

bool setAttributes(const char* name, std::uint32_t attributes) noexcept {
    NativeName given(name);
    given.findExisting();
    if (!given) return false;
    const char* path = given.c_str();
    struct stat st;
    if (::stat(path, &st) != 0) return false;
    mode_t mode = st.st_mode & 07777;
    mode =
        (attributes & kAttrReadOnly) ? mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH) : mode | S_IWUSR;
    return ::chmod(path, mode) == 0;
}

// Folders are read through a descriptor, and each name is examined
// relative to it: a link to a folder is left out, so that a walk down the
// tree cannot go round in circles.  A name that cannot be examined (gone
// since readdir gave it, a dangling link, one the process may not stat) is
// skipped: only a folder that cannot be read fails the listing.
ListResult listFolder(const char* folder, FolderVisitor visit, void* context) noexcept {
    NativeName given(*folder ? folder : ".");
    if (!given) return ListResult::Missing;
    std::optional<FolderReader> reader(std::in_place, given.c_str());
    if (!*reader) {
        std::string folded;
        if (missing(reader->error()) && foldPath(given.c_str(), folded, false))
            reader.emplace(folded.c_str());
        else if (foldUnknown(errno))
            return ListResult::Failed;
        if (!*reader) return missing(reader->error()) ? ListResult::Missing : ListResult::Failed;
    }
    const int fd = reader->fd();
    const auto result = reader->each([&](const char* name) {
        struct stat st;
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
        const bool link = S_ISLNK(st.st_mode);
        if (link && ::fstatat(fd, name, &st, 0) != 0) return true;
        FolderEntry found{name, 0, S_ISDIR(st.st_mode)};
        if (found.folder ? link : !S_ISREG(st.st_mode)) return true;
        if (!found.folder) found.size = std::uint64_t(st.st_size);
        return visit(found, context);
    });
    return result == FolderReader::Result::Complete ? ListResult::Listed : ListResult::Failed;
}

// stat() of the name as given, else of its folded form, as openRead finds
// the file.
bool statFile(const char* name, std::uint64_t* size, std::uint64_t* fileTime) noexcept {
    NativeName path(name);
    if (!path) return false;
    struct stat st;
    std::string folded;
    int status = ::stat(path.c_str(), &st);
    if (status != 0 && missing(errno) && foldPath(path.c_str(), folded, false))
        status = ::stat(folded.c_str(), &st);
    if (status != 0 || !S_ISREG(st.st_mode)) return false;
    const std::int64_t ticks =
        (std::int64_t(st.st_mtim.tv_sec) + 11644473600LL) * 10000000LL + st.st_mtim.tv_nsec / 100;
    if (ticks < 0) return false;
    *size = std::uint64_t(st.st_size);
    *fileTime = std::uint64_t(ticks);
    return true;
}

// The folder cache's entries.  A stat's times as the cache compares them.
static FolderStatus statusOf(const struct stat& st) {
    return {{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)},
            {std::int64_t(st.st_ctim.tv_sec), std::int64_t(st.st_ctim.tv_nsec)},
            {std::int64_t(st.st_mtim.tv_sec), std::int64_t(st.st_mtim.tv_nsec)}};
}

StatusResult folderStatus(const char* folder, FolderStatus* status) noexcept {
    struct stat st;
    if (::stat(folder, &st) != 0)
        return missing(errno) ? StatusResult::NotFolder : StatusResult::Failed;
    if (!S_ISDIR(st.st_mode)) return StatusResult::NotFolder;
    *status = statusOf(st);
    return StatusResult::Folder;
}

NamesResult readFolderNames(const char* folder, NameVisitor visit, void* context,
                            FolderStatus* status) noexcept {
    FolderReader reader(folder);
    if (!reader) {
        const int error = reader.error();
        return missing(error)                      ? NamesResult::Missing
               : error == EACCES || error == EPERM ? NamesResult::Denied
                                                   : NamesResult::Failed;
    }
    struct stat st;
    if (::fstat(reader.fd(), &st) != 0) return NamesResult::Failed;
    *status = statusOf(st);
    const auto result = reader.each([&](const char* name) { return visit(name, context); });
    return result == FolderReader::Result::Complete ? NamesResult::Listed : NamesResult::Failed;
}

#ifdef __linux__
int openChangeNotices() noexcept { return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

// Whether inotify reports every change of the folders of the file system
// holding `folder`.  On network and cluster file systems, FUSE ones and
// the shared folders of virtual machines it reports only the changes made
// through this system's own calls, not those made by the server, another
// client, the host or the FUSE program itself; such a file system is told
// by its type.  One that cannot be examined counts as such.
static bool noticesSeeEveryChange(const char* folder) {
    static constexpr std::uint32_t kChangedElsewhere[] = {
        0x00006969,  // NFS
        0x0000517B,  // SMB
        0xFF534D42,  // CIFS
        0xFE534D42,  // SMB2 and SMB3
        0x65735546,  // FUSE (sshfs, virtiofs, network clients, archive mounts)
        0x01021997,  // 9p (shared folders of virtual machines and WSL)
        0x786F4256,  // VirtualBox shared folders
        0x00C36400,  // Ceph
        0x5346414F,  // AFS
        0x6B414653,  // kAFS
        0x73757245,  // Coda
        0x0000564C,  // NCP
        0x7461636F,  // OCFS2
        0x01161970,  // GFS2
        0x0BD00BD0,  // Lustre
        0x47504653,  // GPFS
        0x19830326,  // BeeGFS
        0x20030528,  // OrangeFS
    };
    struct statfs system;
    int status;
    do status = ::statfs(folder, &system);
    while (status != 0 && errno == EINTR);
    if (status != 0) return false;
    const auto type = static_cast<std::uint32_t>(system.f_type);
    return std::find(std::begin(kChangedElsewhere), std::end(kChangedElsewhere), type) ==
           std::end(kChangedElsewhere);
}

// The watch is placed before the folder is read, so no change falls between
// the two.  None is placed where the notices would miss changes: those
// folders' listings are checked by their times instead.
int watchFolder(int notices, const char* folder) noexcept {
    if (!noticesSeeEveryChange(folder)) return -1;
    return ::inotify_add_watch(notices, folder,
                               IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
}

void unwatchFolder(int notices, int watch) noexcept { ::inotify_rm_watch(notices, watch); }

// Reads until the queue is empty (EAGAIN).  An overflow is reported once the
// queue is drained; a failed read ends the reading at once.
NoticesResult readChangeNotices(int notices, WatchVisitor visit, void* context) noexcept {
    alignas(inotify_event) char buffer[4096];
    bool lost = false;
    for (;;) {
        const ssize_t n = ::read(notices, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return lost ? NoticesResult::Lost : NoticesResult::Read;
        if (n <= 0) return NoticesResult::Lost;
        for (const char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW)
                lost = true;
            else
                visit(event->wd, context);
        }
    }
}
#else
// No change notices here: every cached listing is checked by its folder's
// times.
int openChangeNotices() noexcept { return -1; }
int watchFolder(int, const char*) noexcept { return -1; }
void unwatchFolder(int, int) noexcept {}
NoticesResult readChangeNotices(int, WatchVisitor, void*) noexcept { return NoticesResult::Lost; }
#endif

void closeChangeNotices(int notices) noexcept { ::close(notices); }

void messageBox(const char* text, const char* caption) noexcept {
    std::fprintf(stderr, "%s\n%s", caption, text);
    std::fflush(stderr);
}

static_assert(sizeof(pthread_mutex_t) <= 64, "GlobalLock storage too small");

static pthread_mutex_t* mutexIn(unsigned char* storage) {
    return reinterpret_cast<pthread_mutex_t*>(storage);
}

}  // namespace os

bool sameLeafName(const char* a, std::size_t aLength, const char* b, std::size_t bLength) noexcept {
    if (aLength != bLength) return false;
    const bool anyCase = os::caseFoldOn();
    for (std::size_t i = 0; i < aLength; ++i) {
        const char x = a[i], y = b[i];
        if (x != y && !(anyCase && upperAscii(x) == upperAscii(y))) return false;
    }
    return true;
}

void setUtf8Names(bool) {}
bool utf8Names() { return false; }

GlobalLock::GlobalLock() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (storage_) pthread_mutex_t, &attributes);
    pthread_mutexattr_destroy(&attributes);
}
GlobalLock::~GlobalLock() { pthread_mutex_destroy(os::mutexIn(storage_)); }
void GlobalLock::enter() { pthread_mutex_lock(os::mutexIn(storage_)); }
void GlobalLock::leave() { pthread_mutex_unlock(os::mutexIn(storage_)); }

}  // namespace zem::platform
