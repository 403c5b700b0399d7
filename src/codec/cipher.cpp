// The record cipher.  It runs over every enciphered block payload and whole
// file tables, so it works on 64-bit words: the pattern is laid out in
// memory in its little-endian byte order once and loaded as a native word,
// which makes the word XOR correct on hosts of either byte order.  Loads
// and stores go through memcpy, so the buffer needs no alignment, and the
// compiler turns the eight-word loop into vector instructions.
//
// On x86-64 the same loop is also compiled for AVX2 and AVX-512 and the
// widest one the processor has is chosen once: with 16-byte vectors alone
// the cipher would run at a third of the speed of a memcpy of cached data.
#include "codec/cipher.h"

#include <cstring>

#include "codec/format.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZEM_CIPHER_DISPATCH 1
#endif

namespace zem {
namespace {

#if defined(__GNUC__) || defined(__clang__)
#define ZEM_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define ZEM_ALWAYS_INLINE inline
#endif

ZEM_ALWAYS_INLINE void cipherWords(std::uint8_t* buffer, std::uint32_t length, std::uint32_t key0,
                                   std::uint32_t key1) {
    std::uint8_t pattern[8];
    storeLe32(pattern, key0);
    storeLe32(pattern + 4, key1);
    std::uint64_t word;
    std::memcpy(&word, pattern, sizeof word);

    std::uint32_t i = 0;
    for (; length - i >= 64; i += 64) {
        std::uint64_t v[8];
        std::memcpy(v, buffer + i, sizeof v);
        for (auto& w : v) w ^= word;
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

void cipherPortable(std::uint8_t* buffer, std::uint32_t length, std::uint32_t key0,
                    std::uint32_t key1) {
    cipherWords(buffer, length, key0, key1);
}

#ifdef ZEM_CIPHER_DISPATCH
__attribute__((target("avx2"))) void cipherAvx2(std::uint8_t* buffer, std::uint32_t length,
                                                std::uint32_t key0, std::uint32_t key1) {
    cipherWords(buffer, length, key0, key1);
}

__attribute__((target("avx512f"))) void cipherAvx512(std::uint8_t* buffer, std::uint32_t length,
                                                     std::uint32_t key0, std::uint32_t key1) {
    cipherWords(buffer, length, key0, key1);
}

using CipherFn = void (*)(std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t);

CipherFn chooseCipher() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return cipherAvx512;
    if (__builtin_cpu_supports("avx2")) return cipherAvx2;
    return cipherPortable;
}
#endif

}  // namespace

void cipherBuffer(std::uint8_t* buffer, std::uint32_t length, std::uint32_t key0,
                  std::uint32_t key1) {
#ifdef ZEM_CIPHER_DISPATCH
    // Chosen on first use; a function-local static is initialised once,
    // safely, whichever thread gets here first.
    static const CipherFn cipher = chooseCipher();
    cipher(buffer, length, key0, key1);
#else
    cipherPortable(buffer, length, key0, key1);
#endif
}

}  // namespace zem
