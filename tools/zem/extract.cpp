// zem extract: writes entries as files under a folder, safely.
//
// An entry name is untrusted input.  One that is absolute, carries a drive
// letter or has a ".." part (at either separator) is refused outright.  On
// POSIX systems the destination is walked through folder handles: each
// folder on the way is opened with O_NOFOLLOW | O_DIRECTORY relative to the
// one above it (created when missing), the temporary file is created in the
// last one with O_CREAT | O_EXCL | O_NOFOLLOW, given the entry's time
// through its descriptor and renamed within that folder.  A symbolic link
// planted anywhere on the way, even while the command runs, cannot lead a
// write elsewhere.  On Windows the folders are checked by path, one at a
// time, without following links; a link swapped in between that check and
// the write is not caught there.
//
// Entries are decoded with the library's decoders through the inspection,
// which reads the archive in large windows: a lookup and a read per entry
// through zemOpen would cost more than the file's own system calls.  (zem
// verify checks that zemRead delivers the same bytes.)
//
// Each entry's decoded bytes are hashed as they are written and checked
// against its content digest (unless --no-verify) before the file gets its
// name: an entry that differs is reported and leaves no file behind.
//
// A file appears under its final name only once complete: an entry that
// fails to read leaves nothing behind, an interrupt removes the temporary
// file, and an existing file is replaced only with --overwrite: without it
// an entry whose name is taken is refused before it is read, and the final
// link or rename itself refuses to replace a file that appeared meanwhile.  A
// destination that cannot be written at all is reported once and ends the
// command.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "commands.h"
#include "interrupt.h"
#include "select.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zem::cli {
namespace fs = std::filesystem;

namespace {

// The outcome of preparing or writing one file: refused (the archive or the
// folder's contents are in the way; the next entry is tried) or fatal (the
// destination cannot be written; the command stops).
struct Problem {
    bool fatal = false;
    std::string message;
};

std::string temporaryName() {
    static unsigned counter = 0;
#ifdef _WIN32
    const int pid = _getpid();
#else
    const int pid = int(getpid());
#endif
    return ".zem-" + std::to_string(pid) + "-" + std::to_string(counter++) + ".tmp";
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
#ifdef _WIN32
        const int done = _write(fd, p, unsigned(std::min<std::size_t>(n, 1u << 30)));
#else
        const ssize_t done = ::write(fd, p, n);
        if (done < 0 && errno == EINTR) continue;
#endif
        if (done <= 0) return false;
        p += done;
        n -= std::size_t(done);
    }
    return true;
}

std::string digestMismatch(const inspect::EntryInfo& entry) {
    return entry.name + ": content does not match its digest; not written (--no-verify skips this)";
}

#ifndef _WIN32

// Errors that no later entry would escape either.
bool destinationError(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
        case ENOSPC:
#ifdef EDQUOT
        case EDQUOT:
#endif
        case EMFILE:
        case ENFILE:
        case EIO:
            return true;
        default:
            return false;
    }
}

enum class Outcome { Written, Taken, Refused, Failed };

// Reads `entry` into the unnamed file `fd`, checked against its content
// digest when `verify`.  Failed (reported) when the entry cannot be read or
// differs from its digest; Refused with a fatal problem when it cannot be
// written.
Outcome writeUnnamed(InspectedArchive& archive, const inspect::EntryInfo& entry, int fd,
                     bool verify, Progress& progress, Problem& problem) {
    try {
        bool writeOk = true;
        ContentCheck check = archive.contentCheck(entry);
        const bool readOk = archive.decodeEntry(entry, [&](const std::uint8_t* p, std::uint32_t n) {
            if (writeOk && !writeAll(fd, p, n)) {
                writeOk = false;
                problem = {true, entry.name + ": cannot write: " + systemReason()};
            }
            if (verify) check.update(p, n);
            progress.add(n);
        });
        if (!writeOk) return Outcome::Refused;
        if (!readOk) {
            report(entry.name + ": cannot be read in full");
            return Outcome::Failed;
        }
        if (verify && !check.matches()) {
            report(digestMismatch(entry));
            return Outcome::Failed;
        }
        return Outcome::Written;
    } catch (const Failure& failure) {
        if (failure.status == kExitUsage) throw;
        report(failure.message);
        return Outcome::Failed;
    }
}

