// Write slots and closing: what zemOpenWrite, zemWrite and zemClose do
// below their lock.
#pragma once

#include <cstdint>

#include "core/slot.h"

namespace zem {

// Opens `name` for writing with the WRITE_* flags of zem.h and places its
// slot.  Returns the handle, or -1 with nothing left open or allocated.
std::int32_t openWrite(const char* name, std::uint32_t flags);

// Writes length bytes at the file position of a write slot.  Returns length
// or -1; a temporary-file write that fails is marked, so that its close
// discards it instead of committing it.
std::int32_t writeSlot(FileSlot& slot, const void* buffer, std::uint32_t length);

// Closes an occupied slot of any kind and frees it.  For a temporary-file
// write the close is the commit: a clean temporary file is flushed to the
// device, closed, and replaces its target in one atomic step.  The result is
// false exactly when the target keeps its old content (the temporary file
// then keeps the new); once the replacement has happened it is true.  A
// failed write discards its temporary file and leaves the target as it was
// (result false, as the target keeps its old content).  When the file refuses to close the result
// is false and the target keeps its old content; the slot is kept for another try where the system
// keeps the handle open, and freed where it does not.
bool closeSlot(FileSlot& slot);

}  // namespace zem
