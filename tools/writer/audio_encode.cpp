#include "writer/audio_encode.h"

namespace zem::writer {

// TODO(audio): placeholder until the audio coder lands.
AudioCoding codeWaveFile(std::span<const std::uint8_t>, AudioMode, LzLevel) {
    AudioCoding coding;
    coding.reason = "audio coding is not built yet";
    return coding;
}

}  // namespace zem::writer