// The destination folder and the folders below it that the last entry
// needed, each open as a descriptor.  Entries come in name order, so the
// folders of one entry are mostly those of the one before.
class Destination {
public:
    explicit Destination(const std::string& root) : rootText_(root) {
        root_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root_ < 0)
            throw Failure{kExitUsage, root + ": cannot open the folder: " + systemReason()};
    }
    ~Destination() {
        closeFrom(0);
        ::close(root_);
    }

    // The descriptor of the folder holding parts.back(), every folder above
    // it opened (and created when missing) without following links; -1 with
    // `problem` set otherwise.  `created` tells whether this run made that
    // folder.
    int folder(const std::vector<std::string>& parts, Problem& problem, bool& created) {
        created = false;
        const std::size_t depth = parts.size() - 1;
        std::size_t same = 0;
        while (same < depth && same < open_.size() && open_[same].name == parts[same]) ++same;
        closeFrom(same);
        for (std::size_t i = same; i < depth; ++i) {
            const int parent = i == 0 ? root_ : open_[i - 1].fd;
            const std::string& name = parts[i];
            int fd = openFolder(parent, name);
            bool made = false;
            if (fd < 0 && errno == ENOENT) {
                made = mkdirat(parent, name.c_str(), 0777) == 0;
                if (!made && errno != EEXIST) {
                    problem = {destinationError(errno),
                               "cannot create folder " + shown(parts, i) + ": " + systemReason()};
                    return -1;
                }
                fd = openFolder(parent, name);
            }
            if (fd < 0) {
                const int error = errno;
                struct stat st;
                if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode))
                    problem = {false, "symbolic link in the way: " + shown(parts, i)};
                else if (error == ENOTDIR)
                    problem = {false, shown(parts, i) + " is not a folder"};
                else
                    problem = {destinationError(error), "cannot open folder " + shown(parts, i) +
                                                            ": " + std::strerror(error)};
                return -1;
            }
            open_.push_back({name, fd, made});
        }
        if (depth == 0) return root_;
        created = open_[depth - 1].created;
        return open_[depth - 1].fd;
    }

    // The path of parts[0..last] under the destination, for messages.
    std::string shown(const std::vector<std::string>& parts, std::size_t last) const {
        std::string path = rootText_;
        for (std::size_t i = 0; i <= last; ++i) path += "/" + parts[i];
        return path;
    }

private:
    static int openFolder(int parent, const std::string& name) {
        return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    void closeFrom(std::size_t depth) {
        while (open_.size() > depth) {
            ::close(open_.back().fd);
            open_.pop_back();
        }
    }
    struct Open {
        std::string name;
        int fd;
        bool created;  // made by this run
    };
    std::string rootText_;
    int root_ = -1;
    std::vector<Open> open_;
};

// Writes one entry into `folder` as `leaf`.
class FileWriter {
public:
    explicit FileWriter(bool overwrite) : overwrite_(overwrite) {}

    // Checks what stands under the final name; false with `problem` set
    // when it must not be replaced.
    bool targetFree(int folder, const std::string& leaf, const std::string& shown,
                    Problem& problem) {
        struct stat st;
        if (fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return true;
            problem = {destinationError(errno), shown + ": " + systemReason()};
            return false;
        }
        if (S_ISLNK(st.st_mode))
            problem = {false, "symbolic link in the way: " + shown};
        else if (!S_ISREG(st.st_mode))
            problem = {false, shown + " exists and is not a file"};
        else if (!overwrite_)
            problem = {false, shown + " exists (--overwrite replaces it)"};
        else
            return true;
        return false;
    }

