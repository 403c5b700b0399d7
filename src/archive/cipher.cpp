// The record cipher.  It runs over every enciphered block payload and whole
// file tables, so it works on 64-bit words: the pattern is laid out in
// memory in its little-endian byte order once and loaded as a native word,
// which makes the word XOR correct on hosts of either byte order.  Loads
// and stores go through memcpy, so the buffer needs no alignment; the
// compiler turns the four-word loop into vector instructions.
#include "archive/cipher.h"

#include <cstring>

#include "archive/format.h"

namespace zem {

void cipherBuffer(std::uint8_t* buffer, std::uint32_t length, std::uint32_t key0,
                  std::uint32_t key1) {
    std::uint8_t pattern[8];
    storeLe32(pattern, key0);
    storeLe32(pattern + 4, key1);
    std::uint64_t word;
    std::memcpy(&word, pattern, sizeof word);

    std::uint32_t i = 0;
    for (; length - i >= 32; i += 32) {
        std::uint64_t v[4];
        std::memcpy(v, buffer + i, sizeof v);
        v[0] ^= word;
        v[1] ^= word;
        v[2] ^= word;
        v[3] ^= word;
        std::memcpy(buffer + i, v, sizeof v);
    }
    for (; length - i >= 8; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, buffer + i, sizeof v);
        v ^= word;
        std::memcpy(buffer + i, &v, sizeof v);
    }
    // The tail continues the pattern: i is a multiple of 8 here.
    for (std::uint32_t k = 0; i < length; ++i, ++k) buffer[i] ^= pattern[k];
}

}  // namespace zem
