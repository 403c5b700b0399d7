// The archive registry: one ArchiveRecord per registered archive, in creation
// order, which is also the order in which the entry lookup searches them.
// Records are added by zemCreate and removed by the last Release; every
// change happens under the global lock.  Their memory comes through the
// platform seam (seam_allocator.h).
#pragma once

#include <cstdint>

#include "codec/format.h"
#include "core/seam_allocator.h"
#include "platform/platform.h"

namespace zem {

struct ArchiveRecord {
    platform::FileHandle handle = platform::kInvalidFile;  // the record's identity
    std::uint32_t key0 = 0, key1 = 0;                      // as formed by SetKeys; 0 until then
    SeamString path;                                       // as passed to zemCreate
    SeamVector<TableEntry> table;                          // deciphered, in file order
};

using ArchiveRegistry = SeamVector<ArchiveRecord>;

}  // namespace zem
