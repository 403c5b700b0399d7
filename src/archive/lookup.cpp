// Entry lookup: finds a name in the registered archives and opens it.
//
// The name is upper-cased and keyed; every keyed archive, in registry order,
// is searched through its lookup index (codec/name_index.h), which gives the
// entries whose key and stored tail both match, in table order, without any
// file access.  Each such candidate must then match the full name stored in
// the archive.  The first archive that holds the name wins, and within it
// the first matching entry in table order.
//
// The search runs on a copy of the registry's records taken under the
// global lock, counting a use of each archive that the archive's last
// Release waits for (core/archive_uses.h), and reads without the lock; the lock is taken again only to place
// the slot, and only while the archive is still registered.  A lookup that
// finds its archive released meanwhile starts over, so its result is the
// one it would have had after the release.
//
// A damaged candidate hides nothing: one that cannot be read (a file cut
// short, a failing device) or whose records disagree (its table's
// dataOffset elsewhere than behind its name, a block count its size does
// not need, an empty entry whose one block cannot be) holds no name, and
// the search goes on with the next candidate, the next archive and, in
// zemOpen, the disk.  Only memory refused ends the search with -1; nothing
// is left allocated or placed.
#include "archive/lookup.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/cipher.h"
#include "codec/format.h"
#include "codec/records.h"
#include "core/archive_uses.h"
#include "core/state.h"

namespace zem {
namespace {

// A name as asked for, upper-cased.  It may be longer than any entry name
// by a mount point (at most kMaxNameLength bytes) and its separator.
constexpr std::uint32_t kAskedBufferSize = 2 * kMaxNameLength + 2;

struct AskedName {
    char upper[kAskedBufferSize];
    std::uint32_t length;
};

// The part of the asked name that one archive is searched for: all of it at
// the root, the part below the mount point otherwise.
struct SearchName {
    const char* upper;
    std::uint32_t length;
    std::uint32_t key;
    // The part a nameTail holds: the last 16 bytes, or the whole name.
    const char* tail() const {
        return upper + (length > kNameTailSize ? length - kNameTailSize : 0);
    }
};

// False for a name too long to be held under any mount point.
bool normalise(const char* name, AskedName& out) {
    const std::size_t n = strnlen(name, kAskedBufferSize);
    if (n >= kAskedBufferSize) return false;
    upperName(name, n, out.upper);
    out.upper[n] = '\0';
    out.length = std::uint32_t(n);
    return true;
}

// The asked name from byte `offset` on, keyed; false when it is too long
// for an entry name.
bool searchedPart(const AskedName& asked, std::uint32_t offset, SearchName& out) {
    out.upper = asked.upper + offset;
    out.length = asked.length - offset;
    if (out.length > kMaxNameLength) return false;
    out.key = entryKey(reinterpret_cast<const std::uint8_t*>(out.upper), out.length);
    return true;
}

// What the lookup makes of one candidate record.  A damaged one (it cannot
// be read, or its records disagree) holds no name: the search goes on as if
// the archive did not have it.
enum class Candidate { Match, Differs, Damaged };

// One archive as the search sees it: its file and the keys, table and index
// in force when the search began.
struct Searched {
    std::shared_ptr<ArchiveFile> file;
    std::shared_ptr<const KeyedTable> keyed;
    std::shared_ptr<const MountPoint> mount;  // null at the root
    const void* object;                       // the host's Zem_read
    const ArchiveSource* source;              // file->source
    std::uint32_t key0, key1;
    std::shared_ptr<const ArchiveNames> names;  // null until a listing read them
};

// openEntry's result when the archive was released during the search.
constexpr std::int32_t kArchiveGone = -2;

// What the lookup reads of a candidate: its EntryHeader, its stored name and
// the first BlockHeader and type byte behind the name, which lie back to
// back.  A name that matches has the length of the name asked for, so one
// read of 32 + L + 5 bytes fetches all of it; only a longer stored name
// needs a second read, of its remaining bytes.  An audio entry's wave
// header, behind the type byte, is read once the name matched.
struct CandidateRecord {
    std::uint8_t bytes[kEntryHeaderSize + kMaxNameLength + kBlockHeaderSize + 1];
    std::uint32_t nameLength;
    std::uint8_t type;  // the first payload's type byte, deciphered
    std::uint8_t waveHeader[kWaveHeaderSize];

