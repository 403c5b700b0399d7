// Which loose copy of a name a read gets, decided in one place for zemOpen,
// zemStat and zemListFolder.
//
// A loose name may have a copy in the write folder and in each loose folder
// whose mount point holds it (core/search_path.h).  A read gets the first
// copy, in search order, that opens for reading: a regular file below
// 4 GiB that the process may read.  zemStat reports that copy and a listing
// lists it, so the three agree, also when an earlier copy exists but cannot
// be read.  With no folder added, the name is used as given, with no copy.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace zem {

// A loose copy, open for reading; the caller closes its handle or hands it
// on.
struct LooseCopy {
    platform::FileHandle handle = platform::kInvalidFile;
    std::uint32_t size = 0;
    std::int32_t folder = -1;  // as LoosePlace::folder
};

// Opens the copy a read of `name` gets; false when there is none.
bool openLooseCopy(const char* name, LooseCopy& out);

// Whether the file at `path` (a name joined to its folder already) opens as
// a loose copy, and its size; the file is closed again.  For listings.
bool looseFileOpens(const char* path, std::uint32_t& size);

// What zemStat reports of the copy a read of `name` gets; false when there
// is none.
struct LooseStat {
    std::uint32_t size;
    std::uint64_t fileTime;
    std::int32_t folder;  // as LoosePlace::folder
};
bool statLoose(const char* name, LooseStat& out);

}  // namespace zem
