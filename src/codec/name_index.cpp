// The lookup index: a directory of every 16th key finds a run of equal
// keys; a short run is scanned, a long one has its own open-addressed table
// (linear probing, a power of two of buckets at most half full) keyed by a
// hash of the tail bytes.  A bucket names an entry by its offset in the run,
// and a probe compares the tails in the table itself: a run's entries lie
// together, so they stay in the cache beside its buckets.
#include "codec/name_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace zem {
namespace {

// The hash of a tail given as two words: the tail's bytes in order, zero
// from the tail's end on.  Every input bit reaches the high bits, which pick
// the bucket.
inline std::uint32_t hashOf(std::uint64_t low, std::uint64_t high) {
    std::uint64_t h = low * 0x9E3779B97F4A7C15u ^ high * 0xC2B2AE3D27D4EB4Fu;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9u;
    return std::uint32_t(h >> 32);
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

// Whether the stored tail of `entry` is the one given as two words.
inline bool tailIs(const TableEntry& entry, std::uint64_t low, std::uint64_t high) {
    std::uint64_t storedLow, storedHigh;
    tailWords(entry.nameTail, storedLow, storedHigh);
    return storedLow == low && storedHigh == high;
}

}  // namespace

NameIndex::RunTables::RunTables(std::size_t count)
    : slots_(new std::atomic<std::uint32_t*>[count]()), count_(count) {}

NameIndex::RunTables::RunTables(RunTables&& other) noexcept
    : slots_(std::move(other.slots_)), count_(std::exchange(other.count_, 0)) {}

NameIndex::RunTables& NameIndex::RunTables::operator=(RunTables&& other) noexcept {
    RunTables old(std::move(*this));
    slots_ = std::move(other.slots_);
    count_ = std::exchange(other.count_, 0);
    return *this;
}

NameIndex::RunTables::~RunTables() {
    for (std::size_t r = 0; r < count_; ++r) delete[] slots_[r].load(std::memory_order_relaxed);
}

bool NameIndex::build(std::span<const TableEntry> table, std::uint32_t fileSize) {
    const auto count = std::uint32_t(table.size());
    directory_.clear();
    runs_.clear();
    tables_ = RunTables();

    // One pass over the table checks it and notes the long runs; the check
    // is kept free of branches, as nearly every table passes it.
    std::uint32_t previous = 0, runFirst = 0;
    bool misfit = false;
    const auto endRun = [&](std::uint32_t end) {
        if (const std::uint32_t length = end - runFirst; length > kShortRun) {
            std::uint32_t bits = 1;
            while ((1u << bits) < 2 * length) ++bits;
            runs_.push_back({previous, runFirst, length, 32 - bits});
        }
        runFirst = end;
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        const TableEntry& entry = table[i];
        misfit |= (entry.entryOffset >= fileSize) | (entry.dataOffset >= fileSize) |
                  (entry.key < previous);
        if (entry.key != previous) endRun(i);
        previous = entry.key;
    }
    endRun(count);
    if (misfit) {
        runs_.clear();
        return false;
    }
    directory_.resize((count + kStride - 1) / kStride);
    for (std::uint32_t j = 0; j < directory_.size(); ++j) directory_[j] = table[j * kStride].key;
    tables_ = RunTables(runs_.size());
    return true;
}

// The hash table of long run `r`, made now if no lookup made it before; null
// when its memory is refused.  The entries go in in table order, so that
// along a probe the entries with one tail come in table order too.
const std::uint32_t* NameIndex::bucketsOf(std::span<const TableEntry> table, std::size_t r) const {
    std::atomic<std::uint32_t*>& slot = tables_[r];
    if (std::uint32_t* made = slot.load(std::memory_order_acquire)) return made;

    const Run& run = runs_[r];
    const std::uint32_t mask = 0xFFFFFFFFu >> run.shift;
    std::uint32_t* buckets = new (std::nothrow) std::uint32_t[std::size_t(mask) + 1]();
    if (!buckets) return nullptr;
    for (std::uint32_t k = 0; k < run.length; ++k) {
        std::uint64_t low, high;
        tailWords(table[run.start + k].nameTail, low, high);
        std::uint32_t b = hashOf(low, high) >> run.shift;
        while (buckets[b] != 0) b = (b + 1) & mask;
        buckets[b] = k + 1;
    }
    // Another lookup may have made the same table meanwhile: the first one
    // stored is kept.
    std::uint32_t* expected = nullptr;
    if (slot.compare_exchange_strong(expected, buckets, std::memory_order_acq_rel,
                                     std::memory_order_acquire))
        return buckets;
    delete[] buckets;
    return expected;
}

// The first position holding `key`, or kNone: the directory narrows the
// search to kStride positions, which are scanned.
std::uint32_t NameIndex::runStart(std::span<const TableEntry> table, std::uint32_t key) const {
    const auto count = std::uint32_t(table.size());
    const auto s = std::uint32_t(std::lower_bound(directory_.begin(), directory_.end(), key) -
                                 directory_.begin());
    // Every position up to (s - 1) * kStride holds a smaller key, and the
    // one at s * kStride (when there is one) no smaller key.
    std::uint32_t p = s == 0 ? 0 : (s - 1) * kStride + 1;
    if (p >= count) return kNone;  // beyond the last key, which the directory holds
    const std::uint32_t last = s < directory_.size() ? s * kStride : count - 1;
    while (p < last && table[p].key < key) ++p;
    return table[p].key == key ? p : kNone;
}

// The first position from `from` on with `key` and the tail (low, high).
std::uint32_t NameIndex::search(std::span<const TableEntry> table, std::uint32_t key,
                                std::uint64_t low, std::uint64_t high, std::uint32_t from) const {
    if (directory_.empty()) return kNone;
    std::uint32_t start;
    const auto run = std::lower_bound(runs_.begin(), runs_.end(), key,
                                      [](const Run& r, std::uint32_t k) { return r.key < k; });
    if (run != runs_.end() && run->key == key) {
        if (const std::uint32_t* buckets = bucketsOf(table, std::size_t(run - runs_.begin()))) {
            const std::uint32_t mask = 0xFFFFFFFFu >> run->shift;
            for (std::uint32_t b = hashOf(low, high) >> run->shift; buckets[b] != 0;
                 b = (b + 1) & mask) {
                const std::uint32_t at = run->start + buckets[b] - 1;
                if (at >= from && tailIs(table[at], low, high)) return at;
            }
            return kNone;
        }
        start = run->start;
    } else {
        start = runStart(table, key);
        if (start == kNone) return kNone;
    }
    for (std::uint32_t p = std::max(start, from); p < table.size() && table[p].key == key; ++p) {
        if (tailIs(table[p], low, high)) return p;
    }
    return kNone;
}

std::uint32_t NameIndex::first(std::span<const TableEntry> table, std::uint32_t key,
                               const std::uint8_t* tail, std::uint32_t tailLength) const {
    if (tailLength > kNameTailSize) return kNone;
    std::uint64_t low, high;
    askedWords(tail, tailLength, low, high);
    return search(table, key, low, high, 0);
}

std::uint32_t NameIndex::next(std::span<const TableEntry> table, std::uint32_t position) const {
    std::uint64_t low, high;
    tailWords(table[position].nameTail, low, high);
    return search(table, table[position].key, low, high, position + 1);
}

}  // namespace zem
