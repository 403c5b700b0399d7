// The LZ block decoder.
#pragma once

#include <cstdint>
#include <optional>

namespace zem {

// What a block decoder gives back: the count of bytes it wrote, or nothing
// for a payload it cannot decode.
using Decoded = std::optional<std::uint32_t>;

// Decodes the LZ payload p[0..n) (p[0] is the type or lead byte and is not
// read) into dst, writing at most `capacity` bytes.  Returns the decoded
// count, or nothing when the payload is malformed: an item or flag word
// that runs past n, a match reaching before dst, or output beyond capacity.
// Never reads outside the payload nor writes outside dst[0..capacity).
Decoded decodeLzBlock(const std::uint8_t* payload, std::uint32_t n, std::uint8_t* dst,
                      std::uint32_t capacity);

}  // namespace zem
