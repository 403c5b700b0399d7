// Archive objects and the archive registry.
//
// zemCreate opens the archive, checks its magic and appends a record with
// no keys and an empty table to the registry; SetKeys reads and deciphers
// the header and the file table into that record; the Release that drops
// the last reference closes the file, removes the record and frees the
// entry slots still open on the archive.  The leak counters follow every
// AddRef, Release, registration and destruction (leaks.cpp reports them).
//
// The object's memory comes from zem::allocate, so tests can fail it, and
// nothing here lets an exception out: an allocation the standard library
// cannot make fails the call.
#include "archive/archive_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/format.h"
#include "codec/records.h"
#include "core/state.h"
#include "zem_config.h"

namespace zem {
namespace {

constexpr std::size_t kMaxPathLength = 259;

bool seekTo(platform::FileHandle file, std::uint32_t offset) {
    std::uint32_t reached;
    return offset <= std::uint32_t(INT32_MAX) &&
           platform::io().seek(file, std::int32_t(offset), platform::SeekOrigin::Begin, &reached);
}

}  // namespace

void ArchiveReader::operator delete(void* block) { zem::release(block); }

Zem_read* ArchiveReader::create(const char* path, bool override) {
    if (!path || std::strlen(path) > kMaxPathLength) return nullptr;
    ZEM_ASSERT_LOCKED();
    ArchiveReader* object = nullptr;
    {
        void* memory = allocate(sizeof(ArchiveReader));
        if (!memory) return nullptr;
        object = new (memory) ArchiveReader;

        const platform::Io& io = platform::io();
        object->handle_ = io.openRead(path, true);
        char magic[4];
        if (object->handle_ != platform::kInvalidFile && io.read(object->handle_, magic, 4) &&
            std::memcmp(magic, kArchiveMagic, 4) == 0) {
            try {
                ArchiveRecord record;
                record.handle = object->handle_;
                record.path = path;
                ArchiveRegistry& archives = state().archives;
                archives.insert(override ? archives.begin() : archives.end(), std::move(record));
                object->registered_ = true;
            } catch (const std::bad_alloc&) {
            }
        }
        if (object->registered_) {
            object->AddRef();
            ++state().leaks.objects;
            return object;
        }
    }
    // Never registered, counted or referenced: the disposal only closes the
    // file and frees the object.
    object->destroy();
    return nullptr;
}

std::uint32_t ArchiveReader::AddRef() {
    LockGuard lock;
    ++state().leaks.references;
    return ++refCount_;
}

std::uint32_t ArchiveReader::Release() {
    LockGuard lock;
    --state().leaks.references;
    std::uint32_t count = --refCount_;
    if (count == 0) destroy();
    return count;
}

void ArchiveReader::destroy() {
    this->~ArchiveReader();
    zem::release(this);
}

ArchiveReader::~ArchiveReader() {
    if (handle_ != platform::kInvalidFile) platform::io().close(handle_);
    if (!registered_) return;

    // The handle value is compared after the close: the lock is held, so no
    // other file can have received the same value in between.
    ArchiveRegistry& archives = state().archives;
    auto record = std::find_if(archives.begin(), archives.end(),
                               [&](const ArchiveRecord& r) { return r.handle == handle_; });
    if (record != archives.end()) archives.erase(record);

    HandleTable& handles = state().handles;
    for (std::size_t i = 0; i < handles.length(); ++i) {
        FileSlot& slot = handles.at(i);
        if (!slot.isFree() && slot.handle == handle_) HandleTable::release(slot);
    }
    --state().leaks.objects;
}

bool ArchiveReader::SetKeys(std::uint32_t word0, std::uint32_t word1) {
    LockGuard lock;
    const CipherKeys keys =
        keysFromWords(word0, word1, std::uint32_t(ZEM_KEY_MASK0), std::uint32_t(ZEM_KEY_MASK1));
    const platform::Io& io = platform::io();

    std::uint8_t stored[kArchiveHeaderSize];
    if (!seekTo(handle_, 4) || !io.read(handle_, stored, sizeof stored)) return false;
    const ArchiveHeader header = decipherHeader(stored, keys);

    ArchiveRegistry& archives = state().archives;
    auto record = std::find_if(archives.rbegin(), archives.rend(),
                               [&](const ArchiveRecord& r) { return r.handle == handle_; });
    if (record == archives.rend()) return false;
    record->key0 = keys.key0;
    record->key1 = keys.key1;
    record->namesRead = false;
    std::vector<ArchiveName>().swap(record->names);

    // Only whole records are loaded: a size that is not a multiple of 28
    // leaves its last few bytes unread.
    const std::uint32_t count = header.recordCount();
    const std::uint32_t bytes = count * kTableEntrySize;
    std::vector<TableEntry>& table = record->table;

    // A table that does not lie inside the file cannot be read in full; it
    // is refused before any memory is set aside for it, so that wrong key
    // words (a meaningless size) cannot make the library claim gigabytes.
    std::uint32_t fileSize = 0;
    bool loaded = io.seek(handle_, 0, platform::SeekOrigin::End, &fileSize) &&
                  std::uint64_t(header.tableOffset) + bytes <= fileSize;
    if (loaded) {
        try {
            table.resize(count);
        } catch (const std::bad_alloc&) {
            loaded = false;
        }
    }
    loaded = loaded && seekTo(handle_, header.tableOffset) &&
             (bytes == 0 || io.read(handle_, table.data(), bytes));
    if (!loaded) {
        // A table that was not read in full is dropped: a half-read,
        // undeciphered table could send a lookup to a bogus candidate, whose
        // failed read would end the search for every archive.
        std::vector<TableEntry>().swap(table);
        return false;
    }
    decipherTable(table, keys);
    return true;
}

}  // namespace zem
