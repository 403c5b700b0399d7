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
    bool coded = false;       // false: pack the file as ordinary data
    std::string reason;       // why it was not coded, for the user
    // Payloads, type byte first; the first carries the 44-byte wave header
    // in plain form right after its type byte.  Not enciphered.
    std::vector<std::vector<std::uint8_t>> payloads;
    double snrDb = 0;         // lossy coding: signal-to-noise ratio
    int table = -1;           // lossy coding: the step table most blocks use
};

// Codes `file` as an audio entry when it is a canonical 44-byte-header PCM
// wave file whose data fills whole frames; otherwise returns coded = false
// with the reason.
AudioCoding codeWaveFile(std::span<const std::uint8_t> file, AudioMode mode, LzLevel level);

}  // namespace zem::writer
