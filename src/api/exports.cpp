// Every function that zem.h exports, and nothing else: each sets the lock
// scope of its call and catches everything, so that no exception crosses the
// C interface; an allocation that fails inside the standard library fails
// the call with the function's failure result.  The work itself lies in the
// layers below (stream, write, archive, core).
//
// Lock scopes (core/state.h has the rules): a call on a handle works under
// that handle's own lock (SlotUse), taking the global lock only to find the
// slot and, for a close, to free its number.  zemOpen, the zemCreate
// functions, zemListFolder and zemOpenWrite take the global lock inside,
// around the registry, the write claims and the handle table only.
// zemMountArchive and zemStat take it inside, around the registry or the
// published folders only; the search path's three changes hold it across
// each change (read, edit and publish), for a few memory operations.
// zemDelete, zemBin2Text and the four switches take no lock: they touch no
// shared state, or only atomics (the case folding's cache of folder
// listings has a lock of its own).
#include <cstdint>
#include <memory>
#include <string>

#include "archive/archive_reader.h"
#include "archive/listing.h"
#include "archive/lookup.h"
#include "codec/format.h"
#include "core/loose_files.h"
#include "core/search_path.h"
#include "core/state.h"
#include "platform/platform.h"
#include "stream/read.h"
#include "write/text.h"
#include "write/write_file.h"
#include "zem.h"

using namespace zem;

