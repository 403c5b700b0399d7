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
// reported as kDecodeFailed.  The fuzz targets hold it to this promise.
//
// Shape: a fast loop runs one whole flag word at a time while at least
// kFastInput payload bytes and kFastOutput destination bytes remain, so that
// no item inside the group needs a bounds check of its own: literals are
// copied 16 at a time and matches with fixed-size copies, both spilling
// harmlessly into the checked slack.  Only the match distance and the run
// length, which the slack cannot cover, are checked there.  Whatever remains
// goes through a careful loop that checks every item exactly.  Both loops
// share the state (ip, op, flags, left), so the careful loop can take over in
// the middle of a group.
#include "stream/lz_decode.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace zem {
namespace {

// Input a whole group can need: its flag word, 16 items of at most 4 bytes,
// and the 16-byte over-read of a bulk literal copy.
constexpr std::ptrdiff_t kFastInput = 2 + 16 * 4 + 16;
// Output a group can write without runs: 16 matches of at most 18 bytes and
// the 24-byte fixed copy of the last one.  A run is taken in the fast loop
// only if this much room remains after it.
constexpr std::ptrdiff_t kFastOutput = 16 * 18 + 24;

// For distances below 8: the smallest multiple of the distance that is at
// least 8.  Bytes from 8 on repeat the bytes this far back, so they can be
// copied 8 at a time without the source overlapping the destination.
constexpr std::uint8_t kPatternPeriod[8] = {0, 8, 8, 9, 8, 10, 12, 14};

inline std::uint32_t loadFlags(const std::uint8_t* ip) {
    // The flag word goes in the top 16 bits, so that the bit of the next item
    // is always bit 31 and a count of leading zeros counts literals.
    return (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16);
}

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

std::uint32_t decodeLzBlock(const std::uint8_t* payload, std::uint32_t n, std::uint8_t* dst,
                            std::uint32_t capacity) {
    if (n <= 3) return 0;

    const std::uint8_t* ip = payload + 1;  // the first flag word
    const std::uint8_t* const iend = payload + n;
    std::uint8_t* op = dst;
    std::uint8_t* const oend = dst + capacity;
    std::uint32_t flags = 0;  // item bits from bit 31 down
    unsigned left = 0;        // items left in the current group

    // Fast loop: one group per pass, while a whole group fits in both buffers.
    while (iend - ip >= kFastInput && oend - op >= kFastOutput) {
        flags = loadFlags(ip);
        ip += 2;
        left = 16;
        while (left != 0) {
            if (!(flags & 0x80000000u)) {
                // A stretch of literals: as many as there are zero bits.
                unsigned count = static_cast<unsigned>(std::countl_zero(flags));
                if (count > left) count = left;
                std::memcpy(op, ip, 16);
                op += count;
                ip += count;
                flags <<= count;
                left -= count;
                continue;
            }
            const unsigned b0 = ip[0], b1 = ip[1];
            const std::size_t distance = (b0 << 4) | (b1 >> 4);
            if (distance != 0) {
                if (distance > static_cast<std::size_t>(op - dst)) goto malformed;
                copyMatchFast(op, distance);
                op += (b1 & 0x0F) + 3;
                ip += 2;
            } else {
                const std::ptrdiff_t length = ((b1 & 0x0F) << 8) + ip[2] + 16;
                if (oend - op < length + kFastOutput) goto careful;  // re-checked there
                std::memset(op, ip[3], static_cast<std::size_t>(length));
                op += length;
                ip += 4;
            }
            flags <<= 1;
            --left;
        }
    }

careful:
    // Every item checked on its own, to the last byte of either buffer.
    while (ip != iend) {
        if (left == 0) {
            if (iend - ip < 2) goto malformed;
            flags = loadFlags(ip);
            ip += 2;
            left = 16;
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
        --left;
    }
    return static_cast<std::uint32_t>(op - dst);

malformed:
    return kDecodeFailed;
}

}  // namespace zem