    const std::uint8_t* header() const { return bytes; }
    std::uint8_t* name() { return bytes + kEntryHeaderSize; }
    const std::uint8_t* blockStart() const { return bytes + kEntryHeaderSize + nameLength; }
};

// Reads the wave header behind an audio entry's type byte and deciphers it:
// when payloads are enciphered one run starts at the type byte, so both go
// into one buffer to decipher the header at its run offset.
bool readWaveHeader(const Searched& archive, const TableEntry& entry, bool enciphered,
                    CandidateRecord& record) {
    std::uint8_t run[1 + kWaveHeaderSize];
    run[0] = record.blockStart()[kBlockHeaderSize];
    if (!archive.source->readAt(std::uint64_t(entry.dataOffset) + kBlockHeaderSize + 1, run + 1,
                                kWaveHeaderSize))
        return false;
    if (enciphered)
        cipherBuffer(run, 1 + kWaveHeaderSize, archive.key0, archive.key1);
    else
        cipherBuffer(run + 1, kWaveHeaderSize, archive.key0, archive.key1);
    std::memcpy(record.waveHeader, run + 1, kWaveHeaderSize);
    return true;
}

// Reads and deciphers the candidate's records and compares its stored name,
// upper-cased, with the name asked for.  A match is then held to the rules
// of a sound entry (codec/records.h): its data where its header says, and
// an audio entry's first block long enough for the wave header read with it.
Candidate examine(const Searched& archive, const TableEntry& entry, const SearchName& name,
                  CandidateRecord& record) {
    const std::uint32_t asked = name.length;
    const std::uint32_t tail = kBlockHeaderSize + 1;
    if (!archive.source->readAt(entry.entryOffset, record.bytes, kEntryHeaderSize + asked + tail))
        return Candidate::Damaged;
    cipherBuffer(record.bytes, kEntryHeaderSize, archive.key0, archive.key1);

    // A stored name longer than any valid one cannot equal the name asked
    // for; it is not read, so it cannot overflow the buffer.
    const EntryFields fields = entryFields(record.header());
    const std::uint32_t length = fields.nameLength();
    if (length > kMaxNameLength) return Candidate::Differs;
    if (length > asked &&
        !archive.source->readAt(std::uint64_t(entry.entryOffset) + kEntryHeaderSize + asked + tail,
                                record.bytes + kEntryHeaderSize + asked + tail, length - asked))
        return Candidate::Damaged;
    record.nameLength = length;

    std::uint8_t* stored = record.name();
    cipherBuffer(stored, length, archive.key0, archive.key1);
    std::uint32_t n = 0;
    while (n < length && stored[n] != 0) {
        stored[n] = upperAscii(stored[n]);
        ++n;
    }
    if (n != asked || std::memcmp(stored, name.upper, asked) != 0) return Candidate::Differs;

    if (!entryRecordsAgree(entry, fields) ||
        !emptyEntryBlockFits(fields, entry, loadLe32(record.blockStart()) & 0xFFFF,
                             archive.source->size()))
        return Candidate::Damaged;
    record.type = record.blockStart()[kBlockHeaderSize];
    if (fields.enciphered()) cipherBuffer(&record.type, 1, archive.key0, archive.key1);
    if (record.type >= kPayloadAudioFirst &&
        ((loadLe32(record.blockStart()) & 0xFFFF) < 1 + kWaveHeaderSize ||
         !readWaveHeader(archive, entry, fields.enciphered(), record)))
        return Candidate::Damaged;
    return Candidate::Match;
}

// Opens the matched entry from its records: fills a slot and places it.
// Returns the handle or -1 (memory refused), with nothing allocated.
std::int32_t openEntry(const Searched& archive, const TableEntry& entry,
                       const CandidateRecord& record) {
    const EntryFields fields = entryFields(record.header());
    OpeningSlot opening;  // no file handle: the archive's source is borrowed
    FileSlot& slot = opening.slot;
    slot.source = archive.source;
    slot.flags = 0;
    slot.timeLow = std::uint32_t(fields.fileTime);
    slot.timeHigh = std::uint32_t(fields.fileTime >> 32);
    slot.size = fields.size;
    slot.blockCount = fields.blockCount;
    slot.enciphered = fields.enciphered();
    slot.dataOffset = entry.dataOffset;
    slot.windowFill = slot.size < kBlockSize ? slot.size : kBlockSize;
    slot.key0 = archive.key0;
    slot.key1 = archive.key1;
    slot.blockSize = loadLe32(record.blockStart()) & 0xFFFF;

    if (record.type >= kPayloadAudioFirst) {
        slot.waveHeader = static_cast<std::uint8_t*>(allocate(kWaveHeaderSize));
        if (!slot.waveHeader) return -1;
        std::memcpy(slot.waveHeader, record.waveHeader, kWaveHeaderSize);
    }

    if (!opening.allocateWindow() || !opening.allocatePayload()) return -1;
    opening.archive = archive.file;
    LockGuard lock;
    return archive.file->registered ? opening.place() : kArchiveGone;
}

// The keyed archives as they stand now, in search order, each counted in
// `uses` (declared before the result, so that it outlives it).
std::vector<Searched> snapshot(ArchiveUses& uses) {
    std::vector<Searched> archives;
    LockGuard lock;
    const ArchiveRegistry& registry = state().archives;
    archives.reserve(registry.size());
    for (const ArchiveRecord& r : registry) {
        if (r.keyed->table.empty()) continue;
        uses.add(*r.file);
        archives.push_back({r.file, r.keyed, r.mount, r.object, &r.file->source, r.keyed->key0,
                            r.keyed->key1, r.names});
    }
    return archives;
}

// The first entry that holds the name: its archive, its table record and
// what examine read of it.
struct Found {
    const Searched* archive;
    const TableEntry* entry;
    CandidateRecord record;
    const ArchiveName* held = nullptr;  // when found among the names in memory
};

// Whether the name a listing read for a record is the one asked for.
bool sameName(const ArchiveName& held, const SearchName& name) {
    if (held.name.size() != name.length) return false;
    for (std::uint32_t i = 0; i < name.length; ++i)
        if (upperAscii(held.name[i]) != name.upper[i]) return false;
    return true;
}

// Searches the archives in order for the name; false when none holds it,
// or when the first that does holds a deleted-file marker for it.
// Each archive is searched for the part of the name below its mount point,
// and not at all when the name lies elsewhere; the part is keyed once for
// each place it starts at, so archives that share a mount point share it.
// With `fromNames`, an archive whose names a listing has read is searched
// among them, with no read: a listing keeps exactly the records the lookup
// can open, with their names, sizes and times (archive/listing.cpp).
bool find(const std::vector<Searched>& archives, const AskedName& asked, Found& found,
          bool fromNames = false) {
    std::int64_t keyedOffset = -1;
    SearchName name{};
    for (const Searched& archive : archives) {
        const std::ptrdiff_t offset =
            archive.mount ? belowMount(asked.upper, asked.length, archive.mount->key) : 0;
        if (offset < 0) continue;
        if (offset != keyedOffset) {
            if (!searchedPart(asked, std::uint32_t(offset), name)) continue;
            keyedOffset = offset;
        }
        const auto* tail = reinterpret_cast<const std::uint8_t*>(name.tail());
        const std::uint32_t tailLength = std::min(name.length, kNameTailSize);
        const KeyedTable& keyed = *archive.keyed;
        for (std::uint32_t i = keyed.index.first(keyed.table, name.key, tail, tailLength);
             i != NameIndex::kNone; i = keyed.index.next(keyed.table, i)) {
            if (fromNames && archive.names) {
                const std::int32_t at = archive.names->byTable[i];
                if (at < 0) continue;  // a record no lookup can open
                const ArchiveName& held = archive.names->names[std::size_t(at)];
                if (!sameName(held, name)) continue;
                if (held.deleted) return false;
                found.archive = &archive;
                found.entry = &keyed.table[i];
                found.held = &held;
                return true;
            }
            if (examine(archive, keyed.table[i], name, found.record) == Candidate::Match) {
                // A deleted-file marker: no archive holds the name.
                if (deletedMarker(entryFields(found.record.header()).size, found.record.type))
                    return false;
                found.archive = &archive;
                found.entry = &keyed.table[i];
                return true;
            }
            // Damaged or different: the search goes on.
        }
    }
    return false;
}

}  // namespace

std::int32_t openArchiveEntry(const char* name) {
    AskedName asked;
    if (!normalise(name, asked)) return -1;
    for (;;) {
        ArchiveUses uses;
        const std::vector<Searched> archives = snapshot(uses);
        Found found;
        if (!find(archives, asked, found)) return -1;
        const std::int32_t handle = openEntry(*found.archive, *found.entry, found.record);
        if (handle != kArchiveGone) return handle;
    }
}

bool statArchiveEntry(const char* name, EntryStat& out) {
    AskedName asked;
    if (!normalise(name, asked)) return false;
    ArchiveUses uses;
    const std::vector<Searched> archives = snapshot(uses);
    Found found;
    if (!find(archives, asked, found, true)) return false;
    if (found.held) {
        out.size = found.held->size;
        out.fileTime = found.held->fileTime;
    } else {
        const EntryFields fields = entryFields(found.record.header());
        out.size = fields.size;
        out.fileTime = fields.fileTime;
    }
    out.object = found.archive->object;
    return true;
}

}  // namespace zem
