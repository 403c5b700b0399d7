// The lookup index: a directory of every 16th key finds a run of equal
// keys; a short run is scanned, a long one has its own open-addressed table
// (linear probing, a power of two of buckets at most half full) keyed by a
// hash of the tail bytes.  A bucket names a group's first entry by its
// offset in the run, and a probe compares the tails in the table itself: a
// run's entries lie together, so they stay in the cache beside its buckets.
// Only one bucket per distinct tail is taken, so a probe passes over other
// tails only, never over the entries of its own group.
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
    : slots_(new std::atomic<RunTable*>[count]()), count_(count) {}

NameIndex::RunTables::RunTables(RunTables&& other) noexcept
    : slots_(std::move(other.slots_)), count_(std::exchange(other.count_, 0)) {}

NameIndex::RunTables& NameIndex::RunTables::operator=(RunTables&& other) noexcept {
    RunTables old(std::move(*this));
    slots_ = std::move(other.slots_);
    count_ = std::exchange(other.count_, 0);
    return *this;
}

NameIndex::RunTables::~RunTables() {
    for (std::size_t r = 0; r < count_; ++r) delete slots_[r].load(std::memory_order_relaxed);
}

NameIndex::RunTable::~RunTable() {
    for (std::uint32_t g = 0; g < largeCount; ++g)
        delete large[g].data.load(std::memory_order_relaxed);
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

// Makes the table of long run `run`; null when its memory is refused.
NameIndex::RunTable* NameIndex::makeTable(std::span<const TableEntry> table, const Run& run) {
    std::unique_ptr<RunTable> made(new (std::nothrow) RunTable);
    if (!made) return nullptr;
    const std::uint32_t mask = 0xFFFFFFFFu >> run.shift;
    made->buckets.reset(new (std::nothrow) std::uint32_t[std::size_t(mask) + 1]());
    made->chain.reset(new (std::nothrow) std::uint32_t[run.length]);
    if (!made->buckets || !made->chain) return nullptr;
    std::uint32_t* const buckets = made->buckets.get();
    std::uint32_t* const chain = made->chain.get();

    // The entries go in from the last to the first, each in front of the
    // later ones of its group: so a group's links run in table order, and
    // its bucket names its first entry.
    for (std::uint32_t k = run.length; k-- > 0;) {
        std::uint64_t low, high;
        tailWords(table[run.start + k].nameTail, low, high);
        std::uint32_t b = hashOf(low, high) >> run.shift;
        while (buckets[b] != 0 && !tailIs(table[run.start + buckets[b] - 1], low, high))
            b = (b + 1) & mask;
        chain[k] = buckets[b];
        buckets[b] = k + 1;
    }

    // The large groups, by the offset of their first entry: each holds more
    // than kSmallGroup entries, so there are fewer than length / 8.
    const std::uint32_t most = run.length / (kSmallGroup + 1) + 1;
    std::unique_ptr<std::uint32_t[]> heads(new (std::nothrow) std::uint32_t[most]);
    if (!heads) return nullptr;
    std::uint32_t found = 0;
    for (std::uint32_t b = 0; b <= mask; ++b) {
        if (buckets[b] == 0) continue;
        std::uint32_t size = 0;
        for (std::uint32_t k = buckets[b]; k != 0 && size <= kSmallGroup; k = chain[k - 1]) ++size;
        if (size > kSmallGroup) heads[found++] = buckets[b] - 1;
    }
    std::sort(heads.get(), heads.get() + found);
    if (found > 0) {
        made->large.reset(new (std::nothrow) LargeGroup[found]);
        if (!made->large) return nullptr;
        for (std::uint32_t g = 0; g < found; ++g) made->large[g].head = heads[g];
        made->largeCount = found;
    }
    return made.release();
}

// The table of long run `r`, made now if no lookup made it before; null
// when its memory is refused.
const NameIndex::RunTable* NameIndex::tableOf(std::span<const TableEntry> table,
                                              std::size_t r) const {
    std::atomic<RunTable*>& slot = tables_[r];
    if (RunTable* made = slot.load(std::memory_order_acquire)) return made;
    RunTable* made = makeTable(table, runs_[r]);
    if (!made) return nullptr;
    // Another lookup may have made the same table meanwhile: the first one
    // stored is kept.
    RunTable* expected = nullptr;
    if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                     std::memory_order_acquire))
        return made;
    delete made;
    return expected;
}

