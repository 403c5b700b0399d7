// zem extract on POSIX systems (see extract.cpp for what extraction
// promises).
//
// The destination is walked through folder handles: each folder on the way
// is opened with O_NOFOLLOW | O_DIRECTORY relative to the one above it
// (created when missing), the temporary file is created in the last one
// with O_CREAT | O_EXCL | O_NOFOLLOW, given the entry's time through its
// descriptor and renamed within that folder.  A symbolic link planted
// anywhere on the way, even while the command runs, cannot lead a write
// elsewhere.
//
// The files are written on two threads: making a file is mostly the
// kernel's work (create, write, set the time, link, close), and two threads
// share it out over two cores.  The main thread checks each entry, opens
// its folders and decodes it into memory; the writing threads (a work pool)
// make the files.  Everything is still reported in entry order, and the
// command stops at the first fatal problem in that order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "extract.h"
#include "failure.h"
#include "file_times.h"
#include "interrupt.h"
#include "names.h"
#include "writer/work_pool.h"

namespace zem::cli {

std::string temporaryName() {
    static std::atomic<unsigned> counter{0};
    return ".zem-" + std::to_string(int(getpid())) + "-" + std::to_string(counter++) + ".tmp";
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t done = ::write(fd, p, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        p += done;
        n -= std::size_t(done);
    }
    return true;
}

namespace {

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

// A folder open as a descriptor, closed when its last user lets go: the
// writing threads may still be using one that the main thread has left.
struct Folder {
    explicit Folder(int descriptor) : fd(descriptor) {}
    ~Folder() { ::close(fd); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const int fd;
};
using FolderRef = std::shared_ptr<const Folder>;

// The destination folder and the folders below it that the last entry
// needed, each open as a descriptor.  Entries come in name order, so the
// folders of one entry are mostly those of the one before.
class Destination {
public:
    explicit Destination(const std::string& root) : rootText_(root) {
        const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) throw Failure{kExitUsage, root + ": cannot open the folder: " + systemReason()};
        root_ = std::make_shared<const Folder>(fd);
    }

    int rootFd() const { return root_->fd; }

