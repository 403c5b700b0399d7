// The archive registry: one ArchiveRecord per registered archive, in the
// order in which the entry lookup searches them: zemCreate adds at the end,
// zemCreateOverride at the front.  Records are removed by the last Release;
// every change to the registry, and every read of it, happens under the
// global lock.
//
// What a lookup or a read needs of an archive outlives the lock: a lookup
// copies the record's shared pointers under the lock and searches the
// copies without it, and an entry slot holds the ArchiveFile it reads.  So a
// second SetKeys never pulls memory out from under a call that is running:
// the old table goes with its last reader.  A lookup or a listing also
// counts a use of each archive it reads (core/archive_uses.h), and the last
// Release waits for those uses to end, so that the archive's bytes are
// given back before it returns; only an entry read still running then
// keeps them until it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codec/format.h"
#include "codec/name_index.h"
#include "core/archive_source.h"
#include "core/name_set.h"
#include "core/seam_allocator.h"
#include "core/search_path.h"
#include "platform/platform.h"

namespace zem {

// The bytes of a registered archive (a file, the host's memory or the
// host's reader), shared by the archive object, its record and every entry
// slot open on it; the last of them gives them back (see ArchiveSource).
struct ArchiveFile {
    explicit ArchiveFile(ArchiveSource&& s) : source(std::move(s)) {}
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    const ArchiveSource source;
    // True from registration until the last Release; under the global lock.
    // A lookup that found an entry places its slot only while this holds.
    bool registered = false;
    // Lookups and listings reading the archive now (core/archive_uses.h);
    // under the global lock.
    std::uint32_t uses = 0;
};

// What one SetKeys loads: the keys, the deciphered table in file order and
// the index over it.  Never changed once published; a later SetKeys
// publishes a new one.
struct KeyedTable {
    std::uint32_t key0 = 0, key1 = 0;  // as formed by SetKeys; 0 until then
    std::vector<TableEntry, FillLaterAllocator<TableEntry>> table;
    NameIndex index;
};

// The names of one published KeyedTable that a lookup can open, each with
// the first record that holds it (core/name_set.h).  Read by the first
// folder listing that needs them (archive/listing.cpp), never by SetKeys;
// like the table, never changed once published.  zemStat answers from them
// without reading the archive once they are there.
using ArchiveNames = NameSet;

struct ArchiveRecord {
    std::shared_ptr<ArchiveFile> file;
    const void* object = nullptr;  // the archive object the host holds (a Zem_read)
    // Where its names appear (zemMountArchive); null for the root.
    std::shared_ptr<const MountPoint> mount;
    std::string path;                         // as passed to zemCreate; empty for other sources
    std::shared_ptr<const KeyedTable> keyed;  // never null
    // The names of `keyed`, or null until a listing has read them.  Every
    // publication of a new `keyed` resets it, so it never describes another
    // table.
    std::shared_ptr<const ArchiveNames> names;
};

using ArchiveRegistry = SeamVector<ArchiveRecord>;

}  // namespace zem
