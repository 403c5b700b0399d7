// Decoding one whole block payload as it is stored in an archive.
#pragma once

#include <cstdint>

#include "codec/format.h"
#include "codec/lz_decode.h"

namespace zem {

struct PayloadKeys {
    bool enciphered;  // the entry's payloads are enciphered
    std::uint32_t key0, key1;
};

// Deciphers payload[0..n) of block `blockIndex` in place as the entry's
// encipherment demands and decodes it by its type byte (1 LZ, 8 and up
// audio, anything else stored) into dst, writing at most `capacity` bytes.
// Block 0 of an audio entry carries its wave header enciphered even when
// the payloads are not; it is deciphered here too.  `waveHeader` is the
// entry's stored header; when null, block 0 uses its own (deciphered) one.
// Returns the decoded count, or nothing for a payload that does not decode.
Decoded decodeBlockPayload(std::uint8_t* payload, std::uint32_t n, std::uint32_t blockIndex,
                           const PayloadKeys& keys, const std::uint8_t* waveHeader,
                           std::uint8_t* dst, std::uint32_t capacity);

// Whether a payload can be decoded where it lies, unchanged: only
// deciphering writes into it, and a payload that is not enciphered needs
// that in block 0 of an audio entry alone (its wave header).  `type` is the
// payload's first byte.
inline bool decodesInPlace(bool enciphered, std::uint8_t type, std::uint32_t blockIndex) {
    return !enciphered && !(blockIndex == 0 && type >= kPayloadAudioFirst);
}

// decodeBlockPayload for a payload that decodesInPlace: reads it, never
// writes it.
Decoded decodePlainPayload(const std::uint8_t* payload, std::uint32_t n,
                           const std::uint8_t* waveHeader, std::uint8_t* dst,
                           std::uint32_t capacity);

inline bool isStoredType(std::uint8_t type) { return type == 0 || (type >= 2 && type <= 7); }

}  // namespace zem
