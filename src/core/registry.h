// The archive registry: one ArchiveRecord per registered archive, in creation
// order, which is also the order in which the entry lookup searches them.
// Records are added by zemCreate and removed by the last Release; every
// change happens under the global lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/format.h"
#include "platform/platform.h"

namespace zem {

struct ArchiveRecord {
    platform::FileHandle handle = platform::kInvalidFile;  // the record's identity
    std::uint32_t key0 = 0, key1 = 0;                      // as formed by SetKeys; 0 until then
    std::string path;                                      // as passed to zemCreate
    std::vector<TableEntry> table;                         // deciphered, in file order
};

using ArchiveRegistry = std::vector<ArchiveRecord>;

}  // namespace zem
