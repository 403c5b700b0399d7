// zem mount: archives shown as a read-only folder through FUSE.
//
// The archives are registered with the library as a host registers them
// (zemCreate in the order given, zemCreateOverride for --override, so the
// last override is searched first; zemMountArchive for those given a mount
// point), the tree is built from zemListFolder's names, and every file is
// read through zemOpen and zemRead.  Each entry's time and its place for
// the digest check come from the tool's inspection of the archive that the
// library finds the name in.
//
// The process works in an empty folder that no longer exists: zemListFolder
// then lists no disk files beside the archives' names, and a zemOpen that
// does not find a name in the archives can find nothing on disk either.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_map>

#include "archive_access.h"
#include "base/ascii_case.h"
#include "commands.h"
#include "failure.h"
#include "keys.h"
#include "mount/entry_reads.h"
#include "mount/session.h"
#include "mount/tree.h"

namespace zem::cli {
namespace {

constexpr std::size_t kHandles = 64;  // library handles held open at most
constexpr std::size_t kLeftOutShown = 10;

// One archive, registered with the library and inspected by the tool.
struct MountedArchive {
    std::unique_ptr<InspectedArchive> inspected;
    Zem_read* object = nullptr;
    // The mount point upper-cased, '/' between its parts, no separator at
    // either end; "" at the root.
    std::string pointKey;
    ~MountedArchive() {
        if (object) object->Release();
    }
};

// One archive as the command line gives it.
struct ArchiveGiven {
    std::string path, point;
    bool override = false;
};

// Where each name of an archive is, by its upper-cased name: the first
// record in table order, as the library's lookup takes it.
struct Located {
    std::size_t index;
    std::uint32_t entryOffset;
    std::uint64_t fileTime;
};

void checkFuse() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw Failure{kExitUsage,
                      "mount: FUSE is not available here (/dev/fuse: " + systemReason() + ")"};
    ::close(fd);
}

std::string mountpointOf(const std::string& given) {
    char resolved[PATH_MAX];
    if (!::realpath(given.c_str(), resolved))
        throw Failure{kExitUsage, given + ": " + systemReason()};
    struct stat st {};
    if (::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode))
        throw Failure{kExitUsage, given + ": not a folder"};
    return resolved;
}

// A mount point as the library compares it: parts split at either
// separator, a to z upper-cased, joined by '/', no separator at the ends.
std::string pointKeyOf(const std::string& point) {
    std::string key = upperAscii(point);
    for (char& c : key)
        if (c == '\\') c = '/';
    const std::size_t first = key.find_first_not_of('/');
    if (first == std::string::npos) return {};
    return key.substr(first, key.find_last_not_of('/') + 1 - first);
}

void registerArchive(MountedArchive& archive, const ArchiveGiven& given, const KeyOptions& keys) {
    const std::string& path = given.path;
    archive.inspected = std::make_unique<InspectedArchive>(path, keys);
    if (path.size() > 259)
        throw Failure{kExitUsage, path + ": path too long for the library (259 bytes)"};
    archive.object = given.override ? zemCreateOverride(path.c_str()) : zemCreate(path.c_str());
    if (!archive.object) throw Failure{kExitUsage, path + ": the library cannot open the archive"};
    if (!setKeys(*archive.object, keys))
        throw Failure{kExitUsage, path + ": the library cannot load the file table"};
    if (!given.point.empty() && !zemMountArchive(archive.object, given.point.c_str()))
        throw Failure{kExitUsage, given.point +
                                      ": not a mount point (a folder name of at most "
                                      "259 bytes, without empty, . or .. parts)"};
    archive.pointKey = pointKeyOf(given.point);
}

// The archives in the order they are registered: ARCHIVEs, then --at, then
// --override and --override-at, each of which goes before all registered
// so far.  The search order is the reverse for the overrides.
std::vector<ArchiveGiven> archivesGiven(const MountOptions& options) {
    std::vector<ArchiveGiven> allGiven;
    for (const std::string& path : options.archives) allGiven.push_back({path, "", false});
    const auto pairs = [&](const std::vector<std::string>& words, bool override) {
        for (std::size_t i = 0; i + 1 < words.size(); i += 2)
            allGiven.push_back({words[i + 1], words[i], override});
    };
    pairs(options.mounted, false);
    for (const std::string& path : options.overrides) allGiven.push_back({path, "", true});
    pairs(options.mountedOverrides, true);
    return allGiven;
}

