// The case folding's cache of folder listings on POSIX.
//
// Each folder a lookup goes through (case_fold_posix.cpp) is listed at most
// once: the listing is kept, sorted by upper-cased name, and is read again
// only after the folder changed.  How a change is seen:
//  - The start folder: the stat that found it.  A different device or inode
//    (a chdir, or the folder replaced) drops its listing and every listing
//    below it; equal change and modification times vouch for its names.
//    File-system clocks are coarse, so a change made within the same tick
//    as the listing could leave the times as they were: a listing read
//    while the folder's times were less than kQuietSeconds old is not
//    vouched for by them, and is checked as the folders below are.
//  - The folders below it: where the system gives change notices (inotify
//    on Linux), a watch per cached folder, for names coming and going and
//    for the folder itself deleted or moved.  The watch is placed before the
//    folder is read, so no change falls between the two.  A lookup that
//    goes below its start folder reads the pending notices once, without
//    waiting, and drops the listing of every folder a notice names, with
//    every listing below it, since a path through a renamed folder may now
//    lead elsewhere.
//  - Where notices are missing, out of watches or switched off
//    (setCaseFoldNotices), and on file systems whose folders change without
//    notices (network and FUSE ones: watchFolder places no watch there), a
//    folder's listing is checked at each use by a stat of the folder, as the
//    start folder's is, and a listing its times do not vouch for is read
//    again.
// A listing only ever answers which spelling a name missing as given has
// (case_fold_posix.cpp): the name as given is always tried first.
// At kMaxCachedFolders listings the cache starts over empty.
//
// Every system call goes through the Io table (platform.h), so tests can
// fail each of them.  The cache has its own mutex: zemDelete and the reads
// call in without the global lock.  A forked child does not share the
// parent's watches, and must not read the parent's notices: it drops the
// cache and starts over.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ascii_case.h"
#include "platform/folder_cache.h"
#include "platform/platform.h"

namespace zem::platform {
namespace {

constexpr std::int64_t kQuietSeconds = 2;
constexpr std::size_t kMaxCachedFolders = 512;

std::atomic<std::uint64_t> g_listings{0};

std::int64_t nowSeconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t(now.tv_sec);
}

// (upper-cased name, name), sorted: the first of a run of equal upper-cased
// names is the first of them in byte order.
using NameList = std::vector<std::pair<std::string, std::string>>;

struct Listing {
    int watch = -1;  // change-notice watch; -1: checked by stat
    FolderStatus status;
    bool quiet = false;  // the times had not moved for kQuietSeconds
    NameList names;

    bool sameFolder(const FolderStatus& st) const { return status.id == st.id; }
    bool sameTimes(const FolderStatus& st) const {
        return status.changed == st.changed && status.modified == st.modified;
    }
    // A watched listing that no notice has dropped still holds the folder's
    // names: once the folder's times are old enough to move with the next
    // change, they vouch for it from now on.
    void settle(const FolderStatus& st) {
        if (quiet || !sameTimes(st)) return;
        quiet = std::max(status.changed.seconds, status.modified.seconds) + kQuietSeconds <=
                nowSeconds();
    }
    // Whether the folder's times vouch for the names.
    bool vouchedBy(const FolderStatus& st) const {
        return quiet && sameFolder(st) && sameTimes(st);
    }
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
            const char c = upperAscii(name[i]);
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

enum class Read { Listed, Missing, Denied };

class FolderCache {
public:
    ~FolderCache() {
        if (notices_ >= 0) io().closeChangeNotices(notices_);
    }

    bool fold(const std::string& start, const FolderStatus& st,
              std::vector<std::string>& components, std::size_t first, bool forCreate,
              bool& changed) {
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
                // A folder that may not be listed passes the name through as
                // given.
                if (found && *found != component) {
                    component = *found;
                    changed = true;
                }
            }
            folder = childKey(folder, component);
        }
        return true;
    }

    // Empties the cache and closes the queue of notices; the next lookup
    // opens another unless `useNotices` is false.
    void startOver(bool useNotices) {
        std::lock_guard<std::mutex> guard(mutex_);
        clearAll();
        if (notices_ >= 0) io().closeChangeNotices(notices_);
        notices_ = -1;
        noticesTried_ = !useNotices;
    }

