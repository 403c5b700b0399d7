// The record cipher: an eight-byte XOR pattern, key0 then key1, each in
// little-endian byte order, restarted at the first byte of every buffer.
//
// The byte at offset j of the buffer is XORed with pattern byte j mod 8, so
// the same call enciphers and deciphers.  Which bytes of an archive make up
// one run (one call) is fixed by the archive format (format.h).
#pragma once

#include <cstdint>

namespace zem {

// Enciphers or deciphers buffer[0..length) in place.  Any length, 0
// included; touches nothing outside the buffer and keeps no state.
void cipherBuffer(std::uint8_t* buffer, std::uint32_t length, std::uint32_t key0,
                  std::uint32_t key1);

}  // namespace zem
