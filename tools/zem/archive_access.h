// Opening an archive for a command: its records through the inspection,
// its contents through the library's exported interface.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "digests.h"
#include "failure.h"
#include "inspect/inspect.h"
#include "keys.h"
#include "zem.h"
#include "zem_config.h"

namespace zem::cli {

// Loads `object`'s file table with the key words and masks of the command
// line.  SetKeys applies the build's masks: the words it is handed are
// adjusted so that it applies the given ones instead.
bool setKeys(Zem_read& object, const KeyOptions& keys);

// An archive opened for reading.  Its records come from the library's
// inspection; its contents from zemCreate/SetKeys/zemOpen/zemRead.  Opening
// reads the header and the file table only: a command that needs one entry
// finds it through the table (as the library does) and reads only it.
class InspectedArchive {
public:
    // Opens the archive and loads its file table; throws Failure
    // (kExitUsage) with a one-line message saying what is wrong.  With
    // `wholeDigests` false the digest record is not read up front: a
    // command that checks a few entries reads just their items of it.
    InspectedArchive(const std::string& path, const KeyOptions& keys, bool wholeDigests = true);
    ~InspectedArchive();
    InspectedArchive(const InspectedArchive&) = delete;
    InspectedArchive& operator=(const InspectedArchive&) = delete;

    const std::string& path() const { return path_; }
    inspect::Inspection& inspection() { return inspection_; }
    // The digest record, read before the records are deciphered (only its
    // trailer, without `wholeDigests`).
    const ArchiveDigests& digests() const { return digests_; }
    // Checks what a command delivers of `entry` against its content digest.
    ContentCheck contentCheck(const inspect::EntryInfo& entry) const {
        if (!digests_.whole)
            return ContentCheck(
                entryContentDigest(path_, digests_, entry.index, entry.table.entryOffset),
                keys_.key0(), keys_.key1());
        return ContentCheck(digests_, entry.index, entry.table.entryOffset, keys_.key0(),
                            keys_.key1());
    }
    // Every entry in table order, read on the first call (in file order,
    // each chain walked once); throws Failure (kExitUsage) for a bad record.
    const std::vector<inspect::EntryInfo>& entries();

    // The entry the library finds for `name` (letter case ignored, the first
    // in table order), read through the table alone; nullopt when none.
    std::optional<inspect::EntryInfo> find(const std::string& name);
    // False for an entry that an earlier one hides (equal names but for
    // case): the library can never return it.
    bool reachable(const inspect::EntryInfo& entry);

    // Registers the archive with the library (once) and opens `entry`
    // through zemOpen.  Returns the handle; throws Failure when the library
    // cannot open it or gives a handle that is not this entry.
    std::int32_t openEntry(const inspect::EntryInfo& entry);

    // Decodes `entry` block by block with the library's decoders, reading
    // through the inspection's window (no lookup, no system call for most
    // small entries), calling `chunk` for each block.  False when the chain
    // does not match the entry's size or a block does not decode.
    template <typename Chunk>
    bool decodeEntry(const inspect::EntryInfo& entry, Chunk&& chunk) {
        const auto& blocks = entry.blocks();
        const std::uint64_t count =
            std::max<std::uint64_t>(1, (std::uint64_t(entry.size) + kBlockSize - 1) / kBlockSize);
        if (blocks.size() != count) return false;
        waveHeader_.clear();
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            if (k > 0 && blocks[k].prevSize != blocks[k - 1].storedSize) return false;
            if (inspection_.decodeBlock(entry, k, block_, waveHeader_) != inspect::Status::Ok)
                return false;
            const std::uint64_t expected =
                k + 1 < blocks.size() ? kBlockSize : entry.size - std::uint64_t(k) * kBlockSize;
            if (block_.size() != expected) return false;
            chunk(block_.data(), std::uint32_t(block_.size()));
        }
        return true;
    }

private:
    std::vector<std::uint8_t> block_, waveHeader_;
    [[noreturn]] void fail(inspect::Status status);
    std::string path_;
    KeyOptions keys_;
    ArchiveDigests digests_;
    inspect::Inspection inspection_;
    std::vector<inspect::EntryInfo> entries_;
    bool loaded_ = false;
    std::vector<bool> reachable_;
    Zem_read* object_ = nullptr;
};

// Reads a whole entry through zemRead, one block at a time, calling `chunk`
// for each piece.
// Returns false when a read fails or the entry ends early.
template <typename Chunk>
bool readEntry(std::int32_t handle, std::uint32_t size, Chunk&& chunk) {
    std::vector<std::uint8_t> buffer(std::min<std::uint32_t>(size, kBlockSize));
    std::uint32_t left = size;
    while (left > 0) {
        const std::uint32_t want = std::min<std::uint32_t>(left, std::uint32_t(buffer.size()));
        const std::int32_t got = zemRead(handle, buffer.data(), want);
        if (got <= 0 || std::uint32_t(got) > want) return false;
        chunk(buffer.data(), std::uint32_t(got));
        left -= std::uint32_t(got);
    }
    std::uint8_t extra;
    return zemRead(handle, &extra, 1) == 0;
}

}  // namespace zem::cli
