// The LZ block decoder.
//
// A payload is a type byte, then groups of up to 16 items, each group led by
// a big-endian flag word whose bits, most significant first, say what each
// item is: 0 a literal byte, 1 a two-byte match (12-bit distance D, length
// 3..18) or, when D is 0, a four-byte run (16..4111 copies of one value).
// Decoding ends when an item ends exactly at the end of the payload.
//
// Memory safety: whatever the bytes of the payload, this decoder never reads
// outside payload[0..n) and never writes outside dst[0..capacity).  Every
// payload that would make it do so (an item or flag word cut off by the end
// of the payload, a match reaching back before dst, output past capacity) is
// reported as nothing (an empty Decoded).  The fuzz targets hold it to this promise.
//
// Shape: a fast loop runs one whole flag word at a time while at least
// kFastInput payload bytes and kFastOutput destination bytes remain, so that
// no item inside the group needs a bounds check of its own: literals are
// copied 16 at a time and matches with fixed-size copies, both spilling
// harmlessly into the checked slack.  Only the match distance and the run
// length, which the slack cannot cover, are checked there.  Whatever remains
// goes through a careful loop that checks every item exactly.  Both loops
// share the state (ip, op, flags), so the careful loop can take over in the
// middle of a group.
#include "codec/lz_decode.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

namespace zem {
namespace {

// Input a whole group can need: its flag word, 16 items of at most 4 bytes,
// and the 16-byte over-read of a literal copy (made even after the last).
constexpr std::ptrdiff_t kFastInput = 2 + 16 * 4 + 16;
// Output a group can write without runs: 16 matches of at most 18 bytes and
// the 24-byte fixed copy of the last one.  A run is taken in the fast loop
// only if this much room remains after it.
constexpr std::ptrdiff_t kFastOutput = 16 * 18 + 24;

// For distances below 8: the smallest multiple of the distance that is at
// least 8.  Bytes from 8 on repeat the bytes this far back, so they can be
// copied 8 at a time without the source overlapping the destination.
constexpr std::uint8_t kPatternPeriod[8] = {0, 8, 8, 9, 8, 10, 12, 14};

// The careful loop keeps the flag word in the top 16 bits, so that the bit
// of the next item is always bit 31, with a sentinel bit below it: the group
// is done when only the sentinel is left.
constexpr std::uint32_t kSentinel = 0x8000u;
constexpr std::uint32_t kGroupDone = 0x80000000u;

inline std::uint32_t loadFlags(const std::uint8_t* ip) {
    return (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) | kSentinel;
}

inline unsigned trailingZeros(std::uint32_t nonZero) {
#if defined(__GNUC__)
    return static_cast<unsigned>(__builtin_ctz(nonZero));
#else
    return static_cast<unsigned>(std::countr_zero(nonZero));
#endif
}

// Each byte with its bits in reverse order.
constexpr auto kReversed = [] {
    std::array<std::uint8_t, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        unsigned r = 0;
        for (unsigned bit = 0; bit < 8; ++bit)
            if (v & (1u << bit)) r |= 0x80u >> bit;
        table[v] = static_cast<std::uint8_t>(r);
    }
    return table;
}();

// Writes a match of length <= 18 at op from op - distance, with the meaning
// of a byte-by-byte copy; writes up to 24 bytes, all inside the slack.
inline void copyMatchFast(std::uint8_t* op, std::size_t distance) {
    const std::uint8_t* src = op - distance;
    if (distance >= 16) {
        // Neither copy overlaps its source.  Bytes 16 and 17 may read what
        // the first copy wrote, which is what a byte-by-byte copy sees.
        std::memcpy(op, src, 16);
        std::memcpy(op + 16, src + 16, 8);
    } else if (distance >= 8) {
        std::memcpy(op, src, 8);
        std::memcpy(op + 8, src + 8, 8);
        std::memcpy(op + 16, src + 16, 8);
    } else if (distance == 1) {
        std::memset(op, *src, 24);
    } else {
        // Expand the pattern: the first 8 bytes one at a time, the rest from
        // one whole period (a multiple of distance, at least 8) back.
        for (int k = 0; k < 8; ++k) op[k] = src[k];
        const std::uint8_t* rep = op + 8 - kPatternPeriod[distance];
        std::memcpy(op + 8, rep, 8);
        std::memcpy(op + 16, rep + 8, 8);
    }
}

}  // namespace