    // Linux: a file with no name in `folder` (O_TMPFILE), or -1 when the
    // system or the file system has none; it gets its name by linkat once
    // complete, which also refuses to replace anything already there.  An
    // interrupted command leaves nothing behind: the file never had a name.
    int createUnnamed(int folder) {
#ifdef O_TMPFILE
        if (!unnamedWorks_) return -1;
        const int fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0 && !destinationError(errno)) unnamedWorks_ = false;
        return fd;
#else
        (void)folder;
        return -1;
#endif
    }

    // Names the unnamed file `fd` (with its time set) as `leaf`; false with
    // `problem` set, or with `exists` set when the name is taken.
    bool nameUnnamed(int fd, int folder, const std::string& leaf, std::uint64_t fileTime,
                     const std::string& shown, bool& exists, Problem& problem) {
        exists = false;
        if (!setTime(fd, fileTime, shown, problem)) return false;
        char self[48];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        if (linkat(AT_FDCWD, self, folder, leaf.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno == EEXIST) {
            exists = true;
            return false;
        }
        problem = {destinationError(errno), shown + ": " + systemReason()};
        return false;
    }

    bool setTime(int fd, std::uint64_t fileTime, const std::string& shown, Problem& problem) {
        const auto sys = std::chrono::file_clock::to_sys(fileTimeFrom(fileTime));
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch());
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = time_t(ns.count() / 1000000000);
        times[1].tv_nsec = long(ns.count() % 1000000000);
        if (times[1].tv_nsec < 0) {
            times[1].tv_nsec += 1000000000;
            --times[1].tv_sec;
        }
        if (futimens(fd, times) == 0) return true;
        problem = {destinationError(errno), shown + ": cannot set its time: " + systemReason()};
        return false;
    }

    // Creates the temporary file; -1 with `problem` set when it cannot.
    int create(int folder, std::string& name, const std::string& shownFolder, Problem& problem) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            name = temporaryName();
            const int fd = ::openat(folder, name.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) return fd;
            if (errno != EEXIST) break;
        }
        problem = {true, "cannot write into " + shownFolder + ": " + systemReason()};
        return -1;
    }

    // Gives the file its time, closes it and moves it to its final name.
    bool commit(int fd, int folder, const std::string& name, const std::string& leaf,
                std::uint64_t fileTime, const std::string& shown, Problem& problem) {
        if (!setTime(fd, fileTime, shown, problem)) {
            ::close(fd);
            return false;
        }
        if (::close(fd) != 0) {
            problem = {true, shown + ": " + systemReason()};
            return false;
        }
        if (overwrite_) {
            if (renameat(folder, name.c_str(), folder, leaf.c_str()) == 0) return true;
        } else {
            // Without --overwrite the final name must still be free.
            if (renameat2(folder, name.c_str(), folder, leaf.c_str(), RENAME_NOREPLACE) == 0)
                return true;
            if (errno == EINVAL || errno == ENOSYS) {
                if (linkat(folder, name.c_str(), folder, leaf.c_str(), 0) == 0) {
                    unlinkat(folder, name.c_str(), 0);
                    return true;
                }
            }
        }
        if (errno == EEXIST)
            problem = {false, shown + " exists (--overwrite replaces it)"};
        else
            problem = {destinationError(errno), shown + ": " + systemReason()};
        return false;
    }

private:
    bool overwrite_;
    bool unnamedWorks_ = true;
};

#endif

}  // namespace

