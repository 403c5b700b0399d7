// Writing loose files, directly or through a ".tmp" file that replaces the
// target when the handle is closed.
#pragma once

#include "frame/slot.h"

namespace zem {

// Called by zemClose for a SLOT_TEMP slot after its file handle was closed:
// replaces the target with the temporary file, or discards the temporary
// file when a write failed.  Returns false when the replacement failed.
bool commitTempFile(const FileSlot& slot);

}  // namespace zem
