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
};

// Codes `file` as an audio entry when it is a canonical 44-byte-header PCM
// wave file whose data fills whole frames; otherwise returns coded = false
// with the reason.
AudioCoding codeWaveFile(std::span<const std::uint8_t> file, AudioMode mode, LzLevel level);

// The baseline codeWaveFile's search is measured against: a 16-bit file coded
// lossy with step table `table` (0 to 6) for every block and every step byte
// chosen greedily, closed-loop.  Other files: as codeWaveFile.
AudioCoding codeWaveFileGreedy(std::span<const std::uint8_t> file, int table);

}  // namespace zem::writer
