// zem extract: writes entries as files under a folder, safely.
//
// An entry name is untrusted input.  One that is absolute, carries a drive
// letter or has a ".." part (at either separator) is refused outright.  The
// folders on the way are checked one at a time without following links and
// created here when missing, so a symbolic link planted in the target folder
// (or one the archive itself would set up) cannot lead a write elsewhere.
// Each file is written to a new temporary file beside its target, given the
// entry's time and renamed over the target only once complete: an entry
// that fails to read leaves nothing behind, and an existing file is
// replaced only with --overwrite.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "commands.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace zem::cli {
namespace fs = std::filesystem;

namespace {

// A file created here, exclusively (never an existing file or a link),
// removed on destruction unless kept.
class TemporaryFile {
public:
    explicit TemporaryFile(const fs::path& folder) {
        static unsigned counter = 0;
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
#ifdef _WIN32
            const int pid = _getpid();
#else
            const int pid = int(getpid());
#endif
            path_ =
                folder / (".zem-" + std::to_string(pid) + "-" + std::to_string(counter++) + ".tmp");
#ifdef _WIN32
            fd_ = _wopen(path_.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                         _S_IREAD | _S_IWRITE);
#else
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
#endif
            if (fd_ < 0 && errno != EEXIST) break;
        }
    }
    ~TemporaryFile() {
        close();
        if (!kept_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    bool ok() const { return fd_ >= 0; }
    const fs::path& path() const { return path_; }

    bool write(const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
#ifdef _WIN32
            const int done = _write(fd_, p, unsigned(std::min<std::size_t>(n, 1u << 30)));
#else
            const ssize_t done = ::write(fd_, p, n);
#endif
            if (done <= 0) return false;
            p += done;
            n -= std::size_t(done);
        }
        return true;
    }
    bool close() {
        if (fd_ < 0) return true;
#ifdef _WIN32
        const bool closed = _close(fd_) == 0;
#else
        const bool closed = ::close(fd_) == 0;
#endif
        fd_ = -1;
        return closed;
    }
    void keep() { kept_ = true; }

private:
    fs::path path_;
    int fd_ = -1;
    bool kept_ = false;
};

enum class Outcome { Written, Refused, Failed };

// Walks `parts` below `root`, creating missing folders, and returns the
// target's path; empty with `why` set when a link or a file is in the way.
fs::path prepareTarget(const fs::path& root, const std::vector<std::string>& parts,
                       std::string& why) {
    fs::path current = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        current /= pathFromUtf8(parts[i]);
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(current, ec);
        if (status.type() == fs::file_type::not_found) {
            if (!fs::create_directory(current, ec) && ec) {
                why = "cannot create folder " + utf8FromPath(current) + ": " + ec.message();
                return {};
            }
            // Created just now, or by someone else in between: either way it
            // must be a real folder now.
            if (!fs::is_directory(fs::symlink_status(current, ec))) {
                why = utf8FromPath(current) + " is not a folder";
                return {};
            }
        } else if (fs::is_symlink(status)) {
            why = "symbolic link in the way: " + utf8FromPath(current);
            return {};
        } else if (!fs::is_directory(status)) {
            why = utf8FromPath(current) + " is not a folder";
            return {};
        }
    }
    return current / pathFromUtf8(parts.back());
}

}  // namespace

int runExtract(const ExtractOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    InspectedArchive archive(options.archive, options.keys);
    const fs::path root = pathFromUtf8(options.dir);
    std::error_code ec;
    fs::create_directories(root, ec);
    if (!fs::is_directory(root, ec))
        throw Failure{kExitUsage, options.dir + ": not a folder and cannot be created"};

    std::vector<std::size_t> selected;
    bool missing = false;
    if (options.names.empty()) {
        for (std::size_t i = 0; i < archive.entries().size(); ++i) selected.push_back(i);
    } else {
        for (const std::string& name : options.names) {
            const long index = archive.find(name);
            if (index < 0) {
                report(name + ": no such entry in the archive");
                missing = true;
            } else {
                selected.push_back(std::size_t(index));
            }
        }
    }

    std::uint64_t total = 0;
    for (std::size_t i : selected) total += archive.entries()[i].size;
    Progress progress(options.progress, "extracting", total);
    std::size_t written = 0, refused = 0, failed = 0;
    std::uint64_t bytes = 0;

    for (std::size_t index : selected) {
        const inspect::EntryInfo& entry = archive.entries()[index];
        auto refuse = [&](const std::string& why) {
            report(entry.name + ": refused: " + why);
            ++refused;
        };
        std::string why;
        const std::vector<std::string> parts = safeParts(entry.name, why);
        if (parts.empty()) {
            refuse(why);
            continue;
        }
        if (!archive.reachable(index)) {
            refuse("an earlier entry has the same name but for case");
            continue;
        }
        const fs::path target = prepareTarget(root, parts, why);
        if (target.empty()) {
            refuse(why);
            continue;
        }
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

        TemporaryFile temporary(target.parent_path());
        if (!temporary.ok()) {
            report(entry.name + ": cannot create a temporary file in " +
                   utf8FromPath(target.parent_path()));
            ++failed;
            continue;
        }
        try {
            const std::int32_t handle = archive.openEntry(index);
            bool writeOk = true;
            ContentCheck check = archive.contentCheck(index);
            const bool readOk =
                readEntry(handle, entry.size, [&](const std::uint8_t* p, std::uint32_t n) {
                    writeOk = writeOk && temporary.write(p, n);
                    if (!options.noVerify) check.update(p, n);
                    progress.add(n);
                });
            zemClose(handle);
            if (!readOk) throw Failure{kExitCheckFailed, entry.name + ": cannot be read in full"};
            if (!options.noVerify && !check.matches())
                throw Failure{kExitCheckFailed, entry.name +
                                                    ": content does not match its digest; not "
                                                    "written (--no-verify skips this)"};
            if (!writeOk || !temporary.close())
                throw Failure{kExitCheckFailed, utf8FromPath(temporary.path()) + ": write failed"};
            if (!writeFileTime(temporary.path(), entry.fileTime))
                throw Failure{kExitCheckFailed, entry.name + ": cannot set its time"};
            fs::rename(temporary.path(), target, ec);
            if (ec) throw Failure{kExitCheckFailed, utf8FromPath(target) + ": " + ec.message()};
            temporary.keep();
            ++written;
            bytes += entry.size;
        } catch (const Failure& failure) {
            report(failure.message);
            ++failed;
        }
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
    if (missing) return kExitUsage;
    return refused || failed ? kExitCheckFailed : kExitOk;
}

}  // namespace zem::cli
