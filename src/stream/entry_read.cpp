#include "stream/read.h"

namespace zem {

std::int32_t readArchiveEntry(FileSlot&, ReadState&, std::uint8_t*, std::uint32_t) {
    // TODO(stream): entry reading lands with the block decoders.
    return -1;
}

}  // namespace zem