int runExtract(const ExtractOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    InspectedArchive archive(options.archive, options.keys);
    Selection selection(options.names, options.excludes);
    std::vector<inspect::EntryInfo> found;
    std::vector<const inspect::EntryInfo*> selected;
    if (auto looked = selection.lookUp(archive)) {
        found = std::move(*looked);
        for (const auto& e : found) selected.push_back(&e);
    } else {
        selected = selection.pick(archive.entries());
    }
    // Name order keeps the entries of one folder together.
    std::stable_sort(
        selected.begin(), selected.end(),
        [](const inspect::EntryInfo* a, const inspect::EntryInfo* b) { return a->name < b->name; });

    const fs::path root = pathFromUtf8(options.dir);
    std::error_code ec;
    fs::create_directories(root, ec);
    if (!fs::is_directory(root, ec))
        throw Failure{kExitUsage, options.dir + ": not a folder and cannot be created" +
                                      (ec ? ": " + ec.message() : std::string())};

    std::uint64_t total = 0;
    for (const inspect::EntryInfo* e : selected) total += e->size;
    Progress progress(options.progress, "extracting", total);
    std::size_t written = 0, refused = 0, failed = 0;
    std::uint64_t bytes = 0;

#ifndef _WIN32
    Destination destination(options.dir);
    FileWriter writer(options.overwrite);
#endif

    for (const inspect::EntryInfo* entryPointer : selected) {
        const inspect::EntryInfo& entry = *entryPointer;
        checkInterrupt();
        Problem problem;
        auto refuse = [&](const std::string& why) {
            report(entry.name + ": refused: " + why);
            ++refused;
        };
        // A fatal problem ends the command after one line.
        auto stop = [&](const Problem& p) {
            progress.finish();
            throw Failure{kExitUsage, p.message};
        };
        std::string why;
        const std::vector<std::string> parts = safeParts(entry.name, why);
        if (parts.empty()) {
            refuse(why);
            continue;
        }
        if (!archive.reachable(entry)) {
            refuse("an earlier entry has the same name but for case");
            continue;
        }

#ifndef _WIN32
        bool freshFolder = false;
        const int folder = destination.folder(parts, problem, freshFolder);
        if (folder < 0) {
            if (problem.fatal) stop(problem);
            refuse(problem.message);
            continue;
        }
        const std::string shown = destination.shown(parts, parts.size() - 1);
        const std::string& leaf = parts.back();
        // What stands under the final name is looked at before anything is
        // decoded or written, unless this run made the folder (it held
        // nothing then); the link or rename at the end still refuses a file
        // that appears meanwhile.
        if (!freshFolder && !writer.targetFree(folder, leaf, shown, problem)) {
            if (problem.fatal) stop(problem);
            refuse(problem.message);
            continue;
        }
        if (const int unnamed = writer.createUnnamed(folder); unnamed >= 0) {
            // The quick way: write, then name it only if the name is free.
            bool exists = false;
            Outcome outcome =
                writeUnnamed(archive, entry, unnamed, !options.noVerify, progress, problem);
            if (outcome == Outcome::Written &&
                !writer.nameUnnamed(unnamed, folder, leaf, entry.fileTime, shown, exists, problem))
                outcome = exists ? Outcome::Taken : Outcome::Refused;
            ::close(unnamed);
            if (outcome == Outcome::Written) {
                ++written;
                bytes += entry.size;
                continue;
            }
            if (outcome == Outcome::Failed) {
                ++failed;
                continue;
            }
            if (outcome == Outcome::Refused) {
                if (problem.fatal) stop(problem);
                refuse(problem.message);
                continue;
            }
            // Taken: something appeared under the name meanwhile.
            // targetFree says what, or with --overwrite the entry is written
            // again the careful way, through a named temporary file.
            if (!writer.targetFree(folder, leaf, shown, problem)) {
                if (problem.fatal) stop(problem);
                refuse(problem.message);
                continue;
            }
        }
        std::string temporary;
        const std::string shownFolder =
            parts.size() > 1 ? destination.shown(parts, parts.size() - 2) : options.dir;
        const int fd = writer.create(folder, temporary, shownFolder, problem);
        if (fd < 0) stop(problem);
        InterruptCleanup cleanup(folder, temporary);
        bool keep = false;
        try {
            bool writeOk = true;
            int writeError = 0;
            ContentCheck check = archive.contentCheck(entry);
            const bool readOk =
                archive.decodeEntry(entry, [&](const std::uint8_t* p, std::uint32_t n) {
                    if (writeOk && !writeAll(fd, p, n)) {
                        writeOk = false;
                        writeError = errno;
                    }
                    if (!options.noVerify) check.update(p, n);
                    progress.add(n);
                });
            if (!writeOk) {
                ::close(fd);
                unlinkat(folder, temporary.c_str(), 0);
                stop({true, "cannot write into " + shownFolder + ": " + std::strerror(writeError)});
            }
            if (!readOk) throw Failure{kExitCheckFailed, entry.name + ": cannot be read in full"};
            if (!options.noVerify && !check.matches())
                throw Failure{kExitCheckFailed, digestMismatch(entry)};
            keep = writer.commit(fd, folder, temporary, leaf, entry.fileTime, shown, problem);
        } catch (const Failure& failure) {
            ::close(fd);
            unlinkat(folder, temporary.c_str(), 0);
            if (failure.status == kExitUsage) throw;
            report(failure.message);
            ++failed;
            continue;
        }
        if (!keep) {
            unlinkat(folder, temporary.c_str(), 0);
            if (problem.fatal) stop(problem);
            refuse(problem.message);
            continue;
        }
        cleanup.release();
#else
        // Windows: the folders are checked by path (see the top of the file).
        fs::path target = root;
        bool blocked = false;
        for (std::size_t i = 0; i + 1 < parts.size() && !blocked; ++i) {
            target /= pathFromUtf8(parts[i]);
            const fs::file_status status = fs::symlink_status(target, ec);
            if (status.type() == fs::file_type::not_found) {
                if (!fs::create_directory(target, ec) && ec)
                    stop({true,
                          "cannot create folder " + utf8FromPath(target) + ": " + ec.message()});
                if (!fs::is_directory(fs::symlink_status(target, ec))) {
                    refuse(utf8FromPath(target) + " is not a folder");
                    blocked = true;
                }
            } else if (fs::is_symlink(status)) {
                refuse("symbolic link in the way: " + utf8FromPath(target));
                blocked = true;
            } else if (!fs::is_directory(status)) {
                refuse(utf8FromPath(target) + " is not a folder");
                blocked = true;
            }
        }
        if (blocked) continue;
        const fs::path folderPath = target;
        target /= pathFromUtf8(parts.back());
        const fs::file_status status = fs::symlink_status(target, ec);
        if (fs::is_symlink(status)) {
            refuse("symbolic link in the way: " + utf8FromPath(target));
            continue;
        }
        if (fs::exists(status)) {
            if (!fs::is_regular_file(status)) {
                refuse(utf8FromPath(target) + " exists and is not a file");
                continue;
            }
            if (!options.overwrite) {
                refuse(utf8FromPath(target) + " exists (--overwrite replaces it)");
                continue;
            }
        }
        fs::path temporary;
        int fd = -1;
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            temporary = folderPath / temporaryName();
            fd = _wopen(temporary.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                        _S_IREAD | _S_IWRITE);
            if (fd < 0 && errno != EEXIST) break;
        }
        if (fd < 0)
            stop({true, "cannot write into " + utf8FromPath(folderPath) + ": " + systemReason()});
        bool keep = false;
        try {
            bool writeOk = true;
            ContentCheck check = archive.contentCheck(entry);
            const bool readOk =
                archive.decodeEntry(entry, [&](const std::uint8_t* p, std::uint32_t n) {
                    checkInterrupt();
                    writeOk = writeOk && writeAll(fd, p, n);
                    if (!options.noVerify) check.update(p, n);
                    progress.add(n);
                });
            const bool closed = _close(fd) == 0;
            fd = -1;
            if (!writeOk || !closed)
                stop({true,
                      "cannot write into " + utf8FromPath(folderPath) + ": " + systemReason()});
            if (!readOk) throw Failure{kExitCheckFailed, entry.name + ": cannot be read in full"};
            if (!options.noVerify && !check.matches())
                throw Failure{kExitCheckFailed, digestMismatch(entry)};
            if (!writeFileTime(temporary, entry.fileTime))
                throw Failure{kExitCheckFailed, entry.name + ": cannot set its time"};
            // Without --overwrite the move itself refuses a file that
            // appeared under the name meanwhile.
            if (!MoveFileExW(temporary.c_str(), target.c_str(),
                             options.overwrite ? MOVEFILE_REPLACE_EXISTING : 0)) {
                const DWORD error = GetLastError();
                fs::remove(temporary, ec);
                if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
                    refuse(utf8FromPath(target) + " exists (--overwrite replaces it)");
                    continue;
                }
                throw Failure{kExitCheckFailed,
                              utf8FromPath(target) + ": " +
                                  std::error_code(int(error), std::system_category()).message()};
            }
            keep = true;
        } catch (const Failure& failure) {
            if (fd >= 0) _close(fd);
            fs::remove(temporary, ec);
            if (failure.status != kExitCheckFailed) throw;
            report(failure.message);
            ++failed;
            continue;
        }
        if (!keep) continue;
#endif
        ++written;
        bytes += entry.size;
    }
    progress.finish();

    if (!options.quiet) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("extracted %zu file(s), %s in %.2f s", written, humanBytes(bytes).c_str(),
                    seconds);
        if (refused) std::printf(", %zu refused", refused);
        if (failed) std::printf(", %zu failed", failed);
        std::printf("\n");
        std::fflush(stdout);
    }
    return refused || failed ? kExitCheckFailed : kExitOk;
}

}  // namespace zem::cli
