// Case folding of loose names on POSIX, with a cache of folder listings.
//
// Hosts written for Windows open "WAVS/AXE.WAV" where the disk has
// "wavs/axe.wav"; archive lookups ignore ASCII case (a to z only), and so
// does this, component by component.  It runs only after the name as given
// was not found, so an exact hit costs nothing.
//
// A lookup starts from a folder it finds by stat: the working folder for a
// relative name, for an absolute one the deepest folder on the way that
// exists as given (so "/" and the folders above the host's own tree are
// never listed).  Each folder on the way is listed at most once: the
// listing is kept, sorted by upper-cased name, and is read again only after
// the folder changed.  How a change is seen:
//  - The start folder: the stat that found it.  A different device or inode
//    (a chdir, or the folder replaced) drops its listing and every listing
//    below it; equal change and modification times vouch for its names.
//    File-system clocks are coarse, so a change made within the same tick
//    as the listing could leave the times as they were: a listing read
//    while the folder's times were less than kQuietSeconds old is not
//    vouched for by them, and is checked as the folders below are.
//  - The folders below it: on Linux an inotify watch per cached folder, for
//    names coming and going and for the folder itself deleted or moved.  The
//    watch is placed before the folder is read, so no change falls between
//    the two.  A lookup that goes below its start folder drains the events
//    with one non-blocking read (EAGAIN when nothing changed) and drops the
//    listing of every folder an event names, with every listing below it,
//    since a path through a renamed folder may now lead elsewhere.
//  - Where inotify is missing or out of watches, a folder's listing is
//    checked by a stat of the folder, as the start folder's is, and a
//    listing its times do not vouch for is read again.
// So a miss on a relative name whose first folder does not exist costs one
// stat, and one going further one stat and one read, whatever the depth.
//
// Reads of relative names ask the cache first (probePath): when the cached
// listings already show a component missing as given, the walk is checked
// as above and answers without the failed open that would come first
// otherwise; a name the listings hold as given, or whose folders they do
// not know, is opened as given, paying one lookup in memory.
//
// The cache has its own mutex: zemDelete and the reads call in without the
// global lock.  A forked child does not share the parent's watches: it
// drops the cache and starts over.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/case_fold.h"
#include "platform/folder_posix.h"
#include "platform/platform.h"

namespace zem::platform {
namespace {

constexpr std::int64_t kQuietSeconds = 2;
constexpr std::size_t kMaxCachedFolders = 512;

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
    int watch = -1;  // inotify watch descriptor; -1: checked by stat
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed{}, modified{};
    bool quiet = false;  // the times had not moved for kQuietSeconds
    NameList names;

