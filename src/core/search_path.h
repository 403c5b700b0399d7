// The search path: where names are looked for beyond the archives at the
// root and the working folder.  Archives may sit at a mount point (their
// names then appear under it), loose files may come from folders added in
// order, each at a mount point, and relative names written or deleted may
// go to one write folder, which reads of loose files try first.
//
// With nothing added, every function here gives today's single namespace:
// archives at the root and loose names as given, relative to the working
// folder.
//
// The folders live in one SearchFolders published under the global lock and
// never changed once published: a change publishes a new one, and a lookup
// works on the one it copied, without the lock.  Each change reads the
// published folders, edits a copy and publishes it under one hold of the
// lock, so changes made at once on several threads all take effect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zem {

// A mount point: `key` is its components upper-cased (a to z) and joined by
// '/', with no separator at either end ("" for the root); `given` the same
// components as the host spelled them, for the names a listing reports.
struct MountPoint {
    std::string key;
    std::string given;
};

// Parses a mount point: components separated by '/' or '\', separators at
// either end ignored.  False (out unchanged) for an empty component inside,
// a "." or ".." component, or more than `maxLength` bytes.
bool parseMountPoint(const char* text, std::size_t maxLength, MountPoint& out);

// Where a name under the mount point with key `key` begins inside `upper`
// (an upper-cased name of `length` bytes, '/' or '\' between components):
// 0 for the root, the byte behind the mount point's separator otherwise;
// -1 when the name does not lie under the mount point.
std::ptrdiff_t belowMount(const char* upper, std::size_t length, const std::string& key);

// Whether a relative name climbs out of the folder it is looked up in: a
// ".." component that would leave it.
bool climbsOut(const char* name);

// Whether the name is absolute (a leading separator; on Windows also a
// drive letter), so that no folder applies to it.
bool absoluteName(const char* name);

// folder, a separator when it has none at its end, and name.
std::string joinFolder(const std::string& folder, const char* name);

struct LooseFolder {
    std::string folder;  // as the host gave it
    MountPoint mount;
};

struct SearchFolders {
    std::vector<LooseFolder> folders;  // in search order
    bool hasWriteFolder = false;
    std::string writeFolder;
};

// The published search folders (never null).  Takes the global lock.
std::shared_ptr<const SearchFolders> searchFolders();

// zemAddLooseFolder: adds `folder` ("" for the working folder; anything
// else must be a folder now) at the mount point `mountPoint`, behind the
// others with `append`, else ahead of them.  True, changing nothing, when
// that folder is already there at that mount point; false, changing
// nothing, for a mount point that parseMountPoint refuses or a folder that
// is none.
bool addLooseFolder(const char* folder, const char* mountPoint, bool append);
// zemRemoveLooseFolder: removes the folder added at that mount point; false
// when there is none.
bool removeLooseFolder(const char* folder, const char* mountPoint);
// zemSetWriteFolder: sets the write folder (null: none); false, changing
// nothing, when `folder` is not a folder now.
bool setWriteFolder(const char* folder);

// One place a loose name may be read from: the path to open, and where it
// lies (an index into SearchFolders::folders, or one of the two below).
inline constexpr std::int32_t kFolderNone = -1;   // the name as given
inline constexpr std::int32_t kFolderWrite = -2;  // the write folder
struct LoosePlace {
    std::string path;
    std::int32_t folder;
};

// The places a read of the loose `name` tries, in order: the write folder
// when set, then each folder whose mount point holds the name; with no
// folder added, the name as given.  An absolute name is only itself.  A
// name that climbs out of a folder is not looked for in it.
std::vector<LoosePlace> loosePlaces(const char* name, const SearchFolders& folders);

// The path a write or a delete of `name` goes to: inside the write folder
// for a relative name when one is set, else the name itself.  False for a
// relative name that leaves the write folder, by its ".." components or on
// the disk, through a link (platform::Io::staysInside).
bool writePlace(const char* name, const SearchFolders& folders, std::string& path);
// The same with the folders published now.
bool writePath(const char* name, std::string& path);

}  // namespace zem
