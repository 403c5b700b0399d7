// zemBin2Text: strips carriage returns from text held in memory.
//
// Every 0x0D byte at positions 0 .. length-2 is removed and the rest close
// up in order; the last byte is never examined and always stays, so a
// carriage return there survives.  The bytes between the new and the old
// length are each left holding a copy of the last byte, which is what
// removing the carriage returns one by one from the highest down, moving the
// tail each time, would leave there.  Here it is done in one pass that
// compacts the buffer from the front: a byte is never written before it has
// been read, since the write position never passes the read position.  No
// memory is allocated.
#include "write/text.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace zem {
namespace {

constexpr std::uint8_t kCarriageReturn = 0x0D;
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;

// The high bit of every byte of `word` that is a carriage return, and no
// other bit: x has a zero byte exactly there, and adding 0x7F to a byte's
// low seven bits sets its high bit unless they are all zero.
std::uint64_t carriageReturnMarks(std::uint64_t word) {
    std::uint64_t x = word ^ (kOnes * kCarriageReturn);
    return ~(((x & kLow7) + kLow7) | x | kLow7);
}

std::size_t removeBytewise(std::uint8_t* bytes, std::size_t read, std::size_t kept,
                           std::size_t scanEnd) {
    for (; read < scanEnd; ++read) {
        std::uint8_t c = bytes[read];
        bytes[kept] = c;
        kept += c != kCarriageReturn;
    }
    return kept;
}

// Compacts bytes [0, scanEnd) without their carriage returns; returns how
// many bytes were kept.
//
// Eight bytes at a time: each carriage return is squeezed out of the word in
// a register (the bytes above it move down one place), and the word is
// stored whole at the write position.  Its top bytes are then leftovers, but
// they lie below read + 8, which was loaded already, and the next store or
// the caller's fill of the tail overwrites them.
std::size_t removeCarriageReturns(std::uint8_t* bytes, std::size_t scanEnd) {
    std::size_t read = 0, kept = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; scanEnd - read >= 8; read += 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes + read, 8);
            std::uint64_t marks = carriageReturnMarks(word);
            unsigned removed = 0;
            for (; marks != 0; marks &= marks - 1, ++removed) {
                // The mark's byte, counted in the word as squeezed so far.
                unsigned at = unsigned(std::countr_zero(marks)) / 8 - removed;
                std::uint64_t below = (std::uint64_t(1) << (8 * at)) - 1;
                word = (word & below) | ((word >> 8) & ~below);
            }
            std::memcpy(bytes + kept, &word, 8);
            kept += 8 - removed;
        }
    }
    return removeBytewise(bytes, read, kept, scanEnd);
}

}  // namespace

static_assert(sizeof(std::uint64_t) == 8);

std::int32_t bin2Text(void* buffer, std::uint32_t length) {
    if (!buffer || length == 0) return 0;
    // The new length must be reportable; longer buffers are left as they are.
    if (length > std::uint32_t(INT32_MAX)) return -1;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    const std::uint8_t last = bytes[length - 1];
    std::size_t kept = removeCarriageReturns(bytes, length - 1);
    // The last byte closes up too, and repeats over the freed tail.
    std::memset(bytes + kept, last, length - kept);
    return std::int32_t(kept + 1);
}

}  // namespace zem
