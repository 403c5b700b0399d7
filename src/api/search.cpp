// The loose half of zemOpen and zemStat over the search path.  Both try the
// same places in the same order, and a file counts only when an open could
// read it (a regular file below 4 GiB), so zemStat reports the file zemOpen
// opens.  With no folder added, the name is used as given, with no copy.
#include "api/search.h"

#include "core/search_path.h"
#include "platform/platform.h"
#include "stream/read.h"

namespace zem {
namespace {

bool looseStat(const char* path, std::int32_t folder, LooseStat& out) {
    std::uint64_t size, fileTime;
    if (!platform::io().statFile(path, &size, &fileTime) || size > 0xFFFFFFFFu) return false;
    out = {std::uint32_t(size), fileTime, folder};
    return true;
}

}  // namespace

std::int32_t openLoose(const char* name) {
    const std::shared_ptr<const SearchFolders> folders = searchFolders();
    if (folders->folders.empty() && !folders->hasWriteFolder) return openDiskFile(name);
    for (const LoosePlace& place : loosePlaces(name, *folders)) {
        const std::int32_t handle = openDiskFile(place.path.c_str());
        if (handle >= 0) return handle;
    }
    return -1;
}

bool statLoose(const char* name, LooseStat& out) {
    const std::shared_ptr<const SearchFolders> folders = searchFolders();
    if (folders->folders.empty() && !folders->hasWriteFolder)
        return looseStat(name, kFolderNone, out);
    for (const LoosePlace& place : loosePlaces(name, *folders))
        if (looseStat(place.path.c_str(), place.folder, out)) return true;
    return false;
}

bool writePath(const char* name, std::string& path) {
    return writePlace(name, *searchFolders(), path);
}

}  // namespace zem
