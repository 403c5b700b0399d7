// The tool's side of the digest record (writer/digest.h): finding it,
// checking an archive's stored bytes against it part by part, and checking
// what extract and cat deliver against an entry's content digest.
//
// The record is read without the key words, so its archive digest tells a
// damaged file from key words that are wrong.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "writer/digest.h"

namespace zem::cli {

struct ArchiveDigests {
    enum class State {
        Absent,   // no trailer: an archive from before digests, or another writer's
        Present,  // a sound record
        Damaged,  // a trailer, but a record that does not check out
        Unknown,  // a sound record of a later version: ignored
    };
    State state = State::Absent;
    std::string problem;  // why Damaged
    writer::DigestLocation location;
    // False when only the trailer was read: `record` is empty, and Present
    // means a record lies at `location`, not yet checked.
    bool whole = true;
    writer::DigestRecord record;
    bool present() const { return state == State::Present; }
};

// Reads the trailer and, when `whole`, the record of the archive at `path`.
ArchiveDigests loadDigests(const std::string& path, bool whole = true);

// The content digest of entry `index` (at `entryOffset`) when only the
// trailer was read: its item of the record, read alone.  Nothing when the
// record cannot vouch for any entry (unreadable, a later version, a layout
// that does not add up: no check, as for a record read whole); a digest
// that matches nothing when its item describes another entry.
std::optional<writer::Digest> entryContentDigest(const std::string& path,
                                                 const ArchiveDigests& digests, std::size_t index,
                                                 std::uint32_t entryOffset);

// A part of the archive whose stored bytes differ from their digest.
struct StoredMismatch {
    std::string part;                  // "the archive header", "the file table", "entry 3", ...
    std::optional<std::size_t> entry;  // its table index, for an entry
    std::uint64_t from = 0, to = 0;    // byte range [from, to)
};

// Digests the stored bytes: the whole archive first, then, when that
// differs, every part on its own.  `ok` is false when the file cannot be
// read.  An empty list means every byte is as recorded.
std::vector<StoredMismatch> checkStoredBytes(const std::string& path,
                                             const writer::DigestRecord& record, bool& ok);

// Feeds the archive's bytes before the record (`record.covered` of them,
// from the archive's first byte) to `take`, in pieces; false when the file
// cannot be read.
bool readCoveredBytes(const std::string& path, const writer::DigestRecord& record,
                      const std::function<void(const std::uint8_t*, std::size_t)>& take);

// True when the archive's bytes before the record match the archive digest.
bool archiveIntact(const std::string& path, const writer::DigestRecord& record);

// The content digest of one entry, computed over what a command delivers.
// Does nothing (and matches) when the archive has no digests.
class ContentCheck {
public:
    ContentCheck(const ArchiveDigests& digests, std::size_t entry, std::uint32_t entryOffset,
                 std::uint32_t key0, std::uint32_t key1);
    // Checks against `expected`; nothing to check when it is empty.
    ContentCheck(std::optional<writer::Digest> expected, std::uint32_t key0, std::uint32_t key1);
    void update(const std::uint8_t* bytes, std::size_t n) {
        if (hasher_) hasher_->update(bytes, n);
    }
    bool matches() const;

private:
    std::optional<writer::Digest> expected_;
    std::unique_ptr<writer::DigestHasher> hasher_;
};

}  // namespace zem::cli
