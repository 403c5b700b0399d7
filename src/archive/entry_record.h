// Which archive records can be opened: the one rule that the lookup
// (zemOpen, zemStat) and the folder listing share, so that a name is listed,
// stat'ed and opened alike.
//
// A record can be opened when its bytes can be read and tell one story:
// the EntryHeader agrees with the table (codec/records.h: entryRecordsAgree),
// the stored name's key and tail are the ones the table files it under (so
// the lookup can find it by that name: a name holding a zero byte never
// can, as no C string can ask for it), an empty
// entry's one block can be, and an audio entry's first block holds the wave
// header, which can be read.
#pragma once

#include <cstdint>

#include "codec/format.h"
#include "codec/records.h"
#include "core/archive_source.h"
#include "core/name_set.h"

namespace zem {

// A record as read: its fields, its stored name, the first BlockHeader's
// stored size and type byte, and an audio entry's wave header, deciphered.
struct EntryRecord {
    EntryFields fields;
    char name[kMaxNameLength];  // as stored, nameLength bytes
    std::uint32_t nameLength = 0;
    std::uint32_t blockSize = 0;  // the first block's stored size
    std::uint8_t type = 0;        // the first payload's type byte
    std::uint8_t waveHeader[kWaveHeaderSize];

    bool deleted() const { return deletedMarker(fields.size, type); }
};

enum class RecordState {
    Openable,
    Damaged,  // never openable: its bytes disagree, or lie beyond the archive's end
    Unread,   // a read inside the archive failed; another try may succeed
};

// Reads the record the table entry `entry` points at and tells whether it
// can be opened; `out` is filled when it can.  Two reads at most: the
// EntryHeader, name, first BlockHeader and type byte in one, and an audio
// entry's wave header.
RecordState readEntryRecord(const ArchiveSource& source, std::uint32_t key0, std::uint32_t key1,
                            const TableEntry& entry, EntryRecord& out);

// What a set of names keeps of an openable record at table `position`.
NameSet::Held heldOf(const EntryRecord& record, std::uint32_t position);

// The record as far as `held` keeps it: everything but the wave header, so
// for an entry that is not audio, all an entry slot needs.
void recordOf(const NameSet::Held& held, EntryRecord& out);

// Whether the record's name, upper-cased, is the `length` bytes at `upper`.
bool recordNameIs(const EntryRecord& record, const char* upper, std::uint32_t length);

}  // namespace zem
