// The lookup index over a deciphered file table.
//
// A table is sorted by key, and a key (name length and byte sum) is shared
// by many names: numbered names of one length fall on a few dozen keys.  The
// index finds the run of entries with a key through a sparse directory of
// every 16th key.  A run of a few entries is then scanned; a longer run has
// a small hash table of its own, keyed by the name tail, that leads to the
// first entry of each group (the entries of one key and one tail), and
// every entry of a long run links to the next one of its group.  So finding
// a group, and stepping from one of its entries to the next, costs the same
// however many entries share the key or the tail.
//
// The names themselves are not in the table (only their tails are), so the
// index cannot tell a group's entries apart: the caller reads their names.
// For a group of more than kSmallGroup entries it may attach what it read
// (GroupData), which the index keeps and frees with itself, so a group's
// names need reading once for the index's life rather than at every lookup.
//
// Building reads the table once, checking it, filling the directory and
// noting the long runs; that is all SetKeys pays for.  A long run's hash
// table is made by the first lookup that reaches the run (about 20 ns per
// entry of the run, once), so runs never looked up cost nothing.  Lookups
// on several threads may race to make one, or to attach a group's data:
// each makes its own, one of them is kept and the others are freed, with
// no lock.  Should memory for a run's table be refused, the lookup scans
// the run instead: slower, never wrong.
//
// Tails compare as zero-terminated strings of at most kNameTailSize bytes
// (a shorter tail ends at its first zero byte; what follows is ignored).
//
// Memory: a quarter byte of directory per entry and 24 bytes per run of
// more than 8 entries; once looked up, a long run's table takes 12 to 20
// bytes per entry of the run and 16 per group of more than kSmallGroup
// entries, besides what is attached to those groups.  Besides the table's
// own 28 bytes per entry.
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
    // Groups up to this many entries are scanned by their callers and take
    // no attachment; only long runs hold larger ones.
    static constexpr std::uint32_t kSmallGroup = 8;

    // What a caller keeps of one large group (see GroupFound::attachable).
    // Freed by the index with a virtual destructor.
    class GroupData {
    public:
        virtual ~GroupData() = default;
    };

    // A group as found: its first table position (kNone when no entry has
    // the key and tail) and, for a group of more than kSmallGroup entries,
    // where its attachment goes.
    struct Group {
        std::uint32_t first = kNone;
        bool attachable() const { return slot_ != nullptr; }

    private:
        friend class NameIndex;
        std::atomic<GroupData*>* slot_ = nullptr;
    };

    NameIndex() = default;
    NameIndex(NameIndex&&) noexcept = default;
    NameIndex& operator=(NameIndex&&) noexcept = default;

    // Indexes `table`, which must outlive every call below with the same
    // table.  False, with nothing indexed, unless the table can be a valid
    // one for a file of `fileSize` bytes: keys in ascending order (equal
    // keys allowed) and every EntryHeader and first BlockHeader starting
    // inside the file.  May throw std::bad_alloc.
    bool build(std::span<const TableEntry> table, std::uint32_t fileSize);

    // The group whose key is `key` and whose tail equals the `tailLength`
    // bytes at `tail` (at most kNameTailSize, no zero byte among them).
    Group group(std::span<const TableEntry> table, std::uint32_t key, const std::uint8_t* tail,
                std::uint32_t tailLength) const;
    // group(...).first.
    std::uint32_t first(std::span<const TableEntry> table, std::uint32_t key,
                        const std::uint8_t* tail, std::uint32_t tailLength) const;
    // The next position after `position` with its key and tail, or kNone.
    std::uint32_t next(std::span<const TableEntry> table, std::uint32_t position) const;

    // The data attached to an attachable group, or null.
    const GroupData* attached(const Group& group) const;
    // Attaches `data` (owned from now on) unless another was attached
    // first, in which case `data` is freed; returns the one kept.
    const GroupData* attach(const Group& group, std::unique_ptr<GroupData> data) const;

private:
    static constexpr std::uint32_t kStride = 16;   // table positions per directory key
    static constexpr std::uint32_t kShortRun = 8;  // runs up to this long are scanned

    // A run of equal keys longer than kShortRun.
    struct Run {
        std::uint32_t key;
        std::uint32_t start;   // its first table position
        std::uint32_t length;  // its entries
        std::uint32_t shift;   // a tail's home bucket is its hash >> shift
    };

    // A group of more than kSmallGroup entries in a long run.
    struct LargeGroup {
        std::uint32_t head;  // its first entry's offset in the run
        std::atomic<GroupData*> data{nullptr};
    };

    // The hash table of one long run: a power of two of buckets, at least
    // twice the run, each 0 or one more than the offset of a group's first
    // entry; per entry, 0 or one more than the offset of the next entry of
    // its group; and the run's large groups by head.
    struct RunTable {
        std::unique_ptr<std::uint32_t[]> buckets;
        std::unique_ptr<std::uint32_t[]> chain;
        std::unique_ptr<LargeGroup[]> large;
        std::uint32_t largeCount = 0;
        ~RunTable();
    };

    // The long runs' tables, one slot per run, empty until made; each made
    // table is freed with the index.
    class RunTables {
    public:
        RunTables() = default;
        explicit RunTables(std::size_t count);
        RunTables(RunTables&& other) noexcept;
        RunTables& operator=(RunTables&& other) noexcept;
        ~RunTables();
        std::atomic<RunTable*>& operator[](std::size_t run) const { return slots_[run]; }

    private:
        std::unique_ptr<std::atomic<RunTable*>[]> slots_;
        std::size_t count_ = 0;
    };

    static RunTable* makeTable(std::span<const TableEntry> table, const Run& run);
    const RunTable* tableOf(std::span<const TableEntry> table, std::size_t run) const;
    const Run* runOf(std::uint32_t key) const;
    std::uint32_t runStart(std::span<const TableEntry> table, std::uint32_t key) const;

    std::vector<std::uint32_t> directory_;  // the key at every kStride-th position
    std::vector<Run> runs_;                 // the long runs, by key
    RunTables tables_;                      // their tables, as made
};

}  // namespace zem