extern "C" {

ZEM_API int32_t zemOpen(const char* name, bool archiveFirst) {
    if (!name) return -1;
    try {
        if (archiveFirst || firstForce.load(std::memory_order_relaxed)) {
            std::int32_t handle = openArchiveEntry(name);
            return handle >= 0 ? handle : openLoose(name);
        }
        std::int32_t handle = openLoose(name);
        return handle >= 0 ? handle : openArchiveEntry(name);
    } catch (...) {
        return -1;
    }
}

ZEM_API bool zemClose(int32_t handle) {
    try {
        SlotUse use(handle);
        if (!use.inRange()) return false;
        FileSlot* slot = use.slot();
        if (!slot) return true;
        const bool closed = closeSlot(*slot);
        // A close that failed may still have freed the slot (POSIX releases
        // the descriptor whatever close reports); its number goes with it.
        if (slot->isFree()) use.vacate();
        return closed;
    } catch (...) {
        return false;
    }
}

ZEM_API int32_t zemRead(int32_t handle, void* buffer, uint32_t length) {
    try {
        SlotUse use(handle);
        FileSlot* slot = use.slot();
        return slot ? readSlot(*slot, buffer, length) : -1;
    } catch (...) {
        return -1;
    }
}

ZEM_API int32_t zemSeek(int32_t handle, int32_t distance, int32_t origin) {
    try {
        SlotUse use(handle);
        FileSlot* slot = use.slot();
        return slot ? seekSlot(*slot, distance, origin) : -1;
    } catch (...) {
        return -1;
    }
}

ZEM_API bool zemGetTime(int32_t handle, ZemFileTime* time, bool forceSystem) {
    if (!time) return false;
    try {
        SlotUse use(handle);
        FileSlot* slot = use.slot();
        std::uint64_t fileTime;
        if (!slot || !slotTime(*slot, forceSystem, fileTime)) return false;
        time->lowDateTime = std::uint32_t(fileTime);
        time->highDateTime = std::uint32_t(fileTime >> 32);
        return true;
    } catch (...) {
        return false;
    }
}

ZEM_API bool zemDelete(const char* name) {
    try {
        std::string path;
        return name && writePath(name, path) && platform::io().remove(path.c_str());
    } catch (...) {
        return false;
    }
}

ZEM_API void zemSetZemFirstForce(void) { firstForce.store(true); }

ZEM_API void zemSetLooseCaseFold(bool on) { platform::setLooseCaseFold(on); }

ZEM_API void zemSetNameEncoding(int32_t encoding) {
    if (encoding == ZEM_NAMES_ANSI || encoding == ZEM_NAMES_UTF8)
        platform::setUtf8Names(encoding == ZEM_NAMES_UTF8);
}

ZEM_API Zem_read* zemCreate(const char* path) {
    try {
        return ArchiveReader::create(path);
    } catch (...) {
        return nullptr;
    }
}

ZEM_API Zem_read* zemCreateOverride(const char* path) {
    try {
        return ArchiveReader::create(path, true);
    } catch (...) {
        return nullptr;
    }
}

namespace {

// The source is given back (release, close) on every path, a throw
// included: it belongs to the ArchiveSource from the first line on.
Zem_read* createFromMemory(const void* data, std::uint64_t size, void (*release)(void*),
                           void* context, bool override) {
    try {
        return ArchiveReader::create(ArchiveSource::memory(data, size, release, context), override);
    } catch (...) {
        return nullptr;
    }
}

Zem_read* createFromReader(const ZemArchiveReader* reader, bool override) {
    if (!reader) return nullptr;
    try {
        return ArchiveReader::create(
            ArchiveSource::reader({reader->context, reader->size, reader->readAt, reader->close}),
            override);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

ZEM_API Zem_read* zemCreateFromMemory(const void* data, uint64_t size,
                                      void (*release)(void* context), void* context) {
    return createFromMemory(data, size, release, context, false);
}

ZEM_API Zem_read* zemCreateOverrideFromMemory(const void* data, uint64_t size,
                                              void (*release)(void* context), void* context) {
    return createFromMemory(data, size, release, context, true);
}

ZEM_API Zem_read* zemCreateFromReader(const ZemArchiveReader* reader) {
    return createFromReader(reader, false);
}

ZEM_API Zem_read* zemCreateOverrideFromReader(const ZemArchiveReader* reader) {
    return createFromReader(reader, true);
}

// The object's operations set their own lock scope: a C++ host calls them
// directly.
ZEM_API uint32_t zemArchiveAddRef(Zem_read* archive) {
    try {
        return archive ? archive->AddRef() : 0;
    } catch (...) {
        return 0;
    }
}

ZEM_API uint32_t zemArchiveRelease(Zem_read* archive) {
    try {
        return archive ? archive->Release() : 0;
    } catch (...) {
        return 0;
    }
}

ZEM_API bool zemArchiveSetKeys(Zem_read* archive, uint32_t word0, uint32_t word1) {
    try {
        return archive && archive->SetKeys(word0, word1);
    } catch (...) {
        return false;
    }
}

// The names are collected first (collectFolder takes the global lock only
// around the registry) and reported with no lock held, so that the callback
// may call back into the library.
ZEM_API int32_t zemListFolder(const char* folder, bool recursive, ZemListCallback callback,
                              void* context) {
    if (!folder || !callback) return -1;
    try {
        std::vector<ListedName> names;
        if (!collectFolder(folder, recursive, names)) return -1;
        std::int32_t reported = 0;
        for (const ListedName& n : names) {
            if (reported == INT32_MAX) break;
            ++reported;
            if (!callback(n.name.c_str(), n.size, n.inArchive, context)) break;
        }
        return reported;
    } catch (...) {
        return -1;
    }
}

ZEM_API bool zemMountArchive(Zem_read* archive, const char* mountPoint) {
    if (!archive || !mountPoint) return false;
    try {
        return mountArchive(archive, mountPoint);
    } catch (...) {
        return false;
    }
}

ZEM_API bool zemAddLooseFolder(const char* folder, const char* mountPoint, bool append) {
    if (!folder || !mountPoint) return false;
    try {
        return addLooseFolder(folder, mountPoint, append);
    } catch (...) {
        return false;
    }
}

ZEM_API bool zemRemoveLooseFolder(const char* folder, const char* mountPoint) {
    if (!folder || !mountPoint) return false;
    try {
        return removeLooseFolder(folder, mountPoint);
    } catch (...) {
        return false;
    }
}

ZEM_API bool zemSetWriteFolder(const char* folder) {
    try {
        return setWriteFolder(folder);
    } catch (...) {
        return false;
    }
}

static_assert(ZEM_FOLDER_NONE == kFolderNone && ZEM_FOLDER_WRITE == kFolderWrite);

ZEM_API bool zemStat(const char* name, bool archiveFirst, ZemStat* out) {
    if (!name || !out) return false;
    try {
        ZemStat found{};
        EntryStat entry;
        LooseStat loose;
        auto fromArchive = [&] {
            if (!statArchiveEntry(name, entry)) return false;
            found.size = entry.size;
            found.timeLow = std::uint32_t(entry.fileTime);
            found.timeHigh = std::uint32_t(entry.fileTime >> 32);
            found.inArchive = true;
            found.archive = const_cast<Zem_read*>(static_cast<const Zem_read*>(entry.object));
            found.looseFolder = ZEM_FOLDER_NONE;
            return true;
        };
        auto fromDisk = [&] {
            if (!statLoose(name, loose)) return false;
            found.size = loose.size;
            found.timeLow = std::uint32_t(loose.fileTime);
            found.timeHigh = std::uint32_t(loose.fileTime >> 32);
            found.inArchive = false;
            found.archive = nullptr;
            found.looseFolder = loose.folder;
            return true;
        };
        const bool archivesFirst = archiveFirst || firstForce.load(std::memory_order_relaxed);
        if (!(archivesFirst ? fromArchive() || fromDisk() : fromDisk() || fromArchive()))
            return false;
        *out = found;
        return true;
    } catch (...) {
        return false;
    }
}

ZEM_API void zemDumpMemoryLeaks(bool on) { state().leaks.reportFlag.store(on); }

ZEM_API int32_t zemOpenWrite(const char* name, uint32_t flags) {
    if (!name) return -1;
    try {
        std::string path;
        return writePath(name, path) ? openWrite(path.c_str(), flags) : -1;
    } catch (...) {
        return -1;
    }
}

ZEM_API int32_t zemWrite(int32_t handle, const void* buffer, uint32_t length) {
    try {
        SlotUse use(handle);
        FileSlot* slot = use.slot();
        if (!slot || (slot->flags & SLOT_WRITE) == 0) return -1;
        return writeSlot(*slot, buffer, length);
    } catch (...) {
        return -1;
    }
}

ZEM_API int32_t zemBin2Text(void* buffer, uint32_t length) {
    return bin2Text(buffer, length);  // allocates nothing, cannot throw
}

}  // extern "C"