    bool sameFolder(const struct stat& st) const {
        return device == st.st_dev && inode == st.st_ino;
    }
    // A watched listing that no event has dropped still holds the folder's
    // names: once the folder's times are old enough to move with the next
    // change, they vouch for it from now on.
    void settle(const struct stat& st) {
        if (quiet || !sameTime(changed, st.st_ctim) || !sameTime(modified, st.st_mtim)) return;
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        quiet = std::max(changed.tv_sec, modified.tv_sec) + kQuietSeconds <= now.tv_sec;
    }
    // Whether the folder's times vouch for the names.
    bool vouchedBy(const struct stat& st) const {
        return quiet && sameFolder(st) && sameTime(changed, st.st_ctim) &&
               sameTime(modified, st.st_mtim);
    }
    // Whether the folder holds `component` as given.
    bool has(std::string_view component) const { return exact(component) != names.end(); }
    // The exact name, else the first in byte order equal to it but for
    // case; null when there is none.
    const std::string* match(std::string_view component) const {
        auto at = exact(component);
        if (at != names.end()) return &at->second;
        at = std::lower_bound(names.begin(), names.end(), component,
                              [](const auto& entry, std::string_view name) {
                                  return compareUpper(entry.first, name) < 0;
                              });
        return at != names.end() && compareUpper(at->first, component) == 0 ? &at->second : nullptr;
    }

private:
    // `upper` against `name` upper-cased as it is read, so that no search
    // makes a string: below zero, zero or above.
    static int compareUpper(const std::string& upper, std::string_view name) {
        for (std::size_t i = 0; i < upper.size() && i < name.size(); ++i) {
            char c = name[i];
            if (c >= 'a' && c <= 'z') c = char(c - 0x20);
            if (upper[i] != c)
                return static_cast<unsigned char>(upper[i]) < static_cast<unsigned char>(c) ? -1
                                                                                            : 1;
        }
        return upper.size() == name.size() ? 0 : upper.size() < name.size() ? -1 : 1;
    }
    // The entry holding `component` as given, or end().
    NameList::const_iterator exact(std::string_view component) const {
        auto at = std::lower_bound(names.begin(), names.end(), component,
                                   [](const auto& entry, std::string_view name) {
                                       const int order = compareUpper(entry.first, name);
                                       return order < 0 || (order == 0 && entry.second < name);
                                   });
        return at != names.end() && at->second == component ? at : names.end();
    }
};

// Whether the cache key `key` lies at or below the folder keyed `folder`.
// Relative keys start below ".", absolute ones with '/'.
bool atOrBelow(const std::string& key, const std::string& folder) {
    if (folder == ".") return key.empty() || key[0] != '/';
    if (folder == "/") return !key.empty() && key[0] == '/';
    return key.compare(0, folder.size(), folder) == 0 &&
           (key.size() == folder.size() || key[folder.size()] == '/');
}

std::string childKey(const std::string& folder, const std::string& name) {
    if (folder == ".") return name;
    if (folder == "/") return "/" + name;
    return folder + "/" + name;
}

enum class Read { Listed, Missing, Unreadable };

class FolderCache {
public:
    ~FolderCache() {
        if (notify_ >= 0) ::close(notify_);
    }

    // Folds `components` in place, from the folder keyed `start` whose stat
    // is `st`.  False when a component matches nothing (with `forCreate`:
    // true, the rest kept as given).
    bool fold(const std::string& start, const struct stat& st, std::vector<std::string>& components,
              std::size_t first, bool forCreate, bool& changed) {
        std::lock_guard<std::mutex> guard(mutex_);
        drained_ = false;
        std::string folder = start;
        for (std::size_t i = first; i < components.size(); ++i) {
            std::string& component = components[i];
            if (component.empty() || component == ".") continue;
            if (component != "..") {
                const Listing* listing =
                    folder == start ? startListing(start, st) : listingBelow(folder);
                const std::string* found = listing ? listing->match(component) : nullptr;
                if (listing && !found) return forCreate;
                if (!listing && lastRead_ == Read::Missing) return forCreate;
                // An unreadable folder passes the name through as given.
                if (found && *found != component) {
                    component = *found;
                    changed = true;
                }
            }
            folder = childKey(folder, component);
        }
        return true;
    }

    // Whether the cached listings, as they stand, say that a component of
    // the relative name `path` is missing as given: only then can a probe
    // save the open.  No system call and no allocation, as every exact hit
    // asks: the key of each folder on the way is a prefix of `path`.  False
    // when a folder on the way was never listed, the name is there as
    // given, or it has "", "." or ".." components (left to the open).
    bool mayProbe(std::string_view path) {
        std::lock_guard<std::mutex> guard(mutex_);
        std::string_view folder = ".";
        for (std::size_t pos = 0;;) {
            const std::size_t end = std::min(path.find('/', pos), path.size());
            const std::string_view component = path.substr(pos, end - pos);
            if (component.empty() || component == "." || component == "..") return false;
            auto it = folders_.find(folder);
            if (it == folders_.end()) return false;
            if (!it->second.has(component)) return true;
            if (end == path.size()) return false;
            folder = path.substr(0, end);
            pos = end + 1;
        }
    }

