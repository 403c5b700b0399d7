// The audio block decoder and its step tables.
#pragma once

#include <cstdint>

#include "codec/lz_decode.h"

namespace zem {

// Seven step tables of 128 entries; a block's type byte selects one.
extern const std::int16_t audioDeltaTables[7][128];

// The table a type byte selects (0 for every type not listed in the format).
int audioTableFor(std::uint8_t typeByte);

// Whether an audio payload (type byte first) carries the entry's wave header
// behind its type byte: the RIFF, fmt and data identifiers stand where
// `waveHeader` has them.  The decoder and the coder decide it by this alone.
bool payloadCarriesWaveHeader(const std::uint8_t* payload, std::uint32_t n,
                              const std::uint8_t* waveHeader);

// Decodes the audio payload p[0..n) into dst, writing at most `capacity`
// bytes.  `waveHeader` is the entry's stored 44-byte wave header, or null.
// Returns the decoded count, or nothing for a malformed block.  Never reads
// outside the payload or the header, nor writes outside dst[0..capacity).
Decoded decodeAudioBlock(const std::uint8_t* payload, std::uint32_t n, std::uint8_t* dst,
                         std::uint32_t capacity, const std::uint8_t* waveHeader);

}  // namespace zem
