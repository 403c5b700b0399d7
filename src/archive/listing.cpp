// Folder listings: the names under a folder, from the registered archives
// and the disk merged as zemOpen with archiveFirst would see them.
//
// Two names are the same name when they are equal after upper-casing a to z
// and turning '\' into '/' (the key below).  Archives come first, in registry
// order, and within an archive the first entry in table order, as for the
// lookup; a disk file is listed only when no archive holds its name.  A
// deleted-file marker hides the name in the archives after its own, and is
// not listed itself: as for zemOpen, no archive holds that name.
//
// An archive's names are read on the first listing after SetKeys (one read
// per record, and one more for an audio entry's wave header) and kept
// beside the published table in its record (ArchiveRecord::names), so
// SetKeys stays as fast as before, and a later SetKeys, which publishes a
// new table, drops them.  Only names the lookup can open are kept, by the
// lookup's own rule (archive/entry_record.h): a record it passes over is
// not listed, and hides none of the others, nor any other archive's names.
// Each distinct name is kept once (core/name_set.h), so what stays is
// bounded by the distinct names, not by the records: a table that repeats
// one name costs what the name costs.
//
// The global lock is held only to copy the records' shared pointers and to
// publish the names read; the archive files and the disk are read without
// it, so reads and lookups go on meanwhile.
//
// Disk names are the folder as given, '/', and the path below it.  Files a
// zemOpen could not open are left out: a copy that does not open as a read
// would open it (core/loose_files.h: one that cannot be read, one of 4 GiB
// and more), and names holding a '\' (it would be read as a separator).
#include "archive/listing.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>

#include "archive/entry_record.h"
#include "codec/format.h"
#include "core/archive_uses.h"
#include "core/loose_files.h"
#include "core/state.h"

namespace zem {
namespace {

bool separator(char c) { return c == '/' || c == '\\'; }

std::string keyOf(const std::string& name) {
    std::string key(name.size(), '\0');
    upperName(name.data(), name.size(), key.data());
    std::replace(key.begin(), key.end(), '\\', '/');
    return key;
}

// Whether the name with key `key` lies under the folder with key `folder`
// (no trailing separator; empty for the root): directly, or anywhere below
// with `recursive`.
bool under(const std::string& key, const std::string& folder, bool recursive) {
    std::size_t start = 0;
    if (!folder.empty()) {
        if (key.size() <= folder.size() + 1 || key.compare(0, folder.size(), folder) != 0 ||
            key[folder.size()] != '/')
            return false;
        start = folder.size() + 1;
    }
    return recursive || key.find('/', start) == std::string::npos;
}

// One archive as a listing sees it, copied from its record under the lock.
struct Listed {
    ArchiveFile* file;  // kept alive by archiveNames' use of it, while that runs
    std::shared_ptr<const KeyedTable> keyed;
    std::shared_ptr<const MountPoint> mount;    // null at the root
    std::shared_ptr<const ArchiveNames> names;  // null until read
};

// Reads the names of `archive`'s table that a lookup can open: each record
// is held to the lookup's rule (archive/entry_record.h), and each name kept
// once, with the first record in table order that holds it, as the lookup
// finds it.  `whole` tells whether every record could be read: names read
// past a failing read serve this listing only, and the next one tries
// again.  A record that can never be read (beyond the archive's end) is
// damaged and left out like any other.
std::shared_ptr<const ArchiveNames> readNames(const Listed& archive, bool& whole) {
    whole = true;
    const KeyedTable& keyed = *archive.keyed;
    auto read = std::allocate_shared<ArchiveNames>(SeamAllocator<ArchiveNames>());
    EntryRecord record;
    for (std::uint32_t i = 0; i < keyed.table.size(); ++i) {
        switch (
            readEntryRecord(archive.file->source, keyed.key0, keyed.key1, keyed.table[i], record)) {
            case RecordState::Openable:
                read->add({record.name, record.nameLength}, heldOf(record, i));
                break;
            case RecordState::Damaged:
                break;
            case RecordState::Unread:
                whole = false;
                break;
        }
    }
    return read;
}

// The names of every registered archive, in registry order, each read once
// per published table: names read here are kept in the record when its
// table is still the one they were read from and all of it could be read.
// The archives are read under a use of each (core/archive_uses.h), which
// ends with this function: the listing reads no archive bytes after it.
void archiveNames(std::vector<Listed>& archives) {
    ArchiveUses uses;
    {
        LockGuard lock;
        for (const ArchiveRecord& r : state().archives) {
            uses.add(*r.file);
            archives.push_back({r.file.get(), r.keyed, r.mount, r.names});
        }
    }
    for (Listed& archive : archives) {
        if (archive.names) continue;
        bool whole;
        archive.names = readNames(archive, whole);
        if (!whole) continue;
        LockGuard lock;
        for (ArchiveRecord& r : state().archives)
            if (r.file.get() == archive.file && r.keyed == archive.keyed && !r.names)
                r.names = archive.names;
    }
}

std::string joinName(const std::string& folder, const std::string& leaf) {
    if (folder.empty()) return leaf;
    return separator(folder.back()) ? folder + leaf : folder + "/" + leaf;
}

// One name of a disk folder, copied out of the seam's call.
struct DiskEntry {
    std::string name;
    std::uint64_t size;
    bool folder;
};

// The names of one disk folder, and whether memory ran out while they were
// copied (which fails the listing, unlike a folder that cannot be read).
struct DiskFolder {
    std::vector<DiskEntry> entries;
    bool outOfMemory = false;
};

bool keepEntry(const platform::FolderEntry& entry, void* context) noexcept {
    auto* folder = static_cast<DiskFolder*>(context);
    try {
        folder->entries.push_back({entry.name, entry.size, entry.folder});
        return true;
    } catch (const std::bad_alloc&) {
        folder->outOfMemory = true;
        return false;
    }
}

struct DiskWalk {
    bool recursive;
    std::unordered_set<std::string>& seen;
    std::vector<ListedName>& out;

