// An archive opened for reading: its records through the inspection, its
// contents through the library's exported interface (see archive_access.h).
#include "archive_access.h"

#include <cstring>
#include <fstream>
#include <unordered_map>

#include "names.h"

namespace zem::cli {
namespace fs = std::filesystem;

bool setKeys(Zem_read& object, const KeyOptions& keys) {
    return object.SetKeys(keys.word0 ^ keys.m0 ^ std::uint32_t(ZEM_KEY_MASK0),
                          keys.word1 ^ keys.m1 ^ std::uint32_t(ZEM_KEY_MASK1));
}

InspectedArchive::InspectedArchive(const std::string& path, const KeyOptions& keys,
                                   bool wholeDigests)
    : path_(path), keys_(keys) {
    std::error_code ec;
    const fs::file_status status = fs::status(pathFromUtf8(path), ec);
    if (status.type() == fs::file_type::not_found)
        throw Failure{kExitUsage, path + ": no such file"};
    if (fs::is_directory(status))
        throw Failure{kExitUsage, path + ": is a directory, not an archive"};
    digests_ = loadDigests(path, wholeDigests);
    const inspect::Status opened =
        inspection_.open(path.c_str(), keys.word0, keys.word1, keys.m0, keys.m1);
    if (opened != inspect::Status::Ok) fail(opened);
    // A digest record right behind the table without its trailer is the
    // mark of a file cut short.
    const std::uint64_t tableEnd =
        std::uint64_t(inspection_.tableOffset()) + inspection_.table().size() * kTableEntrySize;
    if (digests_.state == ArchiveDigests::State::Absent && inspection_.fileSize() >= tableEnd + 4) {
        std::ifstream in(pathFromUtf8(path), std::ios::binary);
        char magic[4] = {};
        in.seekg(std::streamoff(tableEnd));
        if (in.read(magic, 4) && std::equal(magic, magic + 4, writer::kDigestMagic))
            throw Failure{kExitUsage, path + ": " + inspect::describe(inspect::Status::Truncated) +
                                          ": the digest record after the file table is cut short"};
    }
}

InspectedArchive::~InspectedArchive() {
    if (object_) object_->Release();
}

// Records that make no sense are damage when the stored bytes differ from
// their digests, and wrong key words (or a writer's fault) when they do
// not.  Without digests the inspection's guess stands.
void InspectedArchive::fail(inspect::Status status) {
    // Telling damage from wrong key words needs the whole record.
    if (!digests_.whole) digests_ = loadDigests(path_);
    if (digests_.present() && status != inspect::Status::Unreadable &&
        status != inspect::Status::NotArchive) {
        bool readable = true;
        const auto changed = checkStoredBytes(path_, digests_.record, readable);
        if (readable && !changed.empty()) {
            const StoredMismatch& m = changed.front();
            throw Failure{kExitUsage, path_ + ": " + inspect::describe(inspect::Status::Damaged) +
                                          ": " + m.part + " (bytes " + std::to_string(m.from) +
                                          "-" + std::to_string(m.to) +
                                          ") does not match its digest"};
        }
    }
    throw Failure{kExitUsage,
                  path_ + ": " + inspect::describe(status) + ": " + inspection_.problem()};
}

const std::vector<inspect::EntryInfo>& InspectedArchive::entries() {
    if (loaded_) return entries_;
    const inspect::Status status = inspection_.readAll(entries_);
    if (status != inspect::Status::Ok) fail(status);
    std::unordered_map<std::string, std::size_t> first;
    first.reserve(entries_.size());
    reachable_.assign(entries_.size(), true);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (!first.emplace(upperAscii(entries_[i].name), i).second) reachable_[i] = false;
    }
    loaded_ = true;
    return entries_;
}

std::optional<inspect::EntryInfo> InspectedArchive::find(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength) return std::nullopt;
    const std::string upper = upperAscii(name);
    const std::uint32_t key =
        entryKey(reinterpret_cast<const std::uint8_t*>(upper.data()), std::uint32_t(upper.size()));
    // The record's name tail rules out most records of the same key without
    // reading their entries, as the library's lookup does: names alike but
    // for a few letters often share a key.
    const std::size_t tailLength = std::min<std::size_t>(upper.size(), kNameTailSize);
    const char* tail = upper.data() + upper.size() - tailLength;
    const auto& table = inspection_.table();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].key != key || std::memcmp(table[i].nameTail, tail, tailLength) != 0) continue;
        inspect::EntryInfo entry;
        inspect::Status status = inspection_.readEntryHeader(i, entry);
        if (status != inspect::Status::Ok) fail(status);
        if (upperAscii(entry.name) != upper) continue;
        status = inspection_.readChain(entry);
        if (status != inspect::Status::Ok) fail(status);
        return entry;
    }
    return std::nullopt;
}

bool InspectedArchive::reachable(const inspect::EntryInfo& entry) {
    // An entry found through find() is the first of its name by definition.
    return !loaded_ || entry.index >= reachable_.size() || reachable_[entry.index];
}

std::int32_t InspectedArchive::openEntry(const inspect::EntryInfo& entry) {
    if (!reachable(entry))
        throw Failure{kExitCheckFailed,
                      entry.name + ": hidden by an earlier entry whose name differs only in case"};
    if (entry.name.find('\0') != std::string::npos)
        throw Failure{kExitCheckFailed, "an entry name holds a zero byte; it cannot be opened"};
    if (!object_) {
        if (path_.size() > 259)
            throw Failure{kExitUsage, path_ + ": path too long for the library (259 bytes)"};
        object_ = zemCreate(path_.c_str());
        if (!object_) throw Failure{kExitUsage, path_ + ": the library cannot open the archive"};
        if (!setKeys(*object_, keys_))
            throw Failure{kExitUsage, path_ + ": the library cannot load the file table"};
    }
    const std::int32_t handle = zemOpen(entry.name.c_str(), true);
    if (handle < 0) throw Failure{kExitCheckFailed, entry.name + ": the library cannot open it"};
    // zemOpen falls back to a loose file of the same name; make sure the
    // handle is the entry.
    ZemFileTime time{};
    const bool same = zemSeek(handle, 0, 2) == std::int32_t(entry.size) &&
                      zemSeek(handle, 0, 0) == 0 && zemGetTime(handle, &time, false) &&
                      (std::uint64_t(time.highDateTime) << 32 | time.lowDateTime) == entry.fileTime;
    if (!same) {
        zemClose(handle);
        throw Failure{kExitCheckFailed,
                      entry.name + ": the library opened something other than the entry"};
    }
    return handle;
}

}  // namespace zem::cli
