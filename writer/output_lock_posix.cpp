// The output's hold on POSIX systems (see output_lock.h): flock() on the
// lock file.  A run that ends its hold removes the file while still holding
// it; one that was waiting on that file then finds its name gone or given
// to a new file, and starts again on the name.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "writer/output_lock.h"

namespace zem::writer {

OutputLock::OutputLock(const std::string& output, bool wait) : path_(output + ".lock") {
    for (;;) {
        const int fd =
            ::open(path_.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0) {
            error_ = "cannot lock " + output + " (" + path_ + "): " + std::strerror(errno);
            return;
        }
        struct stat held {};
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            error_ = "cannot lock " + output + ": " + path_ + " is not a regular file";
            ::close(fd);
            return;
        }
        int locked;
        while ((locked = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
        }
        if (locked != 0) {
            const bool busy = errno == EWOULDBLOCK;
            error_ = busy ? output + " is being written by another run (it holds " + path_ +
                                "); --wait waits for it"
                          : "cannot lock " + output + " (" + path_ + "): " + std::strerror(errno);
            outcome_ = busy ? Outcome::busy : Outcome::failed;
            ::close(fd);
            return;
        }
        struct stat named {};
        if (::lstat(path_.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            handle_ = fd;
            outcome_ = Outcome::held;
            return;
        }
        ::close(fd);  // the run before removed it: lock the name afresh
    }
}

OutputLock::~OutputLock() {
    if (handle_ == -1) return;
    ::unlink(path_.c_str());
    ::close(int(handle_));
}

}  // namespace zem::writer
