// The LZ block decoder.
#pragma once

#include <cstdint>

namespace zem {

// Returned by the block decoders for a payload they cannot decode.
inline constexpr std::uint32_t kDecodeFailed = 0xFFFFFFFFu;

// Decodes the LZ payload p[0..n) (p[0] is the type or lead byte and is not
// read) into dst, writing at most `capacity` bytes.  Returns the decoded
// count, or kDecodeFailed when the payload is malformed: an item or flag word
// that runs past n, a match reaching before dst, or output beyond capacity.
// Never reads outside the payload nor writes outside dst[0..capacity).
std::uint32_t decodeLzBlock(const std::uint8_t* payload, std::uint32_t n, std::uint8_t* dst,
                            std::uint32_t capacity);

}  // namespace zem
