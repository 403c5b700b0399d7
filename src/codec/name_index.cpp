// The lookup index: open addressing with linear probing over a power-of-two
// bucket array, keyed by a hash of the entry key and the tail bytes.
#include "codec/name_index.h"

#include <cstring>

namespace zem {
namespace {

std::uint32_t tailLengthOf(const std::uint8_t* tail) {
    std::uint32_t n = 0;
    while (n < kNameTailSize && tail[n] != 0) ++n;
    return n;
}

// FNV-1a over the tail, seeded with the key, then mixed so that the low bits
// (the bucket) depend on every input byte.
std::uint32_t hashOf(std::uint32_t key, const std::uint8_t* tail, std::uint32_t n) {
    std::uint32_t h = 2166136261u ^ key;
    for (std::uint32_t i = 0; i < n; ++i) h = (h ^ tail[i]) * 16777619u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

bool sameTail(const TableEntry& entry, const std::uint8_t* tail, std::uint32_t n) {
    return std::memcmp(entry.nameTail, tail, n) == 0 &&
           (n == kNameTailSize || entry.nameTail[n] == 0);
}

}  // namespace

void NameIndex::build(const std::vector<TableEntry>& table) {
    const std::size_t count = table.size();
    std::size_t size = 16;
    while (size < 2 * count) size *= 2;
    buckets_.assign(size, kNone);
    next_.assign(count, kNone);
    mask_ = std::uint32_t(size - 1);
    // The last position of each chain so far, by bucket, to append in table
    // order without walking the chain.
    std::vector<std::uint32_t> last(size, kNone);

    for (std::uint32_t i = 0; i < count; ++i) {
        const TableEntry& entry = table[i];
        const std::uint32_t n = tailLengthOf(entry.nameTail);
        std::uint32_t b = hashOf(entry.key, entry.nameTail, n) & mask_;
        for (;;) {
            const std::uint32_t at = buckets_[b];
            if (at == kNone) {
                buckets_[b] = i;
                last[b] = i;
                break;
            }
            if (table[at].key == entry.key && sameTail(table[at], entry.nameTail, n)) {
                next_[last[b]] = i;
                last[b] = i;
                break;
            }
            b = (b + 1) & mask_;
        }
    }
}

std::uint32_t NameIndex::first(const std::vector<TableEntry>& table, std::uint32_t key,
                               const std::uint8_t* tail, std::uint32_t tailLength) const {
    if (buckets_.empty() || tailLength > kNameTailSize) return kNone;
    std::uint32_t b = hashOf(key, tail, tailLength) & mask_;
    for (;;) {
        const std::uint32_t at = buckets_[b];
        if (at == kNone) return kNone;
        if (table[at].key == key && sameTail(table[at], tail, tailLength)) return at;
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
