// Entry lookup: finds a name in the registered archives and opens it.
#pragma once

#include <cstdint>

#include "codec/format.h"
#include "platform/platform.h"

namespace zem {

// Searches the registered archives in registry order for `name` and places an
// entry slot for the first match.  Returns its handle, or -1.  Takes the
// global lock itself, and only around the registry and the handle table.
std::int32_t openArchiveEntry(const char* name);

}  // namespace zem
