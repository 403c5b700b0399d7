// NameSet: distinct entry names, each with what is known of the first
// record that holds it.  Two names are the same when they are equal after
// upper-casing a to z (the case rule of entry names).
//
// A folder listing keeps one for a whole archive, and the lookup one for
// each large group of names that share a key and a tail: both read every
// record once, keep the first that can be opened for each name and can
// then answer "which record holds this name" with one hash probe.
//
// Memory, all of it from the platform seam (tests count it): the names'
// bytes, 28 bytes of record and 8 to 16 bytes of hash table per name held,
// the bytes and records each at most doubled while the set grows.  Nothing per record that holds
// a name already held, so a table repeating one name a million times costs
// what that one name costs.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "codec/format.h"
#include "core/seam_allocator.h"

namespace zem {

class NameSet {
public:
    // What is kept of the record that answers for a name: what zemStat
    // reports, and what an entry slot needs besides the table record (all
    // but an audio entry's wave header), so that neither reads it again.
    struct Held {
        std::uint32_t position = 0;               // in the file table
        std::uint32_t size = 0;                   // decoded bytes
        std::uint32_t timeLow = 0, timeHigh = 0;  // the file time (FILETIME count)
        std::uint32_t nameAt = 0;                 // the name's place in the set's bytes
        std::uint16_t nameLength = 0;
        std::uint16_t blockSize = 0;  // the first block's stored size
        std::uint8_t type = 0;        // the first payload's type byte
        bool enciphered = false;

        std::uint64_t fileTime() const { return std::uint64_t(timeHigh) << 32 | timeLow; }
        bool deleted() const { return deletedMarker(size, type); }  // hides the name
    };

    // Adds `name` (as stored; at most 65,535 bytes) with `record` unless the
    // set holds it already; returns whether it was added.  May throw
    // std::bad_alloc, leaving the set as it was.
    bool add(std::string_view name, const Held& record);

    // The record held for `upper` (a name already upper-cased), or null.
    const Held* find(std::string_view upper) const;

    // The name of a record, as it was added.
    std::string_view nameOf(const Held& held) const {
        return {bytes_.data() + held.nameAt, held.nameLength};
    }
    // Every record held, in the order they were added.
    std::span<const Held> held() const { return held_; }

private:
    void grow();

    SeamVector<char> bytes_;
    SeamVector<Held> held_;
    // Open addressing, linear probing, a power of two of slots at most half
    // full: 0 or one more than an index into held_.
    SeamVector<std::uint32_t> slots_;
};

}  // namespace zem
