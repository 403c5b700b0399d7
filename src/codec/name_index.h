// The lookup index over a deciphered file table.
//
// A table is sorted by key, and a key (name length and byte sum) is shared
// by many names: numbered names of one length fall on a few dozen keys.  The
// index maps each distinct pair of key and name tail to the first table
// position that holds it, and chains the later positions with the same pair
// in table order, so a lookup visits only the entries whose whole tail
// matches, however many share the key.
//
// Tails compare as zero-terminated strings of at most kNameTailSize bytes
// (a shorter tail ends at its first zero byte; what follows is ignored).
//
// Memory: one 32-bit bucket per slot of an open-addressed table of a power
// of two at least twice the entry count, and per entry a 32-bit link and its
// 32-bit hash: 16 to 24 bytes per entry (100,000 entries: 1.8 MiB, besides
// the table's own 28 bytes per entry).  Building sets aside another 4 bytes
// per entry while it runs.  Pure code over memory; may throw std::bad_alloc.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/format.h"

namespace zem {

class NameIndex {
public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    // Indexes `table`, which must outlive every call below.
    void build(const std::vector<TableEntry>& table);

    // The first position whose key is `key` and whose tail equals the
    // `tailLength` bytes at `tail` (at most kNameTailSize, no zero byte among
    // them), or kNone.
    std::uint32_t first(const std::vector<TableEntry>& table, std::uint32_t key,
                        const std::uint8_t* tail, std::uint32_t tailLength) const;
    // The next position with the same key and tail as `position`, or kNone.
    std::uint32_t next(std::uint32_t position) const { return next_[position]; }

    std::size_t bytes() const {
        return (buckets_.capacity() + next_.capacity() + hashes_.capacity()) *
               sizeof(std::uint32_t);
    }

private:
    static constexpr std::size_t kGroups = 1024;  // insert groups while building

    std::vector<std::uint32_t> buckets_;  // table positions, kNone when empty
    std::vector<std::uint32_t> next_;     // per position: the next with its pair
    std::vector<std::uint32_t> hashes_;   // per position: the hash of its pair
    std::uint32_t mask_ = 0;
};

// Whether the table can be a valid one for a file of `fileSize` bytes: keys
// in ascending order (equal keys allowed) and every EntryHeader and first
// BlockHeader starting inside the file.
bool tableFitsFile(const std::vector<TableEntry>& table, std::uint32_t fileSize);

}  // namespace zem
