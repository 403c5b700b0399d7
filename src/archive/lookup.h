// Entry lookup: finds a name in the registered archives and opens it.
#pragma once

#include <cstdint>

#include "archive/format.h"
#include "frame/platform.h"

namespace zem {

// One entry's EntryHeader and stored name, deciphered.
struct EntryRecord {
    std::uint8_t header[kEntryHeaderSize];
    char name[kMaxNameLength + 1];  // as stored (any case), zero-terminated
    std::uint32_t nameLength;       // from nameInfo bits 0-14
};

enum class RecordRead { Ok, NameTooLong, Failed };

// Reads the EntryHeader at `entryOffset` and the stored name behind it and
// deciphers both.  A name longer than kMaxNameLength is not read
// (NameTooLong, header filled, name empty).  Shared by the lookup and the inspection
// of archives (inspect.h).
RecordRead readEntryRecord(platform::FileHandle file, std::uint32_t entryOffset, std::uint32_t key0,
                           std::uint32_t key1, EntryRecord& out);

// Searches the registered archives in creation order for `name` and places an
// entry slot for the first match.  Returns its handle, or -1.  Runs under the
// global lock that zemOpen holds.
std::int32_t openArchiveEntry(const char* name);

}  // namespace zem