std::unordered_map<std::string, Located> locate(InspectedArchive& archive) {
    inspect::Inspection& inspection = archive.inspection();
    std::unordered_map<std::string, Located> found;
    found.reserve(inspection.table().size());
    for (std::size_t i = 0; i < inspection.table().size(); ++i) {
        inspect::EntryInfo entry;
        // A record that cannot be read is one the library cannot list.
        if (inspection.readEntryHeader(i, entry) != inspect::Status::Ok) continue;
        found.try_emplace(upperAscii(entry.name),
                          Located{i, entry.table.entryOffset, entry.fileTime});
    }
    return found;
}

// Makes an empty private folder the working folder and removes it; returns
// a descriptor of it, to come back to it after daemonizing.
int enterRemovedFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zem-mount-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw Failure{kExitUsage,
                      "mount: cannot make a working folder in " + pattern + ": " + systemReason()};
    const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool entered = fd >= 0 && ::fchdir(fd) == 0;
    ::rmdir(pattern.c_str());
    if (!entered) throw Failure{kExitUsage, "mount: cannot enter " + pattern};
    return fd;
}

struct Listing {
    mount::Tree* tree;
    const std::vector<MountedArchive>* archives;  // in search order
    std::vector<std::unordered_map<std::string, Located>>* located;
};

// The part of the listed name below the mount point, upper-cased; nothing
// when the name does not lie below it.
std::optional<std::string> belowPoint(const std::string& name, const std::string& pointKey) {
    if (pointKey.empty()) return upperAscii(name);
    std::size_t i = 0;
    while (i < name.size() && (name[i] == '/' || name[i] == '\\')) ++i;
    if (name.size() - i <= pointKey.size()) return std::nullopt;
    for (std::size_t k = 0; k < pointKey.size(); ++k, ++i) {
        char c = upperAscii(name[i]);
        if (c == '\\') c = '/';
        if (c != pointKey[k]) return std::nullopt;
    }
    if (name[i] != '/' && name[i] != '\\') return std::nullopt;
    return upperAscii(std::string_view(name).substr(i + 1));
}

bool addListed(const char* name, std::uint32_t size, bool, void* context) {
    Listing& listing = *static_cast<Listing*>(context);
    for (std::size_t a = 0; a < listing.located->size(); ++a) {
        const std::optional<std::string> key = belowPoint(name, (*listing.archives)[a].pointKey);
        if (!key) continue;
        const auto it = (*listing.located)[a].find(*key);
        if (it == (*listing.located)[a].end()) continue;
        listing.tree->addFile(name, size, it->second.fileTime,
                              {a, it->second.index, it->second.entryOffset});
        return true;
    }
    return true;  // not in an archive: a disk file, which this process cannot see
}

}  // namespace

int runMount(const MountOptions& options) {
    checkFuse();
    mount::SessionOptions session;
    session.mountpoint = mountpointOf(options.mountpoint);
    session.foreground = options.foreground;

    // Kept in search order: the overrides first, the last registered first,
    // then the others in the order registered.
    const std::vector<ArchiveGiven> allGiven = archivesGiven(options);
    std::size_t overrides = 0;
    for (const ArchiveGiven& given : allGiven) overrides += given.override;
    std::vector<MountedArchive> archives(allGiven.size());
    std::size_t nextOverride = overrides, nextArchive = overrides;
    for (const ArchiveGiven& given : allGiven)
        registerArchive(archives[given.override ? --nextOverride : nextArchive++], given,
                        options.keys);

    std::vector<std::unordered_map<std::string, Located>> located;
    for (MountedArchive& archive : archives) located.push_back(locate(*archive.inspected));
    session.workFolder = enterRemovedFolder();
    mount::Tree tree;
    Listing listing{&tree, &archives, &located};
    if (zemListFolder("", true, addListed, &listing) < 0)
        throw Failure{kExitUsage, "mount: the library cannot list the archives' names"};
    located.clear();
    tree.finish();
    const auto& leftOut = tree.leftOut();
    for (std::size_t i = 0; i < leftOut.size() && i < kLeftOutShown; ++i)
        report("mount: " + leftOut[i].name + ": not shown: " + leftOut[i].why);
    if (leftOut.size() > kLeftOutShown)
        report("mount: " + std::to_string(leftOut.size() - kLeftOutShown) +
               " more names not shown");

    std::vector<const ArchiveDigests*> digests;
    for (const MountedArchive& archive : archives) digests.push_back(&archive.inspected->digests());
    mount::EntryReads reads(tree, digests, options.keys.key0(), options.keys.key1(),
                            !options.noVerify, kHandles);
    const int status = mount::serve(tree, reads, session);
    ::close(session.workFolder);
    return status;
}

}  // namespace zem::cli
