// What a mount serves of its files: byte ranges of entries, read through
// the library with handles from a HandlePool.
//
// Never wrong bytes: in an archive with digests, an entry is checked in full
// against its content digest by the first read that reaches it (the bytes
// that read asks for are kept as they pass), and only then served; an entry
// that differs fails every read.  A read that reaches a block the library
// cannot decode fails too.  Either way the other entries are still served.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "digests.h"
#include "mount/handle_pool.h"
#include "mount/tree.h"

namespace zem::cli::mount {

class EntryReads {
public:
    // `digests` by archive in search order (as EntryRef::archive counts);
    // `verify` false serves entries unchecked.
    EntryReads(const Tree& tree, std::vector<const ArchiveDigests*> digests, std::uint32_t key0,
               std::uint32_t key1, bool verify, std::size_t handles);

    // Copies up to `size` bytes of file `node` from `offset` into `out`.
    // Returns the count (0 at the end), or -EIO.
    long read(std::uint32_t node, std::uint64_t offset, std::size_t size, char* out);

private:
    enum State : std::uint8_t { Unchecked, Checking, Good, Bad };
    // Reads the whole entry, checks it against its digest, and copies what
    // falls in [offset, offset + size) into `out`.
    bool readChecked(std::uint32_t node, std::uint64_t offset, std::size_t size, char* out);
    bool readRange(std::uint32_t node, std::uint64_t offset, std::size_t size, char* out);

    const Tree& tree_;
    std::vector<const ArchiveDigests*> digests_;
    std::uint32_t key0_, key1_;
    bool verify_;
    HandlePool pool_;
    std::unique_ptr<std::atomic<std::uint8_t>[]> states_;  // by node
    std::mutex checkMutex_;                                // guards the move out of Checking
    std::condition_variable checked_;
};

}  // namespace zem::cli::mount
