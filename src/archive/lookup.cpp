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
// global lock, and reads without it; the lock is taken again only to place
// the slot, and only while the archive is still registered.  A lookup that
// finds its archive released meanwhile starts over, so its result is the
// one it would have had after the release.
//
// Any failure to read an archive ends the whole search
// with -1, later archives untried; nothing is left allocated or placed.
#include "archive/lookup.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/cipher.h"
#include "codec/format.h"
#include "codec/records.h"
#include "core/state.h"

namespace zem {
namespace {

constexpr std::uint32_t kNameBufferSize = kMaxNameLength + 1;

struct SearchName {
    char upper[kNameBufferSize];
    std::uint32_t length;
    std::uint32_t key;
    // The part a nameTail holds: the last 16 bytes, or the whole name.
    const char* tail() const {
        return upper + (length > kNameTailSize ? length - kNameTailSize : 0);
    }
};

// False for a name too long to be held (such a name is in no archive).
bool normalise(const char* name, SearchName& out) {
    const std::size_t n = strnlen(name, kMaxNameLength + 1);
    if (n > kMaxNameLength) return false;
    upperName(name, n, out.upper);
    out.upper[n] = '\0';
    out.length = std::uint32_t(n);
    out.key = entryKey(reinterpret_cast<const std::uint8_t*>(out.upper), out.length);
    return true;
}

enum class Candidate { Match, Differs, Failed };

// One archive as the search sees it: its file and the keys, table and index
// in force when the search began.
struct Searched {
    std::shared_ptr<ArchiveFile> file;
    std::shared_ptr<const KeyedTable> keyed;
    const ArchiveSource* source;  // file->source
    std::uint32_t key0, key1;
};

// openEntry's result when the archive was released during the search.
constexpr std::int32_t kArchiveGone = -2;

// What the lookup reads of a candidate: its EntryHeader, its stored name and
// the first BlockHeader and type byte behind the name, which lie back to
// back.  A name that matches has the length of the name asked for, so one
// read of 32 + L + 5 bytes fetches all of it; only a longer stored name
// needs a second read, of its remaining bytes.  An audio entry's wave
// header begins right after the type byte.
struct CandidateRecord {
    std::uint8_t bytes[kEntryHeaderSize + kMaxNameLength + kBlockHeaderSize + 1];
    std::uint32_t nameLength;

    const std::uint8_t* header() const { return bytes; }
    std::uint8_t* name() { return bytes + kEntryHeaderSize; }
    const std::uint8_t* blockStart() const { return bytes + kEntryHeaderSize + nameLength; }
};

// Reads and deciphers the candidate's records and compares its stored name,
// upper-cased, with the name asked for as zero-terminated strings would
// compare (a zero byte inside a stored name ends it).
Candidate examine(const Searched& archive, const TableEntry& entry, const SearchName& name,
                  CandidateRecord& record) {
    const std::uint32_t asked = name.length;
    const std::uint32_t tail = kBlockHeaderSize + 1;
    if (!archive.source->readAt(entry.entryOffset, record.bytes, kEntryHeaderSize + asked + tail))
        return Candidate::Failed;
    cipherBuffer(record.bytes, kEntryHeaderSize, archive.key0, archive.key1);

    // A stored name longer than any valid one cannot equal the name asked
    // for; it is not read, so it cannot overflow the buffer.
    const std::uint32_t length = entryFields(record.header()).nameLength();
    if (length > kMaxNameLength) return Candidate::Differs;
    if (length > asked &&
        !archive.source->readAt(std::uint64_t(entry.entryOffset) + kEntryHeaderSize + asked + tail,
                                record.bytes + kEntryHeaderSize + asked + tail, length - asked))
        return Candidate::Failed;
    record.nameLength = length;

    std::uint8_t* stored = record.name();
    cipherBuffer(stored, length, archive.key0, archive.key1);
    std::uint32_t n = 0;
    while (n < length && stored[n] != 0) {
        stored[n] = upperAscii(stored[n]);
        ++n;
    }
    return n == asked && std::memcmp(stored, name.upper, asked) == 0 ? Candidate::Match
                                                                     : Candidate::Differs;
}

// Opens the matched entry from its records (and, for an audio entry, the
// wave header read behind them), fills a slot and places it.  Returns the
// handle or -1, with nothing allocated.
std::int32_t openEntry(const Searched& archive, const TableEntry& entry,
                       const CandidateRecord& record) {
    const EntryFields fields = entryFields(record.header());
    OpeningSlot opening(false);  // the archive's source is borrowed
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

    // The type byte, then for an audio entry the wave header behind it: when
    // payloads are enciphered one run starts at the type byte, so both go
    // into one buffer to decipher the wave header at its run offset.
    std::uint8_t run[1 + kWaveHeaderSize];
    run[0] = record.blockStart()[kBlockHeaderSize];
    std::uint8_t type = run[0];
    if (slot.enciphered) cipherBuffer(&type, 1, slot.key0, slot.key1);

    if (type >= kPayloadAudioFirst) {
        slot.waveHeader = static_cast<std::uint8_t*>(allocate(kWaveHeaderSize));
        if (!slot.waveHeader) return -1;
        std::uint64_t at = std::uint64_t(entry.entryOffset) + kEntryHeaderSize + record.nameLength +
                           kBlockHeaderSize + 1;
        if (!archive.source->readAt(at, run + 1, kWaveHeaderSize)) return -1;
        if (slot.enciphered)
            cipherBuffer(run, 1 + kWaveHeaderSize, slot.key0, slot.key1);
        else
            cipherBuffer(run + 1, kWaveHeaderSize, slot.key0, slot.key1);
        std::memcpy(slot.waveHeader, run + 1, kWaveHeaderSize);
    }

    if (!opening.allocateWindow()) return -1;
    opening.archive = archive.file;
    LockGuard lock;
    return archive.file->registered ? opening.place() : kArchiveGone;
}

// One search over the archives as they stand now.
std::int32_t search(const SearchName& name) {
    std::vector<Searched> archives;
    {
        LockGuard lock;
        const ArchiveRegistry& registry = state().archives;
        archives.reserve(registry.size());
        for (const ArchiveRecord& r : registry) {
            if (!r.keyed->table.empty())
                archives.push_back(
                    {r.file, r.keyed, &r.file->source, r.keyed->key0, r.keyed->key1});
        }
    }
    const auto* tail = reinterpret_cast<const std::uint8_t*>(name.tail());
    const std::uint32_t tailLength = std::min(name.length, kNameTailSize);
    for (const Searched& archive : archives) {
        const KeyedTable& keyed = *archive.keyed;
        for (std::uint32_t i = keyed.index.first(keyed.table, name.key, tail, tailLength);
             i != NameIndex::kNone; i = keyed.index.next(keyed.table, i)) {
            CandidateRecord record;
            switch (examine(archive, keyed.table[i], name, record)) {
                case Candidate::Failed:
                    return -1;
                case Candidate::Differs:
                    continue;
                case Candidate::Match:
                    return openEntry(archive, keyed.table[i], record);
            }
        }
    }
    return -1;
}

}  // namespace

std::int32_t openArchiveEntry(const char* name) {
    SearchName search;
    if (!normalise(name, search)) return -1;
    for (;;) {
        std::int32_t handle = zem::search(search);
        if (handle != kArchiveGone) return handle;
    }
}

}  // namespace zem
