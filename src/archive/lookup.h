// Entry lookup: finds a name in the registered archives and opens it.
#pragma once

#include <cstdint>

#include "codec/format.h"
#include "platform/platform.h"

namespace zem {

// Searches the registered archives in registry order for `name` and places an
// entry slot for the first match.  Returns its handle, or -1.  Runs under the
// global lock that zemOpen holds.
std::int32_t openArchiveEntry(const char* name);

}  // namespace zem
