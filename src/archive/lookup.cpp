// Entry lookup: finds a name in the registered archives and opens it.
//
// The name is upper-cased and keyed; every keyed archive, in registry order,
// is searched through its lookup index (codec/name_index.h), which gives the
// group of entries whose key and stored tail both match, in table order,
// without any file access.  Each of them must then pass the rule of what can
// be opened (archive/entry_record.h) and hold the full name asked for.  The
// first archive that holds the name wins, and within it the first entry in
// table order that passes.
//
// A group is examined entry by entry while it is small.  A large one (many
// names of one length, byte sum and last 16 bytes, as in a tree of tiles
// named rNNNcNNN/height.bin) has its records read once, the first time it
// is searched, into a set of its names with the record answering for each
// (core/name_set.h), attached to the index: every later lookup in it costs
// one probe and the read of its own record, however large the group.  A
// read that fails inside the archive leaves the group without its set, and
// that lookup examines the entries one by one, so a failing device never
// makes a name vanish for good.
//
// The search runs on a copy of the registry's records taken under the
// global lock, counting a use of each archive that the archive's last
// Release waits for (core/archive_uses.h), and reads without the lock; the lock is taken again only
// to place the slot, and only while the archive is still registered.  A lookup that finds its
// archive released meanwhile starts over, so its result is the one it would have had after the
// release.
//
// A damaged candidate hides nothing: one that cannot be read (a file cut
// short, a failing device) or whose records disagree holds no name, and
// the search goes on with the next candidate, the next archive and, in
// zemOpen, the disk.  Only memory refused for the slot ends the search with
// -1; nothing is left allocated or placed.
#include "archive/lookup.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "archive/entry_record.h"
#include "codec/format.h"
#include "core/archive_uses.h"
#include "core/name_set.h"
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

// The names of a large group, attached to the archive's index.  Its memory
// comes from the seam, like the set's.
struct GroupNames final : NameIndex::GroupData {
    NameSet names;
    static void* operator new(std::size_t size) {
        if (void* block = allocate(size)) return block;
        throw std::bad_alloc();
    }
    static void operator delete(void* block) { release(block); }
};

// The set of names of a large group, read now if no lookup read it before;
// null when a read failed (it may succeed later) or memory was refused.
const NameSet* groupNames(const Searched& archive, const NameIndex::Group& group) {
    const KeyedTable& keyed = *archive.keyed;
    if (const auto* made = static_cast<const GroupNames*>(keyed.index.attached(group)))
        return &made->names;
    try {
        auto made = std::make_unique<GroupNames>();
        EntryRecord record;
        for (std::uint32_t i = group.first; i != NameIndex::kNone;
             i = keyed.index.next(keyed.table, i)) {
            switch (readEntryRecord(*archive.source, archive.key0, archive.key1, keyed.table[i],
                                    record)) {
                case RecordState::Openable:
                    made->names.add({record.name, record.nameLength}, heldOf(record, i));
                    break;
                case RecordState::Damaged:
                    break;
                case RecordState::Unread:
                    return nullptr;
            }
        }
        return &static_cast<const GroupNames*>(keyed.index.attach(group, std::move(made)))->names;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Opens the matched entry from its records: fills a slot and places it.
// Returns the handle or -1 (memory refused), with nothing allocated.
std::int32_t openEntry(const Searched& archive, const TableEntry& entry,
                       const EntryRecord& record) {
    const EntryFields& fields = record.fields;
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
    slot.blockSize = record.blockSize;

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
// what was read of it.  For zemStat, `held` may stand for the record: what
// a set of names keeps of it, with nothing read.
struct Found {
    const Searched* archive;
    const TableEntry* entry;
    EntryRecord record;
    const NameSet::Held* held = nullptr;
};

// What one archive says of a name.
enum class Answer { Holds, Hides, Lacks };  // Hides: a deleted-file marker

// Examines the group's entries from `from` on, in table order, for the first
// that can be opened under the name.
Answer examineGroup(const Searched& archive, std::uint32_t from, const SearchName& name,
                    Found& found) {
    const KeyedTable& keyed = *archive.keyed;
    for (std::uint32_t i = from; i != NameIndex::kNone; i = keyed.index.next(keyed.table, i)) {
        if (readEntryRecord(*archive.source, archive.key0, archive.key1, keyed.table[i],
                            found.record) != RecordState::Openable ||
            !recordNameIs(found.record, name.upper, name.length))
            continue;  // damaged, unread or another name: the search goes on
        if (found.record.deleted()) return Answer::Hides;
        found.archive = &archive;
        found.entry = &keyed.table[i];
        return Answer::Holds;
    }
    return Answer::Lacks;
}

// Searches one archive for the part of the name below its mount point.
// With `fromNames`, the record may be answered from a set of names, with no
// read: the listing's set when there is one, or a large group's.
Answer searchArchive(const Searched& archive, const SearchName& name, Found& found,
                     bool fromNames) {
    const std::string_view upper(name.upper, name.length);
    const auto answer = [&](const NameSet::Held* held) {
        if (!held) return Answer::Lacks;
        if (held->deleted()) return Answer::Hides;
        found.archive = &archive;
        found.entry = &archive.keyed->table[held->position];
        found.held = held;
        return Answer::Holds;
    };
    if (fromNames && archive.names) return answer(archive.names->find(upper));

    const KeyedTable& keyed = *archive.keyed;
    const NameIndex::Group group =
        keyed.index.group(keyed.table, name.key, reinterpret_cast<const std::uint8_t*>(name.tail()),
                          std::min(name.length, kNameTailSize));
    if (group.first == NameIndex::kNone) return Answer::Lacks;
    if (!group.attachable()) return examineGroup(archive, group.first, name, found);
    const NameSet* names = groupNames(archive, group);
    if (!names) return examineGroup(archive, group.first, name, found);
    const NameSet::Held* held = names->find(upper);
    if (fromNames || !held || held->deleted()) return answer(held);
    if (held->type < kPayloadAudioFirst) {
        // The set keeps all the slot needs: nothing is read again.
        found.archive = &archive;
        found.entry = &keyed.table[held->position];
        recordOf(*held, found.record);
        return Answer::Holds;
    }
    // An audio entry's wave header is read with its record again; should
    // that read fail now, the entries after it are examined as a small
    // group's are.
    return examineGroup(archive, held->position, name, found);
}

// Searches the archives in order for the name; false when none holds it,
// or when the first that does holds a deleted-file marker for it.  Each
// archive is searched for the part of the name below its mount point, and
// not at all when the name lies elsewhere; that part is keyed afresh for
// each archive.
bool find(const std::vector<Searched>& archives, const AskedName& asked, Found& found,
          bool fromNames = false) {
    for (const Searched& archive : archives) {
        const std::ptrdiff_t offset =
            archive.mount ? belowMount(asked.upper, asked.length, archive.mount->key) : 0;
        if (offset < 0) continue;
        SearchName name;
        if (!searchedPart(asked, std::uint32_t(offset), name)) continue;
        switch (searchArchive(archive, name, found, fromNames)) {
            case Answer::Holds:
                return true;
            case Answer::Hides:
                return false;
            case Answer::Lacks:
                break;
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
        out.fileTime = found.held->fileTime();
    } else {
        out.size = found.record.fields.size;
        out.fileTime = found.record.fields.fileTime;
    }
    out.object = found.archive->object;
    return true;
}

}  // namespace zem