Decoded decodeLzBlock(const std::uint8_t* payload, std::uint32_t n, std::uint8_t* dst,
                      std::uint32_t capacity) {
    if (n <= 3) return 0;

    const std::uint8_t* ip = payload + 1;  // the first flag word
    const std::uint8_t* const iend = payload + n;
    std::uint8_t* op = dst;
    std::uint8_t* const oend = dst + capacity;
    std::uint32_t flags = kGroupDone;  // item bits from bit 31 down, then the sentinel

    // Fast loop: one group per pass, while a whole group fits in both buffers.
    // The flagged items of the group are found from a bit-reversed copy of
    // its flag word (item k at bit k): the next one is its count of trailing
    // zeros and clearing it is one instruction, so the positions of the
    // items do not wait on each other and the stretches of literals between
    // them are copied 16 bytes at a time.
    while (iend - ip >= kFastInput && oend - op >= kFastOutput) {
        const unsigned high = ip[0], low = ip[1];
        ip += 2;
        std::uint32_t mask = kReversed[high] | (std::uint32_t{kReversed[low]} << 8);
        if (mask == 0) {  // sixteen literals
            std::memcpy(op, ip, 16);
            op += 16;
            ip += 16;
            continue;
        }
        unsigned next = 0;  // the first item of the group not yet decoded
        do {
            const unsigned item = trailingZeros(mask);
            const unsigned literals = item - next;
            std::memcpy(op, ip, 16);  // bytes past the literals are overwritten later
            op += literals;
            ip += literals;

            const unsigned b0 = ip[0], b1 = ip[1];
            const std::size_t distance = (b0 << 4) | (b1 >> 4);
            if (distance != 0) {
                if (distance > static_cast<std::size_t>(op - dst)) goto malformed;
                copyMatchFast(op, distance);
                op += (b1 & 0x0F) + 3;
                ip += 2;
            } else {
                const std::ptrdiff_t length = ((b1 & 0x0F) << 8) + ip[2] + 16;
                if (oend - op < length + kFastOutput) {
                    // Near the end of the destination: the careful loop
                    // takes over at this item, with its flag bit on top.
                    flags = (((std::uint32_t{high} << 24) | (std::uint32_t{low} << 16) | kSentinel)
                             << item);
                    goto careful;
                }
                std::memset(op, ip[3], static_cast<std::size_t>(length));
                op += length;
                ip += 4;
            }
            next = item + 1;
            mask &= mask - 1;
        } while (mask != 0);
        std::memcpy(op, ip, 16);  // the literals after the last flagged item
        op += 16 - next;
        ip += 16 - next;
    }

careful:
    // Every item checked on its own, to the last byte of either buffer.
    while (ip != iend) {
        if (flags == kGroupDone) {
            if (iend - ip < 2) goto malformed;
            flags = loadFlags(ip);
            ip += 2;
            if (ip == iend) goto malformed;  // a flag word with no item after it
        }
        if (!(flags & 0x80000000u)) {
            if (op == oend) goto malformed;
            *op++ = *ip++;
        } else {
            if (iend - ip < 2) goto malformed;
            const unsigned b0 = ip[0], b1 = ip[1];
            const std::size_t distance = (b0 << 4) | (b1 >> 4);
            if (distance != 0) {
                const std::ptrdiff_t length = (b1 & 0x0F) + 3;
                if (distance > static_cast<std::size_t>(op - dst)) goto malformed;
                if (oend - op < length) goto malformed;
                const std::uint8_t* src = op - distance;
                for (std::ptrdiff_t k = 0; k < length; ++k) op[k] = src[k];
                op += length;
                ip += 2;
            } else {
                if (iend - ip < 4) goto malformed;
                const std::ptrdiff_t length = ((b1 & 0x0F) << 8) + ip[2] + 16;
                if (oend - op < length) goto malformed;
                std::memset(op, ip[3], static_cast<std::size_t>(length));
                op += length;
                ip += 4;
            }
        }
        flags <<= 1;
    }
    return static_cast<std::uint32_t>(op - dst);

malformed:
    return std::nullopt;
}

}  // namespace zem