    // The folder holding parts.back(), every folder above it opened (and
    // created when missing) without following links; null with `problem`
    // set otherwise.  `created` tells whether this run made that folder.
    // `beforeCreating` runs before a folder that is missing is made: files
    // still being written may be about to take its name.
    template <typename BeforeCreating>
    FolderRef folder(const std::vector<std::string>& parts, Problem& problem, bool& created,
                     BeforeCreating&& beforeCreating) {
        created = false;
        const std::size_t depth = parts.size() - 1;
        std::size_t same = 0;
        while (same < depth && same < open_.size() && open_[same].name == parts[same]) ++same;
        open_.resize(same);
        for (std::size_t i = same; i < depth; ++i) {
            const int parent = i == 0 ? root_->fd : open_[i - 1].folder->fd;
            const std::string& name = parts[i];
            int fd = openFolder(parent, name);
            if (fd < 0 && errno == ENOENT) {
                beforeCreating();
                fd = openFolder(parent, name);
            }
            bool made = false;
            if (fd < 0 && errno == ENOENT) {
                made = mkdirat(parent, name.c_str(), 0777) == 0;
                if (!made && errno != EEXIST) {
                    problem = {destinationError(errno),
                               "cannot create folder " + shown(parts, i) + ": " + systemReason()};
                    return nullptr;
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
                return nullptr;
            }
            open_.push_back({name, std::make_shared<const Folder>(fd), made});
        }
        if (depth == 0) return root_;
        created = open_[depth - 1].created;
        return open_[depth - 1].folder;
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
    struct Open {
        std::string name;
        FolderRef folder;
        bool created;  // made by this run
    };
    std::string rootText_;
    FolderRef root_;
    std::vector<Open> open_;
};

// Writes files into folders open as descriptors.  Safe to use from several
// threads at once.
class FileWriter {
public:
    explicit FileWriter(bool overwrite) : overwrite_(overwrite) {}

    // Checks what stands under the final name; false with `problem` set
    // when it must not be replaced.
    bool targetFree(int folder, const std::string& leaf, const std::string& shown,
                    Problem& problem) const {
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
        if (!unnamedWorks_.load(std::memory_order_relaxed)) return -1;
        const int fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0 && !destinationError(errno))
            unnamedWorks_.store(false, std::memory_order_relaxed);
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
        if (linkDescriptor(fd, folder, leaf)) return true;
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
    // Links the file open as `fd` into `folder` as `leaf`.  AT_EMPTY_PATH
    // names the descriptor itself, without a path lookup through /proc; the
    // system allows it only to privileged callers (or, since Linux 6.10, to
    // the one that opened the file), so a refusal falls back to /proc for
    // good.
    bool linkDescriptor(int fd, int folder, const std::string& leaf) {
#ifdef AT_EMPTY_PATH
        if (emptyPathWorks_.load(std::memory_order_relaxed)) {
            if (linkat(fd, "", folder, leaf.c_str(), AT_EMPTY_PATH) == 0) return true;
            if (errno != ENOENT && errno != EPERM && errno != EINVAL) return false;
            emptyPathWorks_.store(false, std::memory_order_relaxed);
        }
#endif
        char self[48];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        return linkat(AT_FDCWD, self, folder, leaf.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }

    const bool overwrite_;
    std::atomic<bool> unnamedWorks_{true}, emptyPathWorks_{true};
};

// Where one entry goes.
struct Target {
    FolderRef folder;
    std::string name;         // the entry's, for messages
    std::string leaf;         // the file name in `folder`
    std::string shown;        // the file's path, for messages
    std::string shownFolder;  // the folder's path, for messages
    std::uint64_t fileTime = 0, size = 0;
};

// What became of one entry.
struct Placed {
    enum class Kind { Written, Refused, Failed, Fatal };
    Kind kind = Kind::Written;
    std::string message;  // the line to report; for Fatal, the command's last
    std::uint64_t bytes = 0;
    bool stops() const { return kind == Kind::Fatal; }

    static Placed written(std::uint64_t bytes) { return {Kind::Written, {}, bytes}; }
    static Placed failed(std::string message) { return {Kind::Failed, std::move(message), 0}; }
    static Placed fatal(std::string message) { return {Kind::Fatal, std::move(message), 0}; }
    static Placed refused(const std::string& name, const std::string& why) {
        return {Kind::Refused, name + ": refused: " + why, 0};
    }
    static Placed from(const std::string& name, const Problem& problem) {
        return problem.fatal ? fatal(problem.message) : refused(name, problem.message);
    }
};

// How filling a file went: done, the file cannot be written (`error` holds
// errno), or the entry failed (`message` says why).
enum class Fill { Done, WriteFailed, Failed };

// Decodes `entry`, handing its bytes to `sink` (which returns false when it
// cannot take them), checked against its content digest when `verify`.
template <typename Sink>
Fill decodeChecked(InspectedArchive& archive, const inspect::EntryInfo& entry, bool verify,
                   Progress& progress, Sink&& sink, int& error, std::string& message) {
    try {
        bool sinkOk = true;
        ContentCheck check = archive.contentCheck(entry);
        const bool readOk = archive.decodeEntry(entry, [&](const std::uint8_t* p, std::uint32_t n) {
            if (sinkOk && !sink(p, n)) {
                sinkOk = false;
                error = errno;
            }
            if (verify) check.update(p, n);
            progress.add(n);
        });
        if (!sinkOk) return Fill::WriteFailed;
        if (!readOk) {
            message = entry.name + ": cannot be read in full";
            return Fill::Failed;
        }
        if (verify && !check.matches()) {
            message = digestMismatch(entry);
            return Fill::Failed;
        }
        return Fill::Done;
    } catch (const Failure& failure) {
        if (failure.status == kExitUsage) throw;
        message = failure.message;
        return Fill::Failed;
    }
}

// A named temporary file, closed and removed unless kept; an interrupt
// removes it meanwhile.
class TemporaryFile {
public:
    TemporaryFile(int folder, std::string name, int fd)
        : folder_(folder), name_(std::move(name)), fd_(fd), cleanup_(folder, name_) {}
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) unlinkat(folder_, name_.c_str(), 0);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    void closed() { fd_ = -1; }  // someone else closed the descriptor
    void keep() {
        kept_ = true;
        cleanup_.release();
    }

private:
    int folder_;
    std::string name_;
    int fd_;
    bool kept_ = false;
    InterruptCleanup cleanup_;
};

// Writes one file at `target`: `fill(fd, error, message)` writes its bytes.
// The file is made without a name and linked once complete; when the system
// has no such files, or with --overwrite when the name is taken, it is a
// named temporary file renamed at the end.
template <typename Fill_>
Placed placeFile(FileWriter& writer, const Target& target, Fill_&& fill) {
    const int folder = target.folder->fd;
    Problem problem;
    int error = 0;
    std::string message;
    if (const int unnamed = writer.createUnnamed(folder); unnamed >= 0) {
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{unnamed};
        const Fill filled = fill(unnamed, error, message);
        if (filled == Fill::WriteFailed)
            return Placed::fatal(target.name + ": cannot write: " + std::strerror(error));
        if (filled == Fill::Failed) return Placed::failed(message);
        bool exists = false;
        if (writer.nameUnnamed(unnamed, folder, target.leaf, target.fileTime, target.shown, exists,
                               problem))
            return Placed::written(target.size);
        if (!exists) return Placed::from(target.name, problem);
        // Something appeared under the name meanwhile.  targetFree says
        // what, or with --overwrite the entry is written again the careful
        // way, through a named temporary file.
        if (!writer.targetFree(folder, target.leaf, target.shown, problem))
            return Placed::from(target.name, problem);
    }
    std::string temporary;
    const int fd = writer.create(folder, temporary, target.shownFolder, problem);
    if (fd < 0) return Placed::fatal(problem.message);
    TemporaryFile file(folder, temporary, fd);
    const Fill filled = fill(fd, error, message);
    if (filled == Fill::WriteFailed)
        return Placed::fatal("cannot write into " + target.shownFolder + ": " +
                             std::strerror(error));
    if (filled == Fill::Failed) return Placed::failed(message);
    file.closed();  // commit closes it
    if (!writer.commit(fd, folder, file.name(), target.leaf, target.fileTime, target.shown,
                       problem))
        return Placed::from(target.name, problem);
    file.keep();
    return Placed::written(target.size);
}

// An entry decoded in memory, on its way to a writing thread.
struct FileJob {
    Target target;
    std::vector<std::uint8_t> bytes;
};

// Entries up to kQueuedEntry bytes are decoded by the main thread and
// written by kLanes threads; at most kQueuedBytes of them (and kQueuedJobs
// entries) wait or are being written at a time.  Making a file is mostly
// the kernel's work, which two threads share out over two cores.  A larger
// entry is streamed from the archive to its file by the main thread alone,
// once the writing threads are idle.  Each queued entry may hold its folder
// open, so kQueuedJobs stays well below the usual limit of 1,024 open
// files.
// A writing thread that ran out of work sleeps until kWakeBatch entries wait
// for it (or the main thread waits): waking it for every small file would
// cost more than the file.
constexpr unsigned kLanes = 2;
constexpr std::size_t kWakeBatch = 32;
constexpr std::uint64_t kQueuedEntry = 1u << 20;
constexpr std::size_t kQueuedBytes = std::size_t(32) << 20, kQueuedJobs = 256;

// Puts every file written, and the folders' new names, on disk before the
// command reports success.  One syncfs of the destination's file system at
// the end costs far less than a sync per file, which waits for the disk
// once per file (docs/benchmarks.md).  Other systems have only sync().
void makeDurable(int rootFd, const std::string& shown) {
#ifdef __linux__
    if (syncfs(rootFd) != 0)
        throw Failure{kExitUsage,
                      "cannot put the files under " + shown + " on disk: " + systemReason()};
#else
    (void)rootFd;
    (void)shown;
    sync();
#endif
}

// Where `entry` goes under `destination` (the folder `dir`): its folders
// opened, or made once `waitIdle` has let the writing threads finish, and
// what stands under its name looked at.  Nullopt with `refusal` set when
// the entry cannot go there.
template <typename WaitIdle>
std::optional<Target> targetOf(InspectedArchive& archive, const inspect::EntryInfo& entry,
                               Destination& destination, const FileWriter& files,
                               const std::string& dir, WaitIdle&& waitIdle, Placed& refusal) {
    std::string why;
    const std::vector<std::string> parts = safeParts(entry.name, why);
    if (parts.empty()) {
        refusal = Placed::refused(entry.name, why);
        return std::nullopt;
    }
    if (!archive.reachable(entry)) {
        refusal = Placed::refused(entry.name, "an earlier entry has the same name but for case");
        return std::nullopt;
    }
    Problem problem;
    bool freshFolder = false;
    Target target;
    target.folder = destination.folder(parts, problem, freshFolder, waitIdle);
    if (!target.folder) {
        refusal = Placed::from(entry.name, problem);
        return std::nullopt;
    }
    target.name = entry.name;
    target.leaf = parts.back();
    target.shown = destination.shown(parts, parts.size() - 1);
    target.shownFolder = parts.size() > 1 ? destination.shown(parts, parts.size() - 2) : dir;
    target.fileTime = entry.fileTime;
    target.size = entry.size;
    // What stands under the final name is looked at before anything is
    // decoded or written, unless this run made the folder (it held nothing
    // then); the link or rename at the end still refuses a file that
    // appears meanwhile.
    if (!freshFolder && !files.targetFree(target.folder->fd, target.leaf, target.shown, problem)) {
        refusal = Placed::from(entry.name, problem);
        return std::nullopt;
    }
    return target;
}

}  // namespace

// Extracts `selected` (in name order) under options.dir through folder
// descriptors.  Files are written on several threads, but everything is
// decided and reported in entry order: refusals and failures in that order,
// and a fatal problem ends the command after the entries before it, as on
// one thread.  Entries after it that a writing thread had already finished
// stay written (each complete, under its final name).
//
// Two entries may name the same file ("a/b" and "a\b"): entries go to a
// lane by their path, so such entries are written in order on one thread.
// A folder is created only once the writing threads are idle, so that a
// file of an earlier entry under that name is seen for what it is.
void extractEntries(InspectedArchive& archive,
                    const std::vector<const inspect::EntryInfo*>& selected,
                    const ExtractOptions& options, Progress& progress, Tally& tally) {
    Destination destination(options.dir);
    FileWriter files(options.overwrite);
    const bool verify = !options.noVerify;
    writer::WorkPool<FileJob, Placed> lanes(
        kLanes, {kQueuedBytes, kQueuedJobs, kWakeBatch}, [&files](FileJob& job) {
            return placeFile(files, job.target, [&job](int fd, int& error, std::string&) {
                if (writeAll(fd, job.bytes.data(), job.bytes.size())) return Fill::Done;
                error = errno;
                return Fill::WriteFailed;
            });
        });

    // Reports what is settled, in entry order, up to the first fatal
    // problem, which is kept for the end, or an exception of a writing
    // thread, which ends the command in its place.
    std::optional<std::string> fatal;
    bool threw = false;
    auto reportSettled = [&] {
        while (!fatal) {
            std::vector<Placed> ready;
            try {
                ready = lanes.takeReady();
            } catch (...) {
                threw = true;
                throw;
            }
            if (ready.empty()) return;
            for (Placed& placed : ready) {
                switch (placed.kind) {
                    case Placed::Kind::Written:
                        ++tally.written;
                        tally.bytes += placed.bytes;
                        break;
                    case Placed::Kind::Refused:
                        report(placed.message);
                        ++tally.refused;
                        break;
                    case Placed::Kind::Failed:
                        report(placed.message);
                        ++tally.failed;
                        break;
                    case Placed::Kind::Fatal:
                        fatal = std::move(placed.message);
                        return;
                }
            }
        }
    };
    auto stop = [&] {
        if (!fatal) return;
        progress.finish();
        throw Failure{kExitUsage, *fatal};
    };

    std::size_t number = 0;  // of the entry in hand; each is settled once
    try {
        for (const inspect::EntryInfo* entryPointer : selected) {
            reportSettled();
            if (fatal || lanes.stopping()) break;
            const inspect::EntryInfo& entry = *entryPointer;
            const std::size_t n = number++;
            Placed refusal;
            std::optional<Target> target = targetOf(
                archive, entry, destination, files, options.dir, [&lanes] { lanes.waitIdle(); },
                refusal);
            if (!target) {
                lanes.put(n, std::move(refusal));
                continue;
            }
            if (entry.size <= kQueuedEntry) {
                FileJob job;
                job.bytes.reserve(entry.size);
                int error = 0;
                std::string message;
                auto keep = [&job](const std::uint8_t* p, std::uint32_t size) {
                    job.bytes.insert(job.bytes.end(), p, p + size);
                    return true;
                };
                if (decodeChecked(archive, entry, verify, progress, keep, error, message) !=
                    Fill::Done) {
                    lanes.put(n, Placed::failed(message));
                    continue;
                }
                const unsigned lane = unsigned(std::hash<std::string>{}(target->shown) % kLanes);
                job.target = std::move(*target);
                lanes.push(n, std::move(job), std::size_t(entry.size), lane);
                continue;
            }
            lanes.waitIdle();
            lanes.put(n, placeFile(files, *target, [&](int fd, int& error, std::string& message) {
                          auto write = [fd](const std::uint8_t* p, std::uint32_t size) {
                              return writeAll(fd, p, size);
                          };
                          return decodeChecked(archive, entry, verify, progress, write, error,
                                               message);
                      }));
        }
        lanes.waitIdle();
        reportSettled();
    } catch (...) {
        // The entries before this one are settled first: their lines come
        // before this exception's, and a fatal problem among them is where
        // the command stops.
        if (!threw) {
            lanes.waitIdle();
            reportSettled();
            stop();
        }
        throw;
    }
    stop();
    makeDurable(destination.rootFd(), options.dir);
}

}  // namespace zem::cli
