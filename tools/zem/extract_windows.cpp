// zem extract on Windows (see extract.cpp for what extraction promises).
//
// The folders on the way are checked by path, one at a time, without
// following links; a link swapped in between that check and the write is
// not caught here.  Each file is written on the one thread, through a
// temporary file in its folder that is put on disk and then moved to its
// name.
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "extract.h"
#include "failure.h"
#include "file_times.h"
#include "interrupt.h"
#include "names.h"

namespace zem::cli {
namespace fs = std::filesystem;

std::string temporaryName() {
    static std::atomic<unsigned> counter{0};
    return ".zem-" + std::to_string(_getpid()) + "-" + std::to_string(counter++) + ".tmp";
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const int done = _write(fd, p, unsigned(std::min<std::size_t>(n, 1u << 30)));
        if (done <= 0) return false;
        p += done;
        n -= std::size_t(done);
    }
    return true;
}

namespace {

// A problem that ends the command: the progress line ends before it.
[[noreturn]] void stop(Progress& progress, const std::string& message) {
    progress.finish();
    throw Failure{kExitUsage, message};
}

// The folder that holds parts.back() under `root`: each folder on the way is
// checked by path without following links and created when missing.
// Nullopt with `why` set when something other than a folder is in the way.
std::optional<fs::path> folderOf(const fs::path& root, const std::vector<std::string>& parts,
                                 Progress& progress, std::string& why) {
    std::error_code ec;
    fs::path folder = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        folder /= pathFromUtf8(parts[i]);
        const fs::file_status status = fs::symlink_status(folder, ec);
        if (status.type() == fs::file_type::not_found) {
            if (!fs::create_directory(folder, ec) && ec)
                stop(progress,
                     "cannot create folder " + utf8FromPath(folder) + ": " + ec.message());
            if (!fs::is_directory(fs::symlink_status(folder, ec))) {
                why = utf8FromPath(folder) + " is not a folder";
                return std::nullopt;
            }
        } else if (fs::is_symlink(status)) {
            why = "symbolic link in the way: " + utf8FromPath(folder);
            return std::nullopt;
        } else if (!fs::is_directory(status)) {
            why = utf8FromPath(folder) + " is not a folder";
            return std::nullopt;
        }
    }
    return folder;
}

// True when `target` may be written: nothing stands there, or a file that
// --overwrite replaces; `why` says what is in the way otherwise.
bool targetFree(const fs::path& target, bool overwrite, std::string& why) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(target, ec);
    if (fs::is_symlink(status)) {
        why = "symbolic link in the way: " + utf8FromPath(target);
        return false;
    }
    if (!fs::exists(status)) return true;
    if (!fs::is_regular_file(status)) {
        why = utf8FromPath(target) + " exists and is not a file";
        return false;
    }
    if (!overwrite) {
        why = utf8FromPath(target) + " exists (--overwrite replaces it)";
        return false;
    }
    return true;
}

// Creates a temporary file in `folder`: its descriptor, with `temporary`
// set to its path.
int createTemporary(const fs::path& folder, fs::path& temporary, Progress& progress) {
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = folder / temporaryName();
        fd = _wopen(temporary.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                    _S_IREAD | _S_IWRITE);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) stop(progress, "cannot write into " + utf8FromPath(folder) + ": " + systemReason());
    return fd;
}

enum class Outcome { Written, Refused, Failed };

// Writes `entry` to a temporary file in `folder`, checks it and moves it to
// `target`.  A refusal or a failure of this entry is reported here; a
// problem that ends the command throws Failure (kExitUsage).  The temporary
// file goes on every path but success.
Outcome writeFile(InspectedArchive& archive, const inspect::EntryInfo& entry,
                  const ExtractOptions& options, Progress& progress, const fs::path& folder,
                  const fs::path& target) {
    std::error_code ec;
    fs::path temporary;
    int fd = createTemporary(folder, temporary, progress);
    try {
        bool writeOk = true;
        ContentCheck check = archive.contentCheck(entry);
        const bool readOk = archive.decodeEntry(entry, [&](const std::uint8_t* p, std::uint32_t n) {
            checkInterrupt();
            writeOk = writeOk && writeAll(fd, p, n);
            if (!options.noVerify) check.update(p, n);
            progress.add(n);
        });
        // Windows has no call that syncs a whole folder: each file is put
        // on disk before it gets its name.
        writeOk = writeOk && _commit(fd) == 0;
        const bool closed = _close(fd) == 0;
        fd = -1;
        if (!writeOk || !closed)
            stop(progress, "cannot write into " + utf8FromPath(folder) + ": " + systemReason());
        if (!readOk) throw Failure{kExitCheckFailed, entry.name + ": cannot be read in full"};
        if (!options.noVerify && !check.matches())
            throw Failure{kExitCheckFailed, digestMismatch(entry)};
        if (!writeFileTime(temporary, entry.fileTime))
            throw Failure{kExitCheckFailed, entry.name + ": cannot set its time"};
        // Without --overwrite the move itself refuses a file that appeared
        // under the name meanwhile.
        if (!MoveFileExW(temporary.c_str(), target.c_str(),
                         options.overwrite ? MOVEFILE_REPLACE_EXISTING : 0)) {
            const DWORD error = GetLastError();
            fs::remove(temporary, ec);
            if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
                report(entry.name + ": refused: " + utf8FromPath(target) +
                       " exists (--overwrite replaces it)");
                return Outcome::Refused;
            }
            throw Failure{kExitCheckFailed,
                          utf8FromPath(target) + ": " +
                              std::error_code(int(error), std::system_category()).message()};
        }
        return Outcome::Written;
    } catch (const Failure& failure) {
        if (fd >= 0) _close(fd);
        fs::remove(temporary, ec);
        if (failure.status != kExitCheckFailed) throw;
        report(failure.message);
        return Outcome::Failed;
    }
}

}  // namespace

void extractEntries(InspectedArchive& archive,
                    const std::vector<const inspect::EntryInfo*>& selected,
                    const ExtractOptions& options, Progress& progress, Tally& tally) {
    const fs::path root = pathFromUtf8(options.dir);
    for (const inspect::EntryInfo* entryPointer : selected) {
        const inspect::EntryInfo& entry = *entryPointer;
        checkInterrupt();
        auto refuse = [&](const std::string& why) {
            report(entry.name + ": refused: " + why);
            ++tally.refused;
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
        const std::optional<fs::path> folder = folderOf(root, parts, progress, why);
        if (!folder) {
            refuse(why);
            continue;
        }
        const fs::path target = *folder / pathFromUtf8(parts.back());
        if (!targetFree(target, options.overwrite, why)) {
            refuse(why);
            continue;
        }
        switch (writeFile(archive, entry, options, progress, *folder, target)) {
            case Outcome::Written:
                ++tally.written;
                tally.bytes += entry.size;
                break;
            case Outcome::Refused:
                ++tally.refused;
                break;
            case Outcome::Failed:
                ++tally.failed;
                break;
        }
    }
}

}  // namespace zem::cli