    // Lists the disk folder `folder` and, with `recursive`, the folders
    // below, reporting each name as `shown` (the folder as the host named
    // it), '/', and the path below.  A missing folder lists nothing.  Only
    // the folder asked for fails the listing when it cannot be read: a
    // folder below it that cannot (one the process may not enter, one being
    // removed) is skipped, so that one such folder does not hide every
    // other name.
    bool walk(const std::string& folder, const std::string& shown, bool top) {
        DiskFolder listed;
        switch (platform::io().listFolder(folder.c_str(), keepEntry, &listed)) {
            case platform::ListResult::Missing:
                return true;
            case platform::ListResult::Failed:
                return !top && !listed.outOfMemory;
            case platform::ListResult::Listed:
                break;
        }
        for (const DiskEntry& entry : listed.entries) {
            if (entry.name.find('\\') != std::string::npos) continue;
            const std::string name = joinName(shown, entry.name);
            if (entry.folder) {
                if (recursive && !walk(joinName(folder, entry.name), name, false)) return false;
                continue;
            }
            // Listed as a read would get it: the first copy that opens
            // (core/loose_files.h), with the size it opens with.
            std::string key = keyOf(name);
            std::uint32_t size;
            if (seen.count(key) != 0 || !looseFileOpens(joinName(folder, entry.name).c_str(), size))
                continue;
            seen.insert(std::move(key));
            out.push_back({name, size, false});
        }
        return true;
    }
};

// Walks the disk folders that hold names under `given` (key `folderKey`),
// in the order a read tries them: the write folder, then each loose folder
// whose mount point holds the folder, or lies below it for a recursive
// listing; with no folder added, `given` itself.
bool walkFolders(DiskWalk& disk, const std::string& given, const std::string& folderKey) {
    const std::shared_ptr<const SearchFolders> folders = searchFolders();
    if (absoluteName(given.c_str()) || (folders->folders.empty() && !folders->hasWriteFolder))
        return disk.walk(given, given, true);
    const bool climbs = climbsOut(given.c_str());
    if (folders->hasWriteFolder && !climbs &&
        !disk.walk(joinFolder(folders->writeFolder, given.c_str()), given, true))
        return false;
    if (folders->folders.empty()) return disk.walk(given, given, true);
    for (const LooseFolder& f : folders->folders) {
        const std::string& mount = f.mount.key;
        if (mount.empty() || folderKey == mount ||
            (folderKey.size() > mount.size() && folderKey.compare(0, mount.size(), mount) == 0 &&
             folderKey[mount.size()] == '/')) {
            // The folder lies at or below the mount point.
            const std::string rest =
                mount.empty() ? given : given.substr(std::min(given.size(), mount.size() + 1));
            if (climbsOut(rest.c_str())) continue;
            if (!disk.walk(joinFolder(f.folder, rest.c_str()), given, true)) return false;
        } else if (disk.recursive && under(mount, folderKey, true)) {
            // The mount point lies below the folder: all of it is listed.
            const std::string below =
                f.mount.given.substr(folderKey.empty() ? 0 : folderKey.size() + 1);
            if (!disk.walk(f.folder, joinName(given, below), true)) return false;
        }
    }
    return true;
}

}  // namespace

bool collectFolder(const char* folder, bool recursive, std::vector<ListedName>& out) {
    out.clear();
    // The folder without trailing separators, unless it is nothing else.
    std::string given = folder;
    while (given.size() > 1 && separator(given.back())) given.pop_back();
    std::string folderKey = keyOf(given);
    while (!folderKey.empty() && folderKey.back() == '/') folderKey.pop_back();

    std::vector<Listed> archives;
    archiveNames(archives);
    // `seen`: names listed, which the disk does not list again; `held`:
    // names some archive answers for, deleted-file markers included, which
    // the archives after it do not list.
    std::unordered_set<std::string> seen, held;
    for (const Listed& archive : archives) {
        // A mounted archive's names are reported below its mount point.
        const std::string prefixKey = archive.mount ? archive.mount->key + "/" : std::string();
        const std::string prefix = archive.mount ? archive.mount->given + "/" : std::string();
        for (const NameSet::Held& entry : archive.names->held()) {
            if (entry.nameLength == 0) continue;  // names the folder itself, not a file in it
            const std::string name(archive.names->nameOf(entry));
            std::string key = prefixKey + keyOf(name);
            if (!under(key, folderKey, recursive) || !held.insert(key).second) continue;
            if (!entry.deleted()) {
                seen.insert(std::move(key));
                out.push_back({prefix + name, entry.size, true});
            }
        }
    }

    DiskWalk disk{recursive, seen, out};
    if (!walkFolders(disk, given, folderKey)) return false;

    std::vector<std::pair<std::string, std::size_t>> order;
    order.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) order.emplace_back(keyOf(out[i].name), i);
    std::sort(order.begin(), order.end());
    std::vector<ListedName> sorted;
    sorted.reserve(out.size());
    for (const auto& [key, i] : order) sorted.push_back(std::move(out[i]));
    out = std::move(sorted);
    return true;
}

}  // namespace zem
