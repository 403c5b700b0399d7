// Walking an entry's block chain: one BlockHeader after another, with the
// checks every reader of a chain makes, whatever reads the bytes.  The
// library's entry reader and the tool's inspection both walk with this; each
// reads the header bytes its own way, through a small callback.
#pragma once

#include <cstdint>

#include "codec/format.h"

namespace zem {

// One block of a chain, as its BlockHeader tells it.  Offsets count from
// the chain's first BlockHeader.
struct ChainPlace {
    std::uint32_t index = 0;       // block index k: bytes from k * kBlockSize on
    std::uint32_t offset = 0;      // of its BlockHeader
    std::uint32_t storedSize = 0;  // of its payload, type byte included
    std::uint32_t prevSize = 0;    // of the previous block's payload, as stored
    std::uint8_t type = 0;         // its payload's first byte as stored (withType only)

    // Where the block's payload ends: where the next BlockHeader lies.
    std::uint64_t end() const { return std::uint64_t(offset) + kBlockHeaderSize + storedSize; }
};

// What the walk found.
enum class ChainWalk {
    Reached,     // at the target block
    Unreadable,  // the header bytes could not be read
    PastEnd,     // a header or payload lies (partly) past the chain's room
    NoPayload,   // a payload without even a type byte
    PastStart,   // a previous size that reaches back before the first block
};

// What the walk reads through: n bytes at `offset` from the chain's start.
using ChainReader = bool (*)(void* context, std::uint32_t offset, void* into, std::uint32_t n);

struct ChainBounds {
    // Bytes the chain may occupy from its start (below 2^32): a header, its
    // type byte (withType) and its payload must lie inside.
    std::uint64_t room = 0;
    // Read each block's type byte with its header, into ChainPlace::type.
    bool withType = false;
};

// Takes the header of the block at `at.offset` (block `at.index`) from
// `bytes` (its BlockHeader, then its type byte when withType) and checks it:
// header and payload within the room, a payload of at least its type byte.
ChainWalk takeBlockHeader(ChainPlace& at, const std::uint8_t* bytes, const ChainBounds& bounds);

// The same, reading the bytes through `read`.  On failure `at` still names
// that block.
ChainWalk readBlockHeader(ChainPlace& at, const ChainBounds& bounds, ChainReader read,
                          void* context);

// Moves `at`, a block whose header was read, to block `target`, reading and
// checking every header on the way: forward header by header, backward by
// the previous sizes when the target is at least half of the current index,
// else from block 0 again.  On failure `at` names the block where the walk
// stopped.
ChainWalk walkChain(ChainPlace& at, std::uint32_t target, const ChainBounds& bounds,
                    ChainReader read, void* context);

}  // namespace zem
