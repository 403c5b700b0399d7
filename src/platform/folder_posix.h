// Reading the names of a folder on POSIX, for the listing (platform_posix.cpp)
// and the case folding's cache (readFolderNames).  Private to this
// folder.
//
// readdir reports its end and its errors alike with a null result, told
// apart only by errno; and whatever runs between two readdir calls (an
// fstatat on a name that vanished meanwhile, an allocation) may leave its
// own errno behind.  So errno is cleared right before each readdir, and only
// a readdir that sets it fails the reading of the folder.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zem::platform::os {

class FolderReader {
public:
    enum class Result { Complete, Stopped, Failed };

    // Opens `path` (a link to a folder is followed); error() says why not.
    explicit FolderReader(const char* path) {
        int fd;
        do fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            error_ = errno;
            return;
        }
        dir_ = ::fdopendir(fd);
        if (!dir_) {
            error_ = errno;
            ::close(fd);
        }
    }
    ~FolderReader() {
        if (dir_) ::closedir(dir_);
    }
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;

    explicit operator bool() const { return dir_ != nullptr; }
    int error() const { return error_; }
    // The folder's descriptor, for calls relative to it (fstatat).
    int fd() const { return ::dirfd(dir_); }

    // Calls `visit(name)` for each name but "." and ".."; a visit that
    // returns false stops the reading.  Failed only when readdir itself
    // reports an error.
    template <class Visit>
    Result each(Visit&& visit) {
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir_);
            if (!entry) return errno == 0 ? Result::Complete : Result::Failed;
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            if (!visit(name)) return Result::Stopped;
        }
    }

private:
    DIR* dir_ = nullptr;
    int error_ = 0;
};

}  // namespace zem::platform::os
