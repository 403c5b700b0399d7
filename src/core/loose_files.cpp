// Finding the loose copy a read gets (see loose_files.h).  openCopy is the
// one test of whether a copy counts; everything else here walks the search
// path's places with it.
#include "core/loose_files.h"

#include <memory>

#include "core/search_path.h"

namespace zem {
namespace {

// Opens the file at `path` as a loose copy: a regular file the process may
// read (openRead refuses anything else) whose size fits 32 bits.
bool openCopy(const char* path, platform::FileHandle& handle, std::uint32_t& size) {
    std::uint64_t length = 0;
    handle = platform::io().openRead(path, false, &length);
    if (handle == platform::kInvalidFile) return false;
    if (length > 0xFFFFFFFFu) {
        platform::closeForGood(handle);
        handle = platform::kInvalidFile;
        return false;
    }
    size = std::uint32_t(length);
    return true;
}

}  // namespace

bool openLooseCopy(const char* name, LooseCopy& out) {
    const std::shared_ptr<const SearchFolders> folders = searchFolders();
    if (folders->folders.empty() && !folders->hasWriteFolder) {
        out.folder = kFolderNone;
        return openCopy(name, out.handle, out.size);
    }
    for (const LoosePlace& place : loosePlaces(name, *folders)) {
        if (openCopy(place.path.c_str(), out.handle, out.size)) {
            out.folder = place.folder;
            return true;
        }
    }
    return false;
}

bool looseFileOpens(const char* path, std::uint32_t& size) {
    platform::FileHandle handle;
    if (!openCopy(path, handle, size)) return false;
    platform::closeForGood(handle);
    return true;
}

bool statLoose(const char* name, LooseStat& out) {
    LooseCopy copy;
    if (!openLooseCopy(name, copy)) return false;
    std::uint64_t fileTime = 0;
    const bool timed = platform::io().lastWriteTime(copy.handle, &fileTime);
    platform::closeForGood(copy.handle);
    if (!timed) return false;
    out = {copy.size, fileTime, copy.folder};
    return true;
}

}  // namespace zem
