// Writing loose files, directly or through a ".tmp" file that replaces the
// target when the handle is closed, and the close-time half of it that the
// frame's zemClose calls.
#pragma once

#include "frame/slot.h"

namespace zem {

// Called by zemClose for a SLOT_TEMP slot before its file handle is closed:
// a clean temporary file is flushed to the device, so that the replacement
// that follows can never publish content the device does not hold.  Returns
// false when that flush failed; the commit must then not happen.
bool flushBeforeClose(const FileSlot& slot);

// Called by zemClose for a SLOT_TEMP slot after its file handle was closed.
// A clean slot replaces its target with the temporary file in one atomic
// step; when that fails the target keeps its old content, the temporary file
// stays with the new content, and the result is false.  A failed slot
// (SLOT_WRITE_FAILED) deletes its temporary file and leaves the target as it
// was; the result is then true.
bool commitTempFile(const FileSlot& slot);

}  // namespace zem
