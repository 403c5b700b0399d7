#include "archive/lookup.h"

#include "frame/state.h"

namespace zem {

std::int32_t openArchiveEntry(const char* /*name*/) {
    // TODO(archive): the lookup lands with the archive objects.
    return -1;
}

}  // namespace zem
