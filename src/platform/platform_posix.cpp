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
//  - a rename fails when the new name exists, as on Windows;
//  - Windows' share modes have no POSIX equivalent and are not imitated;
//  - the message box writes its caption and text to standard error.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/case_fold.h"
#include "platform/os.h"
#include "platform/platform.h"

namespace zem::platform {
namespace os {

// Windows and POSIX names differ only in the separator we translate.
static std::string nativeName(const char* name) {
    std::string s(name);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// Whether a failed call's errno says that a component was not there, the one
// case in which the name folded for case may name something else.
static bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

// The name to use for `path`: itself when it exists, else its folded form
// when there is one (for a name to be created: the folders on the way
// folded), else `path`.  One lstat when it exists.
static std::string existingName(const std::string& path, bool forCreate = false) {
    struct stat st;
    std::string folded;
    if (::lstat(path.c_str(), &st) == 0 || !missing(errno) || !foldPath(path, folded, forCreate))
        return path;
    return folded;
}

static FileHandle toHandle(int fd) { return fd < 0 ? kInvalidFile : FileHandle(fd); }
static int toFd(FileHandle h) { return int(h); }

static int openRetrying(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

FileHandle openRead(const char* name, bool randomAccess) {
    const std::string path = nativeName(name);
    int fd = openRetrying(path, O_RDONLY);
    std::string folded;
    if (fd < 0 && missing(errno) && foldPath(path, folded, false))
        fd = openRetrying(folded, O_RDONLY);
    if (fd < 0) return kInvalidFile;
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return kInvalidFile;
    }
#ifdef POSIX_FADV_RANDOM
    if (randomAccess) ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
#else
    (void)randomAccess;
#endif
    return toHandle(fd);
}

FileHandle openWrite(const char* name, bool truncate, bool /*hidden*/) {
    std::string path = nativeName(name);
    const int flags = O_WRONLY | (truncate ? O_TRUNC : 0);
    int fd = -1;
    if (caseFoldOn()) {
        // An existing file under another case is written, not shadowed by a
        // new one: the name as given is tried without creating it first.
        fd = openRetrying(path, flags);
        std::string folded;
        if (fd < 0 && missing(errno)) {
            if (foldPath(path, folded, true)) path = folded;
            fd = openRetrying(path, flags | O_CREAT, 0666);
        }
    } else {
        fd = openRetrying(path, flags | O_CREAT, 0666);
    }
    if (fd < 0) return kInvalidFile;
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return kInvalidFile;
    }
    return toHandle(fd);
}

bool read(FileHandle file, void* buffer, std::uint32_t n) {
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

bool readAt(FileHandle file, std::uint32_t offset, void* buffer, std::uint32_t n) {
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

bool write(FileHandle file, const void* buffer, std::uint32_t n) {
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

bool seek(FileHandle file, std::int32_t distance, SeekOrigin origin, std::uint32_t* newPosition) {
    int whence = origin == SeekOrigin::Begin     ? SEEK_SET
                 : origin == SeekOrigin::Current ? SEEK_CUR
                                                 : SEEK_END;
    off_t pos = ::lseek(toFd(file), off_t(distance), whence);
    if (pos < 0 || std::uint64_t(pos) > 0xFFFFFFFFu) return false;
    *newPosition = std::uint32_t(pos);
    return true;
}

bool close(FileHandle file) { return ::close(toFd(file)) == 0; }

bool flush(FileHandle file) { return ::fsync(toFd(file)) == 0; }

// FILETIME counts 100 ns intervals from 1601-01-01; the Unix epoch lies
// 11,644,473,600 seconds later.
bool lastWriteTime(FileHandle file, std::uint64_t* fileTime) {
    struct stat st;
    if (::fstat(toFd(file), &st) != 0) return false;
    std::int64_t ticks =
        (std::int64_t(st.st_mtim.tv_sec) + 11644473600LL) * 10000000LL + st.st_mtim.tv_nsec / 100;
    if (ticks < 0) return false;
    *fileTime = std::uint64_t(ticks);
    return true;
}

bool remove(const char* name) {
    std::string path = existingName(nativeName(name));
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    return ::unlink(path.c_str()) == 0;
}

bool copy(const char* from, const char* to) {
    int in = toFd(openRead(from, false));
    if (in < 0) return false;
    struct stat st;
    if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(in);
        return false;
    }
    // The copy keeps the source's permissions, so a copy of a read-only file
    // is read-only too, as on Windows.
    std::string target = existingName(nativeName(to), true);
    int out = openRetrying(target, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 07777);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        if (!write(toHandle(out), buffer, std::uint32_t(got))) {
            ok = false;
            break;
        }
    }
    ::fchmod(out, st.st_mode & 07777);
    if (::close(out) != 0) ok = false;
    ::close(in);
    return ok;
}

static bool syncDirectoryOf(const std::string& path) {
    std::string dir = ".";
    std::size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
    int fd = openRetrying(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool replace(const char* from, const char* to) {
    std::string source = existingName(nativeName(from));
    std::string target = existingName(nativeName(to), true);
    if (::rename(source.c_str(), target.c_str()) != 0) return false;
    return syncDirectoryOf(target);
}

std::uint32_t getAttributes(const char* name) {
    struct stat st;
    std::string path = nativeName(name), folded;
    if (::stat(path.c_str(), &st) != 0 &&
        (!missing(errno) || !foldPath(path, folded, false) || ::stat(folded.c_str(), &st) != 0))
        return kNoFile;
    std::uint32_t attributes = (st.st_mode & S_IWUSR) ? 0 : kAttrReadOnly;
    if (S_ISDIR(st.st_mode)) attributes |= 0x10;  // FILE_ATTRIBUTE_DIRECTORY
    return attributes ? attributes : kAttrNormal;
}

bool setAttributes(const char* name, std::uint32_t attributes) {
    std::string path = existingName(nativeName(name));
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    mode_t mode = st.st_mode & 07777;
    mode =
        (attributes & kAttrReadOnly) ? mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH) : mode | S_IWUSR;
    return ::chmod(path.c_str(), mode) == 0;
}

ListResult listFolder(const char* folder, std::vector<FolderEntry>* entries) {
    std::string path = nativeName(*folder ? folder : "."), folded;
    DIR* dir = ::opendir(path.c_str());
    if (!dir && missing(errno) && foldPath(path, folded, false)) {
        path = folded;
        dir = ::opendir(path.c_str());
    }
    if (!dir) return missing(errno) ? ListResult::Missing : ListResult::Failed;
    const int fd = ::dirfd(dir);
    ListResult result = ListResult::Listed;
    try {
        entries->clear();
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            // lstat first: a link to a folder is left out, so that a walk down
            // the tree cannot go round in circles.
            struct stat st;
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            const bool link = S_ISLNK(st.st_mode);
            if (link && ::fstatat(fd, name.c_str(), &st, 0) != 0) continue;
            if (S_ISDIR(st.st_mode) && !link) {
                entries->push_back({name, 0, true});
            } else if (S_ISREG(st.st_mode)) {
                entries->push_back({name, std::uint64_t(st.st_size), false});
            }
            errno = 0;
        }
        if (errno != 0) result = ListResult::Failed;
    } catch (const std::bad_alloc&) {
        result = ListResult::Failed;
    }
    ::closedir(dir);
    return result;
}

void messageBox(const char* text, const char* caption) {
    std::fprintf(stderr, "%s\n%s", caption, text);
    std::fflush(stderr);
}

static_assert(sizeof(pthread_mutex_t) <= 64, "GlobalLock storage too small");

static pthread_mutex_t* mutexIn(unsigned char* storage) {
    return reinterpret_cast<pthread_mutex_t*>(storage);
}

}  // namespace os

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
