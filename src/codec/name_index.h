// The lookup index over a deciphered file table.
//
// A table is sorted by key, and a key (name length and byte sum) is shared
// by many names: numbered names of one length fall on a few dozen keys.  The
// index finds the run of entries with a key through a sparse directory of
// every 16th key.  A run of a few entries is then scanned; a longer run has
// a small hash table of its own, keyed by the name tail, so a lookup visits
// only the entries whose whole tail matches, however many share the key.
//
// Building reads the table once, checking it, filling the directory and
// noting the long runs; that is all SetKeys pays for.  A long run's hash
// table is made by the first lookup that reaches the run (about 20 ns per
// entry of the run, once), so runs never looked up cost nothing.  Lookups
// on several threads may race to make one: each makes its own, one of them
// is kept and the others are freed, with no lock.  Should memory for it be
// refused, the lookup scans the run instead: slower, never wrong.
//
// Tails compare as zero-terminated strings of at most kNameTailSize bytes
// (a shorter tail ends at its first zero byte; what follows is ignored).
//
// Memory: a quarter byte of directory per entry and 24 bytes per run of
// more than 8 entries; once looked up, a long run's hash table takes 8 to 16
// bytes per entry of the run.  Besides the table's own 28 bytes per entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codec/format.h"

namespace zem {

class NameIndex {
public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    NameIndex() = default;
    NameIndex(NameIndex&&) noexcept = default;
    NameIndex& operator=(NameIndex&&) noexcept = default;

    // Indexes `table`, which must outlive every call below with the same
    // table.  False, with nothing indexed, unless the table can be a valid
    // one for a file of `fileSize` bytes: keys in ascending order (equal
    // keys allowed) and every EntryHeader and first BlockHeader starting
    // inside the file.  May throw std::bad_alloc.
    bool build(std::span<const TableEntry> table, std::uint32_t fileSize);

    // The first position whose key is `key` and whose tail equals the
    // `tailLength` bytes at `tail` (at most kNameTailSize, no zero byte among
    // them), or kNone.
    std::uint32_t first(std::span<const TableEntry> table, std::uint32_t key,
                        const std::uint8_t* tail, std::uint32_t tailLength) const;
    // The next position after `position` with its key and tail, or kNone.
    std::uint32_t next(std::span<const TableEntry> table, std::uint32_t position) const;


private:
    static constexpr std::uint32_t kStride = 16;   // table positions per directory key
    static constexpr std::uint32_t kShortRun = 8;  // runs up to this long are scanned

    // A run of equal keys longer than kShortRun.  Its hash table holds a
    // power of two of buckets, at least twice the run, each 0 or one more
    // than an entry's offset in the run.
    struct Run {
        std::uint32_t key;
        std::uint32_t start;   // its first table position
        std::uint32_t length;  // its entries
        std::uint32_t shift;   // a tail's home bucket is its hash >> shift
    };

    // The long runs' hash tables, one slot per run, empty until made; each
    // made table is freed with the index.
    class RunTables {
    public:
        RunTables() = default;
        explicit RunTables(std::size_t count);
        RunTables(RunTables&& other) noexcept;
        RunTables& operator=(RunTables&& other) noexcept;
        ~RunTables();
        std::atomic<std::uint32_t*>& operator[](std::size_t run) const { return slots_[run]; }

    private:
        std::unique_ptr<std::atomic<std::uint32_t*>[]> slots_;
        std::size_t count_ = 0;
    };

    const std::uint32_t* bucketsOf(std::span<const TableEntry> table, std::size_t run) const;
    std::uint32_t search(std::span<const TableEntry> table, std::uint32_t key, std::uint64_t low,
                         std::uint64_t high, std::uint32_t after) const;
    std::uint32_t runStart(std::span<const TableEntry> table, std::uint32_t key) const;

    std::vector<std::uint32_t> directory_;  // the key at every kStride-th position
    std::vector<Run> runs_;                 // the long runs, by key
    RunTables tables_;                      // their hash tables, as made
};

}  // namespace zem
