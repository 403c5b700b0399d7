// The lookup index: open addressing with linear probing over a power-of-two
// bucket array at most half full, keyed by a hash of the entry key and the
// tail bytes.  Each position's hash is kept, so a probe touches the table
// only when the hashes agree.
#include "codec/name_index.h"

#include <bit>
#include <cstring>

namespace zem {
namespace {

// A 64-bit finalizer: every input bit reaches every output bit.
inline std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDu;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53u;
    h ^= h >> 33;
    return h;
}

// The hash of a key and a tail given as two words: the tail's bytes in
// order, zero from the tail's end on.
inline std::uint32_t hashOf(std::uint32_t key, std::uint64_t low, std::uint64_t high) {
    return std::uint32_t(mix(low ^ mix(high ^ (std::uint64_t(key) << 32 | key))));
}

// Eight bytes as a little-endian word: byte 0 in the low bits.
inline std::uint64_t loadWord(const std::uint8_t* p) {
    std::uint64_t v;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, 8);
    } else {
        v = 0;
        for (int k = 7; k >= 0; --k) v = v << 8 | p[k];
    }
    return v;
}

// The high bit of every zero byte of v, and maybe of bytes above the first
// zero byte; the lowest bit set marks the first zero byte exactly.
inline std::uint64_t zeroBytes(std::uint64_t v) {
    return (v - 0x0101010101010101u) & ~v & 0x8080808080808080u;
}

// Keeps the bytes of v below the one whose high bit is the lowest bit of z.
inline std::uint64_t bytesBelow(std::uint64_t v, std::uint64_t z) {
    return v & (((z & (~z + 1)) >> 7) - 1);
}

// The words of a stored tail (16 bytes, ending at its first zero byte).
inline void tailWords(const std::uint8_t* tail, std::uint64_t& low, std::uint64_t& high) {
    low = loadWord(tail);
    high = loadWord(tail + 8);
    if (const std::uint64_t z = zeroBytes(low)) {
        low = bytesBelow(low, z);
        high = 0;
    } else if (const std::uint64_t zh = zeroBytes(high)) {
        high = bytesBelow(high, zh);
    }
}

// The words of the n bytes at `tail` (n <= 16, no zero among them).
inline void askedWords(const std::uint8_t* tail, std::uint32_t n, std::uint64_t& low,
                       std::uint64_t& high) {
    std::uint8_t padded[kNameTailSize] = {};
    std::memcpy(padded, tail, n);
    low = loadWord(padded);
    high = loadWord(padded + 8);
}

}  // namespace

void NameIndex::build(const std::vector<TableEntry>& table) {
    const std::size_t count = table.size();
    std::size_t size = 16;
    while (size < 2 * count) size *= 2;
    mask_ = std::uint32_t(size - 1);
    buckets_.assign(size, kNone);
    next_.assign(count, kNone);
    hashes_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t low, high;
        tailWords(table[i].nameTail, low, high);
        hashes_[i] = hashOf(table[i].key, low, high);
    }

    // The positions are inserted grouped by the top bits of their home
    // bucket, so that the inserts of one group stay within a small stretch of
    // the buckets instead of jumping across all of them.  Inside a group they
    // run from the last position to the first, and each goes in front of its
    // chain: the bucket ends up naming the first position in table order, and
    // every chain runs in table order.  (Equal pairs have equal hashes, so
    // they share a group.)
    std::uint32_t groupShift = 0;
    while ((size >> groupShift) > kGroups) ++groupShift;
    std::vector<std::uint32_t> start((size >> groupShift) + 1, 0);
    for (std::size_t i = 0; i < count; ++i) ++start[((hashes_[i] & mask_) >> groupShift) + 1];
    for (std::size_t g = 1; g < start.size(); ++g) start[g] += start[g - 1];
    std::vector<std::uint32_t> order(count);
    for (std::size_t k = count; k-- > 0;)
        order[start[(hashes_[k] & mask_) >> groupShift]++] = std::uint32_t(k);

    for (const std::uint32_t i : order) {
        const std::uint32_t hash = hashes_[i];
        std::uint32_t b = hash & mask_;
        for (;;) {
            const std::uint32_t at = buckets_[b];
            if (at == kNone) break;
            if (hashes_[at] == hash && table[at].key == table[i].key) {
                std::uint64_t al, ah, il, ih;
                tailWords(table[at].nameTail, al, ah);
                tailWords(table[i].nameTail, il, ih);
                if (al == il && ah == ih) {
                    next_[i] = at;
                    break;
                }
            }
            b = (b + 1) & mask_;
        }
        buckets_[b] = i;
    }
}

std::uint32_t NameIndex::first(const std::vector<TableEntry>& table, std::uint32_t key,
                               const std::uint8_t* tail, std::uint32_t tailLength) const {
    if (buckets_.empty() || tailLength > kNameTailSize) return kNone;
    std::uint64_t low, high;
    askedWords(tail, tailLength, low, high);
    const std::uint32_t hash = hashOf(key, low, high);
    std::uint32_t b = hash & mask_;
    for (;;) {
        const std::uint32_t at = buckets_[b];
        if (at == kNone) return kNone;
        if (hashes_[at] == hash && table[at].key == key) {
            std::uint64_t storedLow, storedHigh;
            tailWords(table[at].nameTail, storedLow, storedHigh);
            if (storedLow == low && storedHigh == high) return at;
        }
        b = (b + 1) & mask_;
    }
}

bool tableFitsFile(const std::vector<TableEntry>& table, std::uint32_t fileSize) {
    std::uint32_t previous = 0;
    for (const TableEntry& entry : table) {
        if (entry.key < previous || entry.entryOffset >= fileSize || entry.dataOffset >= fileSize)
            return false;
        previous = entry.key;
    }
    return true;
}

}  // namespace zem
