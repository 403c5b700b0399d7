// Reading: opening loose files, and what zemRead, zemSeek and zemGetTime do
// below their lock for every kind of read slot.
//
// The two read branches (loose disk files, archive entries) are each given
// the slot (for its read-only fields, its window buffer and its windowValid
// mark, which a branch writes directly whenever it changes) and a working
// copy of the position and block state, which it advances.  readSlot stores
// the working copy back only when the branch succeeds, so a failed read
// leaves the position where it was.  `len` has already been clamped to
// size - position.  Both return len, or -1.
#pragma once

#include <cstdint>

#include "core/slot.h"

namespace zem {

// Opens the loose copy a read of `name` gets (core/loose_files.h) and
// places its slot; -1 when there is none or on any failure, with nothing
// left open or allocated.
std::int32_t openLoose(const char* name);

// zemRead on a read slot: up to `length` bytes at its position.
std::int32_t readSlot(FileSlot& slot, void* buffer, std::uint32_t length);
// zemSeek on any slot: the new position or -1 (origin 0, 1 or 2).
std::int32_t seekSlot(FileSlot& slot, std::int32_t distance, std::int32_t origin);
// zemGetTime: the file's last-write time (FILETIME count), or the entry's
// recorded time unless `forceSystem`.
bool slotTime(const FileSlot& slot, bool forceSystem, std::uint64_t& fileTime);

std::int32_t readDiskFile(FileSlot& slot, ReadState& st, std::uint8_t* dst, std::uint32_t len);
std::int32_t readArchiveEntry(FileSlot& slot, ReadState& st, std::uint8_t* dst, std::uint32_t len);

}  // namespace zem
