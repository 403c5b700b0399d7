// Case folding of loose names on POSIX.
//
// Hosts written for Windows open "WAVS/AXE.WAV" where the disk has
// "wavs/axe.wav"; archive lookups ignore ASCII case (a to z only), and so
// does this, component by component.  It runs only after the name as given
// was not found, so an exact hit costs nothing.
//
// A lookup starts from a folder it finds by stat: the working folder for a
// relative name, for an absolute one the deepest folder on the way that
// exists as given (so "/" and the folders above the host's own tree are
// never listed).  The components below it are looked up in the listings of
// folder_cache_posix.cpp, which reads each folder at most once while it
// does not change.  So a miss on a relative name whose first folder does
// not exist costs one stat, and one going further one stat and one read,
// whatever the depth.
//
// The folding is asked only which spelling a missing name has, never
// whether a name exists: every caller tries the name as given first, so
// even a listing that missed a change cannot hide a file named as asked.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "platform/case_fold.h"
#include "platform/folder_cache.h"
#include "platform/platform.h"

namespace zem::platform {
namespace {

std::atomic<bool> g_fold{true};

// The components of `path` between its '/' (after the leading one of an
// absolute name), and the first `count` of them joined again.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> components;
    for (std::size_t pos = path[0] == '/' ? 1 : 0;;) {
        const std::size_t end = std::min(path.find('/', pos), path.size());
        components.push_back(path.substr(pos, end - pos));
        if (end == path.size()) break;
        pos = end + 1;
    }
    return components;
}

std::string joined(bool absolute, const std::vector<std::string>& components, std::size_t count) {
    std::string path = absolute ? "/" : "";
    for (std::size_t i = 0; i < count; ++i) path += (i ? "/" : "") + components[i];
    return path;
}

// Whether a folder stands at `path`; throws FolderUnreadable when that
// cannot be told.
bool isFolder(const std::string& path, FolderStatus& status) {
    const StatusResult result = io().folderStatus(path.c_str(), &status);
    if (result == StatusResult::Failed) throw os::FolderUnreadable();
    return result == StatusResult::Folder;
}

}  // namespace

void setLooseCaseFold(bool on) { g_fold.store(on); }

namespace os {

bool caseFoldOn() { return g_fold.load(std::memory_order_relaxed); }

bool foldPath(const char* path, std::string& folded, bool forCreate) {
    if (!caseFoldOn() || !*path) return false;
    try {
        const std::string given = path;
        const bool absolute = given[0] == '/';
        std::vector<std::string> components = split(given);
        const auto join = [&](std::size_t count) { return joined(absolute, components, count); };

        // The start folder and the components below it.
        FolderStatus st;
        std::size_t first = 0;
        std::string start = ".";
        if (absolute) {
            first = components.size() - 1;
            while (first > 0 && !isFolder(join(first), st)) --first;
            start = join(first);
            if (first == 0 && !isFolder(start, st)) return false;
        } else if (!isFolder(start, st)) {
            return false;
        }

        bool changed = false;
        if (!foldInCache(start, st, components, first, forCreate, changed) || !changed)
            return false;
        folded = join(components.size());
        return true;
    } catch (const FolderUnreadable&) {
        errno = EIO;  // no answer: the caller must not take the name as given
        return false;
    } catch (...) {
        errno = ENOMEM;  // the same
        return false;
    }
}

}  // namespace os
}  // namespace zem::platform
