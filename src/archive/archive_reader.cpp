// Archive objects and the archive registry.
//
// zemCreate opens the archive, finds its magic (at the start, or at the
// start of an archive appended to the file) and appends a record with
// no keys and an empty table to the registry (zemCreateOverride puts it in
// front instead); SetKeys reads and deciphers the header and the file
// table, checks the table against the file, builds the lookup index over it
// and publishes all of it to the record in one step (the names a folder
// listing read of the old table go with it); the Release that drops the
// last reference removes the record and frees the entry slots still open on
// the archive, and the archive file is closed by the last of its holders.
// The leak counters follow every AddRef, Release, registration and
// destruction (leaks.cpp reports them).
//
// Only the registry, the handle table and the counters are touched under
// the global lock; opening the file, reading the table and indexing it run
// without it, so lookups and reads go on meanwhile.  Every read names its
// offset: entry reads on other threads share the archive's source.
//
// The object's memory comes from zem::allocate, so tests can fail it, and
// nothing here lets an exception out: an allocation the standard library
// cannot make fails the call.
#include "archive/archive_reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "codec/format.h"
#include "codec/records.h"
#include "core/archive_uses.h"
#include "core/state.h"
#include "zem_config.h"

namespace zem {
namespace {

// The longest archive path in bytes, as the ANSI calls take it; UTF-8 names
// go through the wide calls, whose limit is the system's own.
constexpr std::size_t kMaxPathLength = 259;

// Loads, deciphers, checks and indexes the table the header names into
// `keyed`.  False, with `keyed` holding no table, when the table does not
// lie inside the archive, cannot be read, or is not one (keys out of order,
// offsets past the end): wrong key words are told here, at once.
bool loadTable(const ArchiveSource& source, const ArchiveHeader& header, const CipherKeys& keys,
               KeyedTable& keyed) {
    // Only whole records are loaded: a size that is not a multiple of 28
    // leaves its last few bytes unread.
    const std::uint32_t count = header.recordCount();
    const std::uint32_t bytes = count * kTableEntrySize;
    auto& table = keyed.table;

    // A table that does not lie inside the archive cannot be read in full;
    // it is refused before any memory is set aside for it, so that wrong key
    // words (a meaningless size) cannot make the library claim gigabytes.
    // Archive offsets are 32-bit: a longer source ends, for them, at 2^32-1.
    const std::uint32_t archiveSize =
        std::uint32_t(std::min<std::uint64_t>(source.size(), UINT32_MAX));
    if (std::uint64_t(header.tableOffset) + bytes > archiveSize) return false;
    table.resize(count);
    if (!source.readAt(header.tableOffset, table.data(), bytes)) {
        table = std::remove_reference_t<decltype(table)>();
        return false;
    }
    decipherTable(table.data(), table.size(), keys);
    if (!keyed.index.build(table, archiveSize)) {
        table = std::remove_reference_t<decltype(table)>();
        return false;
    }
    return true;
}

}  // namespace

void ArchiveReader::operator delete(void* block) { zem::release(block); }

Zem_read* ArchiveReader::create(const char* path, bool override) {
    if (!path || (!platform::utf8Names() && std::strlen(path) > kMaxPathLength)) return nullptr;
    const platform::FileHandle handle = platform::io().openRead(path, true, nullptr);
    if (handle == platform::kInvalidFile) return nullptr;
    return create(ArchiveSource::file(handle), override, path);
}

Zem_read* ArchiveReader::create(ArchiveSource&& source, bool override) {
    return create(std::move(source), override, "");
}

Zem_read* ArchiveReader::create(ArchiveSource&& source, bool override, const char* path) {
    // Until file_ takes the source over, a failure gives it back as this
    // frame's `source` goes.
    void* memory = allocate(sizeof(ArchiveReader));
    if (!memory) return nullptr;
    ArchiveReader* object = new (memory) ArchiveReader;
    try {
        if (source.locate()) {
            object->file_ = std::make_shared<ArchiveFile>(std::move(source));
            ArchiveRecord record;
            record.file = object->file_;
            record.object = static_cast<const Zem_read*>(object);
            record.path = path;
            record.keyed = std::make_shared<const KeyedTable>();
            LockGuard lock;
            ArchiveRegistry& archives = state().archives;
            archives.insert(override ? archives.begin() : archives.end(), std::move(record));
            object->file_->registered = true;
            object->registered_ = true;
            object->AddRef();
            ++state().leaks.objects;
            return object;
        }
    } catch (const std::bad_alloc&) {
    }
    // Never registered, counted or referenced: the disposal only gives the
    // source back (with file_, or with `source` when file_ never took it)
    // and frees the object.
    object->destroy();
    return nullptr;
}

std::uint32_t ArchiveReader::AddRef() {
    LockGuard lock;
    ++state().leaks.references;
    return ++refCount_;
}

std::uint32_t ArchiveReader::Release() {
    // The last reference takes the archive out of the registry, then waits,
    // without the lock, for the lookups and listings that were reading it to
    // end; they drop their hold on its bytes before they give their use
    // back, so the bytes held here are the last (unless an entry read still
    // running holds them: then they go when that read ends), and the host's
    // release or close callback runs here, never under the lock.
    std::shared_ptr<ArchiveFile> bytes;
    std::uint32_t count;
    {
        LockGuard lock;
        --state().leaks.references;
        count = --refCount_;
        if (count == 0) {
            bytes = file_;
            destroy();
        }
    }
    if (bytes) awaitNoUses(*bytes);
    return count;
}

#if ZEM_DESTRUCTOR_SLOT
// A host of Microsoft's compiler that destroyed the object would call this
// slot; the object belongs to its references, so nothing happens to it.
void* ArchiveReader::destructorSlot_(unsigned int) { return this; }
#endif

void ArchiveReader::destroy() {
    this->~ArchiveReader();
    zem::release(this);
}

ArchiveReader::~ArchiveReader() {
    if (!registered_) return;
    ZEM_ASSERT_LOCKED();
    ArchiveRegistry& archives = state().archives;
    auto record = std::find_if(archives.begin(), archives.end(),
                               [&](const ArchiveRecord& r) { return r.file == file_; });
    if (record != archives.end()) archives.erase(record);
    file_->registered = false;
    state().handles.detachArchive(file_.get());
    --state().leaks.objects;
}

void ArchiveReader::publish(std::shared_ptr<const KeyedTable> keyed) {
    {
        LockGuard lock;
        for (ArchiveRecord& record : state().archives) {
            if (record.file != file_) continue;
            record.keyed.swap(keyed);
            record.names.reset();  // the names of the table replaced
        }
    }
    // `keyed` now holds the table replaced; unless a lookup still holds it,
    // it is freed here, outside the lock.
}

bool ArchiveReader::SetKeys(std::uint32_t word0, std::uint32_t word1) {
    try {
        const CipherKeys keys =
            keysFromWords(word0, word1, std::uint32_t(ZEM_KEY_MASK0), std::uint32_t(ZEM_KEY_MASK1));
        std::uint8_t stored[kArchiveHeaderSize];
        if (!file_->source.readAt(4, stored, sizeof stored)) return false;
        const ArchiveHeader header = decipherHeader(stored, keys);

        auto keyed = std::make_shared<KeyedTable>();
        keyed->key0 = keys.key0;
        keyed->key1 = keys.key1;
        bool loaded = false;
        try {
            loaded = loadTable(file_->source, header, keys, *keyed);
        } catch (const std::bad_alloc&) {
            // A table that could not be held is dropped like one that could
            // not be read: a half-loaded table is never kept.
            keyed->table = decltype(keyed->table)();
            keyed->index = {};
        }
        publish(std::move(keyed));
        return loaded;
    } catch (...) {
        return false;
    }
}

bool mountArchive(const Zem_read* archive, const char* mountPoint) {
    MountPoint parsed;
    if (!parseMountPoint(mountPoint, kMaxNameLength, parsed)) return false;
    std::shared_ptr<const MountPoint> mount;
    if (!parsed.key.empty()) mount = std::make_shared<const MountPoint>(std::move(parsed));
    // The object is known only by its address: one that is not in the
    // registry is never touched.
    LockGuard lock;
    for (ArchiveRecord& r : state().archives) {
        if (r.object == archive) {
            r.mount.swap(mount);
            return true;
        }
    }
    return false;
}

}  // namespace zem
