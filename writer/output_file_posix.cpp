// The system calls of an output file on POSIX systems (see
// output_file_system.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "writer/output_file_system.h"

namespace zem::writer::system {
namespace {

int fdOf(std::intptr_t handle) { return int(handle); }

// The seconds are widened to 64 bits before the multiplication, so it does not overflow where
// time_t has 32: 2 s and 5 ns give 2000000005.
std::int64_t nanoseconds(const timespec& t) {
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// stamp() and stampOf() both fill their result here, so the stamp of an open file and that of a
// path can be compared with ==. The change time also moves when a program sets the modification
// time back.
void stampFrom(const struct stat& st, FileStamp& out) {
    out.volume = std::uint64_t(st.st_dev);
    out.index = std::uint64_t(st.st_ino);
    out.size = std::uint64_t(st.st_size);
    out.modified = nanoseconds(st.st_mtim);
    out.changed = nanoseconds(st.st_ctim);
}

// The permissions a new file gets: 0666 less the process's umask.  Linux
// shows the umask without changing it; elsewhere it is read by setting it
// and putting it back.
mode_t newFileMode() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // A tab and octal digits follow "Umask:"; stoul skips the tab and reads base 8, so "0022"
        // gives 022 and the mode 0644.
        if (line.rfind("Umask:", 0) == 0) return 0666 & ~mode_t(std::stoul(line.substr(6), 0, 8));
    }
    const mode_t mask = umask(022);
    umask(mask);
    return 0666 & ~mask;
}

// Positioned writes (`writing`) or reads of `n` bytes at `offset`, retried
// until all have moved.
bool moveAt(int fd, std::uint64_t offset, std::uint8_t* p, std::size_t n, bool writing) {
    // One call may move fewer bytes than asked: if 6 of 10 move, the next asks for 4 at offset +
    // 6. With n 0 no call is made and the answer is true.
    for (std::size_t done = 0; done < n;) {
        const ssize_t moved = writing ? ::pwrite(fd, p + done, n - done, off_t(offset + done))
                                      : ::pread(fd, p + done, n - done, off_t(offset + done));
        if (moved < 0 && errno == EINTR) continue;
        // A read returns 0 at the end of the file; going on would loop forever.
        if (moved <= 0) return false;
        done += std::size_t(moved);
    }
    return true;
}

}  // namespace

File::Created File::createNew(const std::string& path) {
    close();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        handle_ = fd;
        return Created::yes;
    }
    // With O_EXCL even a dangling link at the name gives EEXIST; the separate answer lets a caller
    // tell a name in use from other failures.
    return errno == EEXIST ? Created::taken : Created::refused;
}

bool File::openToRead(const std::string& path) {
    close();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // The check is made on the open descriptor, so it holds for the very file that is read later,
    // whatever the path names by then.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    handle_ = fd;
    return true;
}

void File::close() {
    if (handle_ != -1) ::close(fdOf(handle_));
    handle_ = -1;
}

bool File::writeAt(std::uint64_t offset, const std::uint8_t* bytes, std::size_t n) {
    return moveAt(fdOf(handle_), offset, const_cast<std::uint8_t*>(bytes), n, true);
}

bool File::readAt(std::uint64_t offset, std::uint8_t* bytes, std::size_t n) {
    return moveAt(fdOf(handle_), offset, bytes, n, false);
}

bool File::truncate(std::uint64_t size) { return ::ftruncate(fdOf(handle_), off_t(size)) == 0; }

bool File::stamp(FileStamp& out) const {
    struct stat st {};
    if (::fstat(fdOf(handle_), &st) != 0) return false;
    stampFrom(st, out);
    return true;
}

bool File::setModeLike(const std::string& like) {
    struct stat st {};
    // Only the nine permission bits are taken over: 04755 becomes 0755. fchmod() does not apply
    // the umask, so newFileMode() has to take it off itself.
    const mode_t mode = ::stat(like.c_str(), &st) == 0 ? (st.st_mode & 0777) : newFileMode();
    return ::fchmod(fdOf(handle_), mode) == 0;
}

bool File::sync() {
    while (::fsync(fdOf(handle_)) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool stampOf(const std::string& path, FileStamp& out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    stampFrom(st, out);
    return true;
}

bool replace(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

std::string syncFolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // "a" gives ".", "/a" gives "/", "out/a" gives "out".
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return "cannot open the folder of " + path + ": " + std::strerror(errno);
    // Some file systems cannot sync a folder (EINVAL): their changes are
    // durable as they are.
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
    // Taken before close(), which may overwrite errno.
    const std::string why = synced ? std::string() : std::strerror(errno);
    ::close(fd);
    if (!synced) return "cannot sync the folder of " + path + ": " + why;
    return {};
}

void removeQuietly(const std::string& path) { ::unlink(path.c_str()); }

std::string lastError() { return std::strerror(errno); }

}  // namespace zem::writer::system
