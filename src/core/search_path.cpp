// The search path: mount points, folders joined to names, the places a
// loose name is read from or written to, and the changes of the folders.
#include "core/search_path.h"

#include <cstring>
#include <utility>

#include "codec/format.h"
#include "core/state.h"
#include "platform/platform.h"

namespace zem {
namespace {

bool separator(char c) { return c == '/' || c == '\\'; }

// Calls visit(start, length) for each component of `text`, in order;
// empty components included, separators at either end not.
template <typename Visit>
void components(const char* text, Visit visit) {
    std::size_t begin = 0, end = std::strlen(text);
    while (begin < end && separator(text[begin])) ++begin;
    while (end > begin && separator(text[end - 1])) --end;
    while (begin < end) {
        std::size_t stop = begin;
        while (stop < end && !separator(text[stop])) ++stop;
        visit(text + begin, stop - begin);
        begin = stop + 1;
    }
}

bool dots(const char* part, std::size_t n) {
    return (n == 1 && part[0] == '.') || (n == 2 && part[0] == '.' && part[1] == '.');
}

}  // namespace

bool parseMountPoint(const char* text, std::size_t maxLength, MountPoint& out) {
    MountPoint parsed;
    bool valid = true;
    components(text, [&](const char* part, std::size_t n) {
        if (n == 0 || dots(part, n)) valid = false;
        if (!parsed.given.empty()) parsed.given += '/';
        parsed.given.append(part, n);
    });
    if (!valid || parsed.given.size() > maxLength) return false;
    parsed.key.resize(parsed.given.size());
    upperName(parsed.given.data(), parsed.given.size(), parsed.key.data());
    out = std::move(parsed);
    return true;
}

std::ptrdiff_t belowMount(const char* upper, std::size_t length, const std::string& key) {
    const std::size_t n = key.size();
    if (n == 0) return 0;
    if (length <= n + 1 || !separator(upper[n])) return -1;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = upper[i];
        if (c != key[i] && !(key[i] == '/' && c == '\\')) return -1;
    }
    return std::ptrdiff_t(n + 1);
}

bool climbsOut(const char* name) {
    long depth = 0;
    bool out = false;
    const char* p = name;
    while (*p && !out) {
        while (separator(*p)) ++p;
        const char* start = p;
        while (*p && !separator(*p)) ++p;
        const std::size_t n = std::size_t(p - start);
        if (n == 2 && start[0] == '.' && start[1] == '.')
            out = --depth < 0;
        else if (n > 0 && !(n == 1 && start[0] == '.'))
            ++depth;
    }
    return out;
}

bool absoluteName(const char* name) {
    if (separator(name[0])) return true;
#if defined(_WIN32)
    const char c = name[0];
    if (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && name[1] == ':') return true;
#endif
    return false;
}

std::string joinFolder(const std::string& folder, const char* name) {
    if (folder.empty()) return name;
    std::string path = folder;
    if (!separator(path.back())) path += '/';
    return path += name;
}

std::shared_ptr<const SearchFolders> searchFolders() {
    LockGuard lock;
    return state().searchFolders;
}

namespace {

// Whether `folder` names a folder now.  Asked before the lock is taken: it
// is file input.
bool isFolder(const char* folder) {
    return (platform::io().getAttributes(folder) &
            (platform::kAttrFolder | platform::kAttrDevice)) == platform::kAttrFolder;
}

// One change of the search path: under one hold of the global lock, `edit`
// is given the published folders and returns the folders to publish in
// their place, or null to leave them (its result is then `unchanged`).  The
// folders replaced, when this held their last reference, go after the lock.
template <typename Edit>
bool changeFolders(bool unchanged, Edit edit) {
    std::shared_ptr<const SearchFolders> replaced;
    LockGuard lock;
    std::shared_ptr<const SearchFolders>& published = state().searchFolders;
    std::shared_ptr<SearchFolders> edited = edit(*published);
    if (!edited) return unchanged;
    replaced = std::exchange(published, std::move(edited));
    return true;
}

}  // namespace

bool addLooseFolder(const char* folder, const char* mountPoint, bool append) {
    MountPoint mount;
    if (!parseMountPoint(mountPoint, kMaxNameLength, mount)) return false;
    // "" is the working folder; anything else must be a folder now.
    if (*folder && !isFolder(folder)) return false;
    return changeFolders(true, [&](const SearchFolders& now) -> std::shared_ptr<SearchFolders> {
        for (const LooseFolder& f : now.folders)
            if (f.folder == folder && f.mount.key == mount.key) return nullptr;
        auto edited = std::make_shared<SearchFolders>(now);
        auto at = append ? edited->folders.end() : edited->folders.begin();
        edited->folders.insert(at, LooseFolder{folder, std::move(mount)});
        return edited;
    });
}

bool removeLooseFolder(const char* folder, const char* mountPoint) {
    MountPoint mount;
    if (!parseMountPoint(mountPoint, kMaxNameLength, mount)) return false;
    return changeFolders(false, [&](const SearchFolders& now) -> std::shared_ptr<SearchFolders> {
        for (std::size_t i = 0; i < now.folders.size(); ++i) {
            if (now.folders[i].folder == folder && now.folders[i].mount.key == mount.key) {
                auto edited = std::make_shared<SearchFolders>(now);
                edited->folders.erase(edited->folders.begin() + std::ptrdiff_t(i));
                return edited;
            }
        }
        return nullptr;
    });
}

bool setWriteFolder(const char* folder) {
    if (folder && !isFolder(folder)) return false;
    return changeFolders(true, [&](const SearchFolders& now) {
        auto edited = std::make_shared<SearchFolders>(now);
        edited->hasWriteFolder = folder != nullptr;
        edited->writeFolder = folder ? folder : "";
        return edited;
    });
}

std::vector<LoosePlace> loosePlaces(const char* name, const SearchFolders& folders) {
    std::vector<LoosePlace> places;
    if (absoluteName(name) || (folders.folders.empty() && !folders.hasWriteFolder)) {
        places.push_back({name, kFolderNone});
        return places;
    }
    const bool climbs = climbsOut(name);
    if (folders.hasWriteFolder && !climbs)
        places.push_back({joinFolder(folders.writeFolder, name), kFolderWrite});
    if (folders.folders.empty()) {
        places.push_back({name, kFolderNone});
        return places;
    }
    const std::size_t length = std::strlen(name);
    std::string upper(length, '\0');
    upperName(name, length, upper.data());
    for (std::size_t i = 0; i < folders.folders.size(); ++i) {
        const LooseFolder& f = folders.folders[i];
        const std::ptrdiff_t below = belowMount(upper.data(), length, f.mount.key);
        if (below < 0) continue;
        const char* rest = name + below;
        if (climbsOut(rest)) continue;
        places.push_back({joinFolder(f.folder, rest), std::int32_t(i)});
    }
    return places;
}

bool writePath(const char* name, std::string& path) {
    return writePlace(name, *searchFolders(), path);
}

bool writePlace(const char* name, const SearchFolders& folders, std::string& path) {
    if (!folders.hasWriteFolder || absoluteName(name)) {
        path = name;
        return true;
    }
    // Neither a ".." nor a link on the disk may lead out of the folder.
    if (climbsOut(name) || !platform::io().staysInside(folders.writeFolder.c_str(), name))
        return false;
    path = joinFolder(folders.writeFolder, name);
    return true;
}

}  // namespace zem
