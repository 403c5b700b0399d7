// Case folding of loose names on POSIX, with a cache of folder listings.
//
// Hosts written for Windows open "WAVS/AXE.WAV" where the disk has
// "wavs/axe.wav"; archive lookups ignore ASCII case (a to z only), and so
// does this, component by component.  It runs only after the name as given
// was not found, so an exact hit costs nothing.
//
// A miss lists each folder on the way at most once: the listing is kept,
// sorted by upper-cased name, together with the folder's device, inode,
// change time and modification time, and is read again when a stat of the
// folder no longer agrees.  File systems stamp times with a coarse clock,
// so a change made within the same tick as the listing could leave the
// stamps as they were; a listing read while the folder's stamps were less
// than kQuietSeconds old is therefore used once and read again next time.
//
// The cache has its own mutex: zemDelete calls in without the global lock.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/case_fold.h"
#include "platform/platform.h"

namespace zem::platform {
namespace {

constexpr std::int64_t kQuietSeconds = 2;
constexpr std::size_t kMaxCachedFolders = 256;

std::atomic<bool> g_fold{true};
std::atomic<std::uint64_t> g_listings{0};

std::string upperAscii(const std::string& name) {
    std::string upper = name;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 0x20);
    return upper;
}

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// (upper-cased name, name), sorted: the first of a run of equal upper-cased
// names is the first of them in byte order.
using NameList = std::vector<std::pair<std::string, std::string>>;

struct Listing {
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed{}, modified{};
    bool trusted = false;  // the folder had been quiet for kQuietSeconds
    NameList names;

    bool agreesWith(const struct stat& st) const {
        return trusted && device == st.st_dev && inode == st.st_ino &&
               sameTime(changed, st.st_ctim) && sameTime(modified, st.st_mtim);
    }
};

// Reads the folder's names; false when it cannot be listed.
bool readListing(const std::string& folder, const struct stat& st, Listing& listing) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    NameList names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(upperAscii(name), name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    g_listings.fetch_add(1, std::memory_order_relaxed);

    const std::int64_t newest = std::max(st.st_ctim.tv_sec, st.st_mtim.tv_sec);
    listing.device = st.st_dev;
    listing.inode = st.st_ino;
    listing.changed = st.st_ctim;
    listing.modified = st.st_mtim;
    // Stamps at or after the second before now may still move within their
    // tick: a listing read then is not trusted.
    listing.trusted = newest + kQuietSeconds <= std::int64_t(now.tv_sec);
    listing.names = std::move(names);
    return true;
}

class FolderCache {
public:
    // Looks `component` up in `folder`, whose stat is `st`: the exact name,
    // else the first name in byte order equal to it but for case.  False
    // when there is none or the folder cannot be listed.
    bool match(const std::string& folder, const struct stat& st, const std::string& component,
               std::string& found) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = folders_.find(folder);
        if (it == folders_.end() || !it->second.agreesWith(st)) {
            Listing listing;
            if (!readListing(folder, st, listing)) return false;
            if (it == folders_.end()) {
                if (folders_.size() >= kMaxCachedFolders) folders_.clear();
                it = folders_.emplace(folder, std::move(listing)).first;
            } else {
                it->second = std::move(listing);
            }
        }
        const NameList& names = it->second.names;
        std::pair<std::string, std::string> key(upperAscii(component), component);
        if (std::binary_search(names.begin(), names.end(), key)) {
            found = component;
            return true;
        }
        key.second.clear();
        auto first = std::lower_bound(names.begin(), names.end(), key);
        if (first == names.end() || first->first != key.first) return false;
        found = first->second;
        return true;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, Listing> folders_;
};

FolderCache& cache() {
    static FolderCache instance;
    return instance;
}

bool isFolder(const std::string& path, struct stat& st) {
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool special(const std::string& component) {
    return component.empty() || component == "." || component == "..";
}

}  // namespace

void setLooseCaseFold(bool on) { g_fold.store(on); }
std::uint64_t caseFoldListings() { return g_listings.load(); }

namespace os {

bool caseFoldOn() { return g_fold.load(std::memory_order_relaxed); }

bool foldPath(const std::string& path, std::string& folded, bool forCreate) {
    if (!caseFoldOn() || path.empty()) return false;
    try {
        // "/" for an absolute path, then the components.
        const std::string root = path[0] == '/' ? "/" : "";
        std::vector<std::string> components;
        for (std::size_t pos = root.size();;) {
            const std::size_t end = std::min(path.find('/', pos), path.size());
            components.push_back(path.substr(pos, end - pos));
            if (end == path.size()) break;
            pos = end + 1;
        }
        const auto join = [&](std::size_t count) {
            std::string joined = root;
            for (std::size_t i = 0; i < count; ++i) joined += (i ? "/" : "") + components[i];
            return joined.empty() ? std::string(".") : joined;
        };

        // An absolute name starts from the deepest folder on the way that
        // exists as given, so that "/" and the folders above the host's
        // own tree are never listed.  A relative name starts from the
        // working folder: one stat fewer when its first folder is missing
        // or spelled otherwise, the usual miss of a disk-first open.
        std::size_t exact = root.empty() ? 0 : components.size() - 1;
        struct stat st;
        while (exact > 0 && !isFolder(join(exact), st)) --exact;
        std::string folder = join(exact);
        if (exact == 0 && !isFolder(folder, st)) return false;

        bool changed = false;
        for (std::size_t i = exact; i < components.size(); ++i) {
            std::string& component = components[i];
            if (!special(component)) {
                std::string found;
                if (!cache().match(folder, st, component, found)) {
                    if (!forCreate) return false;
                    break;
                }
                changed = changed || found != component;
                component = std::move(found);
            }
            if (i + 1 == components.size()) break;
            folder = join(i + 1);
            if (!isFolder(folder, st)) {
                if (!forCreate) return false;
                break;
            }
        }
        if (!changed) return false;
        folded = join(components.size());
        return true;
    } catch (const std::bad_alloc&) {
        return false;  // the name as given stands
    }
}

}  // namespace os
}  // namespace zem::platform
