// The archive registry: one ArchiveRecord per registered archive, in the
// order in which the entry lookup searches them: zemCreate adds at the end,
// zemCreateOverride at the front.  Records are removed by the last Release;
// every change happens under the global lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/format.h"
#include "platform/platform.h"

namespace zem {

// An entry name a lookup can reach, for folder listings.
struct ArchiveName {
    std::string name;        // as stored, up to a zero byte
    std::uint32_t size = 0;  // decoded bytes
};

struct ArchiveRecord {
    platform::FileHandle handle = platform::kInvalidFile;  // the record's identity
    std::uint32_t key0 = 0, key1 = 0;                      // as formed by SetKeys; 0 until then
    std::string path;                                      // as passed to zemCreate
    std::vector<TableEntry> table;                         // deciphered, in file order
    // The reachable names in table order, read by the first folder listing
    // after SetKeys (archive/listing.cpp); SetKeys clears namesRead.
    std::vector<ArchiveName> names;
    bool namesRead = false;
};

using ArchiveRegistry = std::vector<ArchiveRecord>;

}  // namespace zem