    void forkedChild() {
        // The inherited queue is the parent's: the child reads none of it.
        if (notices_ >= 0) io().closeChangeNotices(notices_);
        notices_ = -1;
        noticesTried_ = false;
        folders_.clear();
        watched_.clear();
    }
    std::mutex& mutex() { return mutex_; }

private:
    // The start folder's listing: dropped with everything below it when the
    // stat shows another folder; kept when its times vouch for it or, for a
    // watched one, when no notice has dropped it.
    const Listing* startListing(const std::string& key, const FolderStatus& st) {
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

    // A folder below the start: watched listings hold until a notice drops
    // them; the others are checked by a stat.
    const Listing* listingBelow(const std::string& key) {
        drain();
        auto it = folders_.find(key);
        if (it != folders_.end()) {
            if (it->second.watch >= 0) return &it->second;
            FolderStatus st;
            if (io().folderStatus(key.c_str(), &st) == StatusResult::Folder &&
                it->second.vouchedBy(st))
                return &it->second;
            drop(key);
        }
        return readInto(key);
    }

    // Lists `key` into the cache (watched first where notices allow), or
    // returns null with lastRead_ saying why.
    const Listing* readInto(const std::string& key) {
        if (folders_.size() >= kMaxCachedFolders) clearAll();
        const int watch = noticesOpen() ? io().watchFolder(notices_, key.c_str()) : -1;
        Listing listing;
        try {
            lastRead_ = read(key, listing);
        } catch (...) {
            unwatch(watch);
            throw;
        }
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
        struct Names {
            NameList list;
            bool refused = false;  // an allocation failed
        } names;
        const std::int64_t now = nowSeconds();
        const NamesResult result = io().readFolderNames(
            key.c_str(),
            [](const char* name, void* context) noexcept {
                auto& read = *static_cast<Names*>(context);
                try {
                    std::string given = name;
                    std::string upper = upperAscii(given);
                    read.list.emplace_back(std::move(upper), std::move(given));
                    return true;
                } catch (...) {
                    read.refused = true;
                    return false;
                }
            },
            &names, &listing.status);
        if (names.refused) throw std::bad_alloc();
        if (result == NamesResult::Missing) return Read::Missing;
        if (result == NamesResult::Denied) return Read::Denied;
        if (result != NamesResult::Listed) throw os::FolderUnreadable();
        std::sort(names.list.begin(), names.list.end());
        g_listings.fetch_add(1, std::memory_order_relaxed);
        // Times at or after the second before now may still move within
        // their tick.
        const std::int64_t newest =
            std::max(listing.status.changed.seconds, listing.status.modified.seconds);
        listing.quiet = newest + kQuietSeconds <= now;
        listing.names = std::move(names.list);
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
        for (auto& [watch, keys] : watched_) io().unwatchFolder(notices_, watch);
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
        if (watch >= 0 && !watched_.count(watch)) io().unwatchFolder(notices_, watch);
    }

    bool noticesOpen() {
        if (!noticesTried_) {
            noticesTried_ = true;
            notices_ = io().openChangeNotices();
        }
        return notices_ >= 0;
    }

    // Reads every pending notice, once per lookup, and drops what they name.
    // A notice that cannot be acted on (no memory to copy the keys) counts as
    // lost: then every listing goes.
    void drain() {
        if (drained_ || watched_.empty()) return;
        drained_ = true;
        struct Context {
            FolderCache* cache;
            bool lost = false;
        } context{this};
        const NoticesResult result = io().readChangeNotices(
            notices_,
            [](int watch, void* c) noexcept {
                auto& seen = *static_cast<Context*>(c);
                if (seen.lost) return;
                try {
                    auto it = seen.cache->watched_.find(watch);
                    if (it == seen.cache->watched_.end()) return;
                    const std::vector<std::string> keys = it->second;
                    for (const std::string& key : keys) seen.cache->drop(key);
                } catch (...) {
                    seen.lost = true;
                }
            },
            &context);
        if (result == NoticesResult::Lost || context.lost) clearAll();
    }

    std::mutex mutex_;
    int notices_ = -1;
    bool noticesTried_ = false;
    bool drained_ = false;  // this lookup has read the notices
    Read lastRead_ = Read::Listed;
    std::unordered_map<std::string, Listing> folders_;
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

}  // namespace

std::uint64_t caseFoldListings() { return g_listings.load(); }
void setCaseFoldNotices(bool on) { cache().startOver(on); }

namespace os {

bool foldInCache(const std::string& start, const FolderStatus& status,
                 std::vector<std::string>& components, std::size_t first, bool forCreate,
                 bool& changed) {
    return cache().fold(start, status, components, first, forCreate, changed);
}
}  // namespace os
}  // namespace zem::platform
