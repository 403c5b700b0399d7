// The two branches of zemRead: loose disk files and archive entries.
//
// Each is given the slot (for its read-only fields, its window buffer and its
// windowValid mark, which a branch writes directly whenever it changes) and
// a working copy of the position and block state, which it advances.  The
// frame stores the working copy back only when the branch succeeds.  `len`
// has already been clamped to size - position.  Both return len, or -1.
#pragma once

#include <cstdint>

#include "frame/slot.h"

namespace zem {

std::int32_t readDiskFile(FileSlot& slot, ReadState& st, std::uint8_t* dst, std::uint32_t len);
std::int32_t readArchiveEntry(FileSlot& slot, ReadState& st, std::uint8_t* dst, std::uint32_t len);

}  // namespace zem