// The long run of `key`, or null when its run is short or absent.
const NameIndex::Run* NameIndex::runOf(std::uint32_t key) const {
    const auto run = std::lower_bound(runs_.begin(), runs_.end(), key,
                                      [](const Run& r, std::uint32_t k) { return r.key < k; });
    return run != runs_.end() && run->key == key ? &*run : nullptr;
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

NameIndex::Group NameIndex::group(std::span<const TableEntry> table, std::uint32_t key,
                                  const std::uint8_t* tail, std::uint32_t tailLength) const {
    Group found;
    if (tailLength > kNameTailSize || directory_.empty()) return found;
    std::uint64_t low, high;
    askedWords(tail, tailLength, low, high);

    std::uint32_t start;
    if (const Run* run = runOf(key)) {
        if (const RunTable* t = tableOf(table, std::size_t(run - runs_.data()))) {
            const std::uint32_t mask = 0xFFFFFFFFu >> run->shift;
            for (std::uint32_t b = hashOf(low, high) >> run->shift; t->buckets[b] != 0;
                 b = (b + 1) & mask) {
                const std::uint32_t head = t->buckets[b] - 1;
                if (!tailIs(table[run->start + head], low, high)) continue;
                found.first = run->start + head;
                LargeGroup* const large = t->large.get();
                LargeGroup* const end = large + t->largeCount;
                LargeGroup* const g = std::lower_bound(
                    large, end, head,
                    [](const LargeGroup& l, std::uint32_t h) { return l.head < h; });
                if (g != end && g->head == head) found.slot_ = &g->data;
                return found;
            }
            return found;
        }
        start = run->start;  // no table: the run is scanned
    } else {
        start = runStart(table, key);
        if (start == kNone) return found;
    }
    for (std::uint32_t p = start; p < table.size() && table[p].key == key; ++p) {
        if (tailIs(table[p], low, high)) {
            found.first = p;
            break;
        }
    }
    return found;
}

std::uint32_t NameIndex::first(std::span<const TableEntry> table, std::uint32_t key,
                               const std::uint8_t* tail, std::uint32_t tailLength) const {
    return group(table, key, tail, tailLength).first;
}

std::uint32_t NameIndex::next(std::span<const TableEntry> table, std::uint32_t position) const {
    const std::uint32_t key = table[position].key;
    if (const Run* run = runOf(key)) {
        if (const RunTable* t = tableOf(table, std::size_t(run - runs_.data()))) {
            const std::uint32_t link = t->chain[position - run->start];
            return link == 0 ? kNone : run->start + link - 1;
        }
    }
    std::uint64_t low, high;
    tailWords(table[position].nameTail, low, high);
    for (std::uint32_t p = position + 1; p < table.size() && table[p].key == key; ++p)
        if (tailIs(table[p], low, high)) return p;
    return kNone;
}

const NameIndex::GroupData* NameIndex::attached(const Group& group) const {
    return group.slot_ ? group.slot_->load(std::memory_order_acquire) : nullptr;
}

const NameIndex::GroupData* NameIndex::attach(const Group& group,
                                              std::unique_ptr<GroupData> data) const {
    if (!group.slot_) return nullptr;
    GroupData* expected = nullptr;
    if (group.slot_->compare_exchange_strong(expected, data.get(), std::memory_order_acq_rel,
                                             std::memory_order_acquire))
        return data.release();
    return expected;  // `data` goes here: the one attached first is kept
}

}  // namespace zem
