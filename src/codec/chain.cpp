/*
 * Steps a cursor along blocks linked by their sizes: a block's own size leads forward, the
 * previous block's size leads back. Each step sets offset and index, then loads and checks the
 * header there, so the next step can rely on it. The first failure ends the walk.
 */
#include "codec/chain.h"

namespace zem {

namespace {

std::uint32_t headerBytes(const ChainBounds& bounds) {
    return bounds.withType ? kBlockHeaderSize + 1 : kBlockHeaderSize;
}

}  // namespace

ChainWalk takeBlockHeader(ChainPlace& at, const std::uint8_t* bytes, const ChainBounds& bounds) {
    if (std::uint64_t(at.offset) + headerBytes(bounds) > bounds.room) return ChainWalk::PastEnd;
    const std::uint32_t word = loadLe32(bytes);
    // A word of 0x00640032 gives a stored size of 50 and a previous size of 100.
    at.storedSize = word & 0xFFFF;
    at.prevSize = word >> 16;
    at.type = bounds.withType ? bytes[kBlockHeaderSize] : 0;
    if (at.storedSize == 0) return ChainWalk::NoPayload;
    if (at.end() > bounds.room) return ChainWalk::PastEnd;
    return ChainWalk::Reached;
}

ChainWalk readBlockHeader(ChainPlace& at, const ChainBounds& bounds, ChainReader read,
                          void* context) {
    // Tested before the read, so the callback is not asked for bytes past the room.
    if (std::uint64_t(at.offset) + headerBytes(bounds) > bounds.room) return ChainWalk::PastEnd;
    std::uint8_t bytes[kBlockHeaderSize + 1] = {};
    if (!read(context, at.offset, bytes, headerBytes(bounds))) return ChainWalk::Unreadable;
    return takeBlockHeader(at, bytes, bounds);
}

ChainWalk walkChain(ChainPlace& at, std::uint32_t target, const ChainBounds& bounds,
                    ChainReader read, void* context) {
    // From index 10, target 4 restarts and goes 4 blocks forward instead of 6 back; target 5 walks
    // back.
    if (target < at.index / 2) {
        at = ChainPlace{};
        if (ChainWalk got = readBlockHeader(at, bounds, read, context); got != ChainWalk::Reached)
            return got;
    }
    while (at.index < target) {
        // The room is below 2^32, and so is the end of a block inside it.
        at.offset = std::uint32_t(at.end());
        ++at.index;
        if (ChainWalk got = readBlockHeader(at, bounds, read, context); got != ChainWalk::Reached)
            return got;
    }
    while (at.index > target) {
        const std::uint32_t back = at.prevSize + kBlockHeaderSize;
        // Without this test the unsigned subtraction would wrap to a huge offset.
        if (back > at.offset) return ChainWalk::PastStart;
        at.offset -= back;
        --at.index;
        if (ChainWalk got = readBlockHeader(at, bounds, read, context); got != ChainWalk::Reached)
            return got;
    }
    return ChainWalk::Reached;
}

}  // namespace zem
