// Entry lookup: finds a name in the registered archives and opens it.
#pragma once

#include <cstdint>

#include "codec/format.h"
#include "platform/platform.h"

namespace zem {

// Searches the registered archives in registry order for `name` (each for
// the part below its mount point, and only when the name lies under it)
// and places an entry slot for the first match.  Returns its handle, or -1.  Takes the
// global lock itself, and only around the registry and the handle table.
std::int32_t openArchiveEntry(const char* name);

// What zemStat reports of the entry openArchiveEntry would open.
struct EntryStat {
    std::uint32_t size;
    std::uint64_t fileTime;  // as recorded in the archive
    const void* object;      // the archive object (a Zem_read)
};

// Finds `name` as openArchiveEntry does, and reads only the entry's records
// (no block is decoded, no slot placed), or nothing in an archive whose
// names a listing has read.  False when no archive holds it.
bool statArchiveEntry(const char* name, EntryStat& out);

}  // namespace zem