    // Walks the relative name `components` through checked listings from the
    // working folder, whose stat is `st`.  The walk follows the name as given
    // while the folders hold it (match() prefers the exact name), so once it
    // takes another name the name as given is known to be missing.
    os::Probe probe(const struct stat& st, std::vector<std::string>& components) {
        std::lock_guard<std::mutex> guard(mutex_);
        drained_ = false;
        std::string folder = ".";
        bool diverged = false;
        for (std::string& component : components) {  // none "", "." or ".." (mayProbe)
            const Listing* listing =
                folder == "." ? startListing(folder, st) : listingBelow(folder);
            if (!listing)
                return diverged && lastRead_ == Read::Missing ? os::Probe::Absent
                                                              : os::Probe::Unknown;
            const std::string* found = listing->match(component);
            if (!found) return os::Probe::Absent;
            if (*found != component) {
                component = *found;
                diverged = true;
            }
            folder = childKey(folder, component);
        }
        return diverged ? os::Probe::Folded : os::Probe::Unknown;
    }

    void forkedChild() {
        // The inherited descriptor shares its queue with the parent's.
        if (notify_ >= 0) ::close(notify_);
        notify_ = -1;
        notifyTried_ = false;
        folders_.clear();
        watched_.clear();
    }
    std::mutex& mutex() { return mutex_; }

private:
    // The start folder's listing: dropped with everything below it when the
    // stat shows another folder; kept when its times vouch for it or, for a
    // watched one, when no event has dropped it.
    const Listing* startListing(const std::string& key, const struct stat& st) {
        auto it = folders_.find(key);
        if (it != folders_.end()) {
            if (it->second.vouchedBy(st)) return &it->second;
            if (!it->second.sameFolder(st) || it->second.watch < 0) {
                drop(key);
            } else {
                drain();
                it = folders_.find(key);
                if (it != folders_.end()) {
                    it->second.settle(st);
                    return &it->second;
                }
            }
        }
        return readInto(key);
    }

    // A folder below the start: watched listings hold until an event drops
    // them; the others are checked by a stat.
    const Listing* listingBelow(const std::string& key) {
        drain();
        auto it = folders_.find(key);
        if (it != folders_.end()) {
            if (it->second.watch >= 0) return &it->second;
            struct stat st;
            if (::stat(key.c_str(), &st) == 0 && it->second.vouchedBy(st)) return &it->second;
            drop(key);
        }
        return readInto(key);
    }

    // Lists `key` into the cache (watched first where inotify allows), or
    // returns null with lastRead_ saying why.
    const Listing* readInto(const std::string& key) {
        if (folders_.size() >= kMaxCachedFolders) clearAll();
        int watch = -1;
#ifdef __linux__
        if (notifier())
            watch = ::inotify_add_watch(notify_, key.c_str(),
                                        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                            IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
#endif
        Listing listing;
        lastRead_ = read(key, listing);
        if (lastRead_ != Read::Listed) {
            unwatch(watch);
            return nullptr;
        }
        listing.watch = watch;
        try {
            if (watch >= 0) watched_[watch].push_back(key);
            return &(folders_[key] = std::move(listing));
        } catch (...) {
            unwatch(watch);
            throw;
        }
    }

    static Read read(const std::string& key, Listing& listing) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        os::FolderReader reader(key.c_str());
        if (!reader) {
            const int error = reader.error();
            return error == ENOENT || error == ENOTDIR ? Read::Missing : Read::Unreadable;
        }
        struct stat st;
        if (::fstat(reader.fd(), &st) != 0) return Read::Unreadable;
        NameList names;
        const auto result = reader.each([&](const char* name) {
            std::string given = name;
            names.emplace_back(upperAscii(given), std::move(given));
            return true;
        });
        if (result != os::FolderReader::Result::Complete) return Read::Unreadable;
        std::sort(names.begin(), names.end());
        g_listings.fetch_add(1, std::memory_order_relaxed);

        listing.device = st.st_dev;
        listing.inode = st.st_ino;
        listing.changed = st.st_ctim;
        listing.modified = st.st_mtim;
        // Times at or after the second before now may still move within
        // their tick.
        const std::int64_t newest = std::max(st.st_ctim.tv_sec, st.st_mtim.tv_sec);
        listing.quiet = newest + kQuietSeconds <= std::int64_t(now.tv_sec);
        listing.names = std::move(names);
        return Read::Listed;
    }

