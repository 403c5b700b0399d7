// The audio coder of the archive writer: turns a canonical PCM wave file into
// the payloads of an audio entry.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "writer/lz_encode.h"

namespace zem::writer {

enum class AudioMode {
    Lossless,  // 16-bit samples are packed as ordinary data
    Lossy,     // 16-bit samples become one step byte each
};

struct AudioCoding {
    bool coded = false;  // false: pack the file as ordinary data
    std::string reason;  // why it was not coded, for the user
    // Payloads, type byte first; the first carries the 44-byte wave header
    // in plain form right after its type byte.  Not enciphered.
    std::vector<std::vector<std::uint8_t>> payloads;
    double snrDb = 0;  // lossy coding: signal-to-noise ratio
    int table = -1;    // lossy coding: the step table most blocks use
    // Bytes the entry decodes to: the file's size, or less when chunks that
    // do not describe the samples were dropped (lossy coding only).
    std::uint64_t size = 0;
    bool chunksDropped = false;
    bool belowFloor = false;  // lossy coding refused for its SNR (writer)
};

// The fmt chunk and the samples of a RIFF WAVE file, found by walking its
// chunks in any order (the first of each kind counts; a data chunk cut
// short keeps the samples the file holds).
struct WaveChunks {
    std::span<const std::uint8_t> fmt, data;
};
// Empty when `file` has both chunks and a fmt chunk of at least 16 bytes;
// otherwise why not.
std::string findWaveChunks(std::span<const std::uint8_t> file, WaveChunks& chunks);

// Codes `file` as an audio entry when it is a canonical 44-byte-header PCM
// wave file whose data fills whole frames, or in lossy mode any 16-bit PCM
// wave file (its other chunks dropped, the header made canonical);
// otherwise returns coded = false with the reason.
AudioCoding codeWaveFile(std::span<const std::uint8_t> file, AudioMode mode, LzLevel level);

// The baseline codeWaveFile's search is measured against: a 16-bit file coded
// lossy with step table `table` (0 to 6) for every block and every step byte
// chosen greedily, closed-loop.  Other files: as codeWaveFile.
AudioCoding codeWaveFileGreedy(std::span<const std::uint8_t> file, int table);

}  // namespace zem::writer
