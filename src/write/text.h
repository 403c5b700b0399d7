// Text conversion in memory: what zemBin2Text does below its lock.
#pragma once

#include <cstdint>

namespace zem {

// Removes the carriage returns (0x0D) from buffer[0..length) in place,
// except one in the last byte, and returns the new length; the bytes from
// the new length to the old one each hold a copy of the last byte.  NULL or
// 0 give 0; a length above INT32_MAX gives -1 and leaves the buffer as it
// is.  Allocates nothing.
std::int32_t bin2Text(void* buffer, std::uint32_t length);

}  // namespace zem