    // Drops the listing of `folder` and of every folder below it.
    void drop(const std::string& folder) {
        for (auto it = folders_.begin(); it != folders_.end();) {
            if (!atOrBelow(it->first, folder)) {
                ++it;
                continue;
            }
            forget(it->second.watch, it->first);
            it = folders_.erase(it);
        }
    }

    void clearAll() {
        for (auto& [watch, keys] : watched_) unwatch(watch);
        watched_.clear();
        folders_.clear();
    }

    // Takes `key` off its watch, and the watch off the folder once no key
    // uses it (two keys share a watch when they name one folder).
    void forget(int watch, const std::string& key) {
        auto it = watched_.find(watch);
        if (it == watched_.end()) return;
        std::erase(it->second, key);
        if (!it->second.empty()) return;
        watched_.erase(it);
        unwatch(watch);
    }

    void unwatch(int watch) {
#ifdef __linux__
        if (watch >= 0 && !watched_.count(watch)) ::inotify_rm_watch(notify_, watch);
#else
        (void)watch;
#endif
    }

    bool notifier() {
#ifdef __linux__
        if (!notifyTried_) {
            notifyTried_ = true;
            notify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        }
#endif
        return notify_ >= 0;
    }

    // Reads every pending event, once per lookup, and drops what they name.
    void drain() {
#ifdef __linux__
        if (drained_ || watched_.empty()) return;
        drained_ = true;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(notify_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;  // nothing (more) changed
            if (n <= 0) {
                clearAll();  // the queue cannot be trusted
                return;
            }
            for (const char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                p += sizeof(inotify_event) + event->len;
                if (event->mask & IN_Q_OVERFLOW) {
                    clearAll();
                    continue;
                }
                auto it = watched_.find(event->wd);
                if (it == watched_.end()) continue;
                const std::vector<std::string> keys = it->second;
                for (const std::string& key : keys) drop(key);
            }
        }
#endif
    }

    std::mutex mutex_;
    int notify_ = -1;
    bool notifyTried_ = false;
    bool drained_ = false;  // this lookup has read the events
    Read lastRead_ = Read::Listed;
    // Looked up by string_view too, with no key made (mayProbe).
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const {
            return std::hash<std::string_view>{}(key);
        }
    };
    std::unordered_map<std::string, Listing, KeyHash, std::equal_to<>> folders_;
    std::unordered_map<int, std::vector<std::string>> watched_;
};

FolderCache& cache() {
    static FolderCache instance;
    static const bool forkHandled = [] {
        pthread_atfork([] { cache().mutex().lock(); }, [] { cache().mutex().unlock(); },
                       [] {
                           cache().forkedChild();
                           cache().mutex().unlock();
                       });
        return true;
    }();
    (void)forkHandled;
    return instance;
}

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

bool isFolder(const std::string& path, struct stat& st) {
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void setLooseCaseFold(bool on) { g_fold.store(on); }
std::uint64_t caseFoldListings() { return g_listings.load(); }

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
        struct stat st;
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
        if (!cache().fold(start, st, components, first, forCreate, changed) || !changed)
            return false;
        folded = join(components.size());
        return true;
    } catch (...) {
        errno = ENOMEM;  // no answer: the caller must not take the name as given
        return false;
    }
}

Probe probePath(const char* path, std::string& folded) {
    if (!caseFoldOn() || !*path || *path == '/') return Probe::Unknown;
    try {
        if (!cache().mayProbe(path)) return Probe::Unknown;
        std::vector<std::string> components = split(path);
        struct stat st;
        if (!isFolder(".", st)) return Probe::Unknown;
        const Probe probe = cache().probe(st, components);
        if (probe == Probe::Folded) folded = joined(false, components, components.size());
        return probe;
    } catch (...) {
        return Probe::Unknown;  // the name as given is opened
    }
}

}  // namespace os
}  // namespace zem::platform
