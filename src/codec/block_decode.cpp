/*
 * Turns one stored block payload into its decoded bytes in two stages: deciphering in place, then
 * a choice of decoder by the first byte. The first stage ends by calling the second, which only
 * reads the payload and so can also be called alone when nothing needs deciphering.
 */
#include "codec/block_decode.h"

#include <algorithm>
#include <cstring>

#include "codec/audio_decode.h"
#include "codec/cipher.h"
#include "codec/format.h"
#include "codec/lz_decode.h"

namespace zem {

Decoded decodePlainPayload(const std::uint8_t* payload, std::uint32_t n,
                           const std::uint8_t* waveHeader, std::uint8_t* dst,
                           std::uint32_t capacity) {
    if (n == 0) return std::nullopt;
    std::uint8_t type = payload[0];
    if (type == kPayloadLz) return decodeLzBlock(payload, n, dst, capacity);
    if (type >= kPayloadAudioFirst) return decodeAudioBlock(payload, n, dst, capacity, waveHeader);
    if (n - 1 > capacity) return std::nullopt;
    std::memcpy(dst, payload + 1, n - 1);
    return n - 1;
}

Decoded decodeBlockPayload(std::uint8_t* payload, std::uint32_t n, std::uint32_t blockIndex,
                           const PayloadKeys& keys, const std::uint8_t* waveHeader,
                           std::uint8_t* dst, std::uint32_t capacity) {
    if (n == 0) return std::nullopt;
    if (keys.enciphered) cipherBuffer(payload, n, keys.key0, keys.key1);
    // The type byte can be tested only now, since in an enciphered entry it belongs to the run
    // just deciphered.
    if (payload[0] >= kPayloadAudioFirst && blockIndex == 0) {
        // In an enciphered entry the header was deciphered with the run.
        if (!keys.enciphered)
            cipherBuffer(payload + 1, std::min(n - 1, kWaveHeaderSize), keys.key0, keys.key1);
        // Needs the type byte and all 44 header bytes, so n must be at least 45.
        if (!waveHeader && n > kWaveHeaderSize) waveHeader = payload + 1;
    }
    return decodePlainPayload(payload, n, waveHeader, dst, capacity);
}

}  // namespace zem
