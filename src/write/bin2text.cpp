// zemBin2Text: strips carriage returns from text held in memory.
//
// Every 0x0D byte at positions 0 .. length-2 is removed and the rest close
// up in order; the last byte is never examined and always stays, so a
// carriage return there survives.  The bytes between the new and the old
// length are each left holding a copy of the last byte, which is what
// removing the carriage returns one by one from the highest down, moving the
// tail each time, would leave there.  Here it is done in one pass that
// compacts the buffer from the front: a byte is never written before it has
// been read, since the write position never passes the read position.
#include <cstdint>
#include <cstring>

#include "frame/state.h"
#include "zem.h"

namespace zem {
namespace {

constexpr std::uint8_t kCarriageReturn = 0x0D;
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Whether one of the eight bytes of `word` is a carriage return: x has a
// zero byte exactly where word has one, and (x - 1s) & ~x sets a byte's high
// bit for the lowest zero byte (it may mark others above it, never one when
// there is none).
bool holdsCarriageReturn(std::uint64_t word) {
    std::uint64_t x = word ^ (kOnes * kCarriageReturn);
    return ((x - kOnes) & ~x & kHighBits) != 0;
}

// Compacts bytes [0, scanEnd) without their carriage returns; returns how
// many bytes were kept.
std::size_t removeCarriageReturns(std::uint8_t* bytes, std::size_t scanEnd) {
    std::size_t read = 0, kept = 0;
    // Eight bytes at a time; a word without a carriage return moves whole.
    // Loading the word before storing keeps this safe when kept is close
    // behind read.
    while (scanEnd - read >= 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + read, 8);
        if (!holdsCarriageReturn(word)) {
            std::memcpy(bytes + kept, &word, 8);
            kept += 8;
        } else {
            // Byte read + i is still unwritten: kept <= read + i.
            for (std::size_t i = 0; i < 8; ++i) {
                std::uint8_t c = bytes[read + i];
                bytes[kept] = c;
                kept += c != kCarriageReturn;
            }
        }
        read += 8;
    }
    for (; read < scanEnd; ++read) {
        std::uint8_t c = bytes[read];
        bytes[kept] = c;
        kept += c != kCarriageReturn;
    }
    return kept;
}

}  // namespace
}  // namespace zem

static_assert(sizeof(std::uint64_t) == 8);

extern "C" ZEM_API int32_t zemBin2Text(void* buffer, uint32_t length) {
    if (!buffer || length == 0) return 0;
    // The new length must be reportable; longer buffers are left as they are.
    if (length > std::uint32_t(INT32_MAX)) return -1;
    zem::LockGuard lock;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    const std::uint8_t last = bytes[length - 1];
    std::size_t kept = zem::removeCarriageReturns(bytes, length - 1);
    // The last byte closes up too, and repeats over the freed tail.
    std::memset(bytes + kept, last, length - kept);
    return std::int32_t(kept + 1);
}
