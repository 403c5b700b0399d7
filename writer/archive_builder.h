// The one path by which entries become archive bytes, taken by the
// whole-archive build (writeArchive) and the streaming one (stream_build.h)
// alike, so that the two cannot drift apart: each entry's header and name,
// its blocks in order, the content digests, the checks on the archive's
// size, the cut into parts and, at the end, the tables, digest records and
// the commit of every part.  Entries come one after the other, in order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "writer/archive_layout.h"
#include "writer/part_set.h"

namespace zem::writer {

class ArchiveBuilder {
public:
    // An archive of `count` entries at `path`; `seed` is the reserved
    // words' (reservedSeed).  The hooks outlive the builder.
    ArchiveBuilder(const std::string& path, std::size_t count, std::optional<std::uint64_t> seed,
                   const Options& options, const StreamHooks& hooks);

    // The first file could be made: when not, nothing is written.
    bool good() { return parts_.first().good(); }
    const std::string& error() { return parts_.first().error(); }
    const std::string& temporaryPath() { return parts_.first().output().temporaryPath(); }

    // Starts an entry: its header and name.  `content` is its content digest
    // when known beforehand (audio coding, given or copied payloads); when
    // null, the input bytes given with its blocks are hashed.
    void beginEntry(const EntryHead& head, const Digest* content);
    // Writes the entry's next block, enciphering `payload` in place;
    // `input` holds the bytes the block decodes to, when they are hashed.
    // Throws when the archive would pass 2 GiB or the entry cannot fit in
    // a part.
    void addBlock(std::vector<std::uint8_t>& payload, std::span<const std::uint8_t> input = {});
    // Once every entry was written: finishes the last part and puts every
    // part in place (part_set.h).  Returns the error, or empty.
    std::string commit(WriteResult& result);

private:
    void endEntry();

    const Options& options_;
    const ReservedWords reserved_;
    std::vector<Digest> contents_;  // by entry
    PartSet parts_;                 // last: refers to the members above
    // The entry being written.
    std::optional<std::size_t> entry_;
    const std::string* name_ = nullptr;
    std::size_t block_ = 0;
    std::uint32_t previous_ = 0;  // stored size of its previous block
    bool hashing_ = false;        // its content digest is hashed from its input
    DigestHasher hasher_;
};

}  // namespace zem::writer
