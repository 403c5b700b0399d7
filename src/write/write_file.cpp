#include "write/write_file.h"

namespace zem {

bool commitTempFile(const FileSlot&) {
    // TODO(write): lands with zemOpenWrite.
    return false;
}

}  // namespace zem
