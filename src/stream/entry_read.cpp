// Reading archive entries: walking the block chain and decoding blocks.
//
// An entry is a chain of blocks, each a 4-byte BlockHeader (stored size of
// this payload in the low half, of the previous one in the high half) and a
// payload that decodes to 32,768 bytes, except the last block, which holds
// the rest.  Block k holds the bytes from k * 32,768 on.
//
// The current block is decoded into the slot's window.  A read that goes
// beyond it decodes the whole blocks it covers straight into the caller's
// buffer and the block it ends in into the window.  To find the block of a
// moved position the reader walks the chain header by header: forward,
// backward when the target is at least half the current index, else from
// the start again.  A read that ends on a block's end stays on that block
// and touches nothing behind it; the next read walks on, so a block that
// cannot be read fails the read that needs its bytes, and only that one.
//
// Entries of one archive share its source, so every read names its offset
// and none relies on a file position.  In a memory archive a payload that
// needs no deciphering is decoded where it lies, without a copy.  All state changes go to the
// caller's working copy (`st`); only `windowValid` is written into the slot
// directly, so a failed read leaves the position and block state as they
// were.  Malformed chains (sizes out of range, offsets that overflow, blocks
// that decode to another length than the chain's geometry demands) make the
// read fail; nothing is ever written past the window or the caller's length.
#include <algorithm>
#include <cstring>

#include "codec/block_decode.h"
#include "codec/cipher.h"
#include "codec/format.h"
#include "codec/records.h"
#include "platform/platform.h"
#include "stream/read.h"

namespace zem {
namespace {

constexpr std::uint32_t kMaxFileOffset = 0x7FFFFFFFu;  // archive offsets stay below 2^31

class EntryReader {
public:
    EntryReader(FileSlot& slot, ReadState& st) : slot_(slot), st_(st), payload_(slot.payload) {}

    std::int32_t read(std::uint8_t* dst, std::uint32_t len);

private:
    // Decoded length block k must have: 32,768, or the rest of the entry.
    std::uint32_t expectedLength(std::uint32_t k) const {
        std::uint64_t start = std::uint64_t(k) * kBlockSize;
        return start >= slot_.size
                   ? 0
                   : std::uint32_t(std::min<std::uint64_t>(kBlockSize, slot_.size - start));
    }

    // Reads n bytes at `offset` from the chain's start (dataOffset).
    bool readChain(std::uint64_t offset, void* into, std::uint32_t n) {
        return slot_.source->readAt(std::uint64_t(slot_.dataOffset) + offset, into, n);
    }

    // The n chain bytes at `offset`, a payload of the current block, where
    // they lie in a memory archive, when the payload decodes there; else
    // null, and the payload is read into payload_.
    const std::uint8_t* payloadInPlace(std::uint64_t offset, std::uint32_t n) const {
        if (slot_.enciphered) return nullptr;
        const std::uint8_t* bytes =
            slot_.source->inPlace(std::uint64_t(slot_.dataOffset) + offset, n);
        return bytes && decodesInPlace(false, bytes[0], st_.blockIndex) ? bytes : nullptr;
    }

    // Moves blockOffset by a block's header and payload; false when the new
    // offset would leave the range of archive offsets.
    bool forwardOffset() {
        std::uint64_t next = std::uint64_t(st_.blockOffset) + st_.blockSize + kBlockHeaderSize;
        if (next + slot_.dataOffset > kMaxFileOffset) return false;
        st_.blockOffset = std::uint32_t(next);
        return true;
    }

    void takeHeader(const std::uint8_t* bytes) {
        std::uint32_t word = loadLe32(bytes);
        st_.blockSize = word & 0xFFFF;
        st_.prevBlockSize = word >> 16;
    }

    bool readHeaderAt(std::uint32_t offset) {
        std::uint8_t bytes[kBlockHeaderSize];
        if (!readChain(offset, bytes, sizeof bytes)) return false;
        takeHeader(bytes);
        return true;
    }

    bool walkToBlock(std::uint32_t target);

    // Steps to the next block, reading its header; with `type`, also the
    // first payload byte behind it, in the same read.  When `ahead` holds
    // the header and type byte, read with the payload before them, nothing
    // is read.
    bool stepOn(std::uint8_t* type, const std::uint8_t* ahead = nullptr) {
        if (!forwardOffset()) return false;
        ++st_.blockIndex;
        std::uint8_t bytes[kBlockHeaderSize + 1];
        if (!ahead) {
            if (!readChain(st_.blockOffset, bytes, type ? 5 : 4)) return false;
            ahead = bytes;
        }
        takeHeader(ahead);
        if (type) *type = ahead[4];
        return true;
    }

    // Reads the rest of the current block's payload (its type byte, as
    // stored, was read already) and decodes it into dst.  Stored data goes
    // straight to dst.  Returns the decoded count, or nothing.  With `ahead`,
    // the next block's header and type byte, which follow the payload, come
    // in the same read of a coded payload (set `*aheadRead` when they did),
    // saving a read per block.
    Decoded readPayloadInto(std::uint8_t storedType, std::uint8_t* dst, std::uint8_t* ahead,
                            bool* aheadRead);

    // Reads the current block's whole payload and decodes it into the window.
    Decoded loadWindow() {
        std::uint32_t n = st_.blockSize;
        if (n == 0 || n > kMaxStoredPayload) return std::nullopt;
        if (const std::uint8_t* bytes = payloadInPlace(st_.blockOffset + 4, n))
            return decodePlainPayload(bytes, n, slot_.waveHeader, slot_.window, kBlockSize);
        if (!readChain(st_.blockOffset + 4, payload_, n)) return std::nullopt;
        return decodeBlockPayload(payload_, n, st_.blockIndex,
                                  {slot_.enciphered, slot_.key0, slot_.key1}, slot_.waveHeader,
                                  slot_.window, kBlockSize);
    }

    // Whether a block decoded, to the length the chain's geometry demands of
    // the current block; that length becomes the window's fill.
    bool takeCount(Decoded count) {
        if (!count || *count != expectedLength(st_.blockIndex)) return false;
        st_.windowFill = *count;
        return true;
    }

    FileSlot& slot_;
    ReadState& st_;
    std::uint8_t* payload_;  // the slot's, kPayloadBufferSize bytes
};

bool EntryReader::walkToBlock(std::uint32_t target) {
    if (target < st_.blockIndex / 2) {
        st_.blockOffset = 0;
        st_.blockIndex = 0;
        if (!readHeaderAt(0)) return false;
    }
    while (st_.blockIndex < target) {
        if (!forwardOffset()) return false;
        ++st_.blockIndex;
        if (!readHeaderAt(st_.blockOffset)) return false;
    }
    while (st_.blockIndex > target) {
        std::uint32_t back = st_.prevBlockSize + kBlockHeaderSize;
        if (back > st_.blockOffset) return false;
        st_.blockOffset -= back;
        --st_.blockIndex;
        if (!readHeaderAt(st_.blockOffset)) return false;
    }
    return true;
}

Decoded EntryReader::readPayloadInto(std::uint8_t storedType, std::uint8_t* dst,
                                     std::uint8_t* ahead, bool* aheadRead) {
    *aheadRead = false;
    std::uint32_t n = st_.blockSize;
    if (n == 0 || n > kMaxStoredPayload) return std::nullopt;
    std::uint64_t rest = std::uint64_t(st_.blockOffset) + kBlockHeaderSize + 1;
    std::uint8_t type = slot_.enciphered ? std::uint8_t(storedType ^ slot_.key0) : storedType;
    if (isStoredType(type)) {
        std::uint32_t count = n - 1;
        if (count > kBlockSize || !readChain(rest, dst, count)) return std::nullopt;
        if (slot_.enciphered) {
            const CipherKeys fromSecond = keysFromSecondByte({slot_.key0, slot_.key1});
            cipherBuffer(dst, count, fromSecond.key0, fromSecond.key1);
        }
        return count;
    }
    const std::uint32_t extra = ahead ? kBlockHeaderSize + 1 : 0;
    if (const std::uint8_t* bytes = payloadInPlace(st_.blockOffset + kBlockHeaderSize, n + extra)) {
        if (ahead) {
            std::memcpy(ahead, bytes + n, extra);
            *aheadRead = true;
        }
        return decodePlainPayload(bytes, n, slot_.waveHeader, dst, kBlockSize);
    }
    payload_[0] = storedType;
    if (!readChain(rest, payload_ + 1, n - 1 + extra)) return std::nullopt;
    if (ahead) {
        std::memcpy(ahead, payload_ + n, extra);
        *aheadRead = true;
    }
    return decodeBlockPayload(payload_, n, st_.blockIndex,
                              {slot_.enciphered, slot_.key0, slot_.key1}, slot_.waveHeader, dst,
                              kBlockSize);
}

std::int32_t EntryReader::read(std::uint8_t* dst, std::uint32_t len) {
    // A read of nothing takes bytes from no block, so no block can fail it.
    if (len == 0) return 0;
    // A chain of blockCount blocks holds at most blockCount * 32,768 bytes;
    // a read beyond that (blockCount too small for the size) fails whole,
    // rather than delivering part of its bytes.
    if (std::uint64_t(st_.position) + len > std::uint64_t(slot_.blockCount) * kBlockSize) return -1;
    std::uint32_t target = st_.position / kBlockSize;
    if (target >= slot_.blockCount) {
        // At the end of an entry whose size is a multiple of 32,768 the
        // position lies past the last block; only an empty read can be
        // asked there.  A longer one means blockCount and size disagree.
        return -1;
    }
    if (target != st_.blockIndex) {
        if (!walkToBlock(target)) return -1;  // the window still matches the old state
        st_.windowPos = st_.position - target * kBlockSize;
        slot_.windowValid = false;
    }

    // From here on a failure leaves the window marked invalid.
    auto fail = [this] {
        slot_.windowValid = false;
        return -1;
    };

    if (!slot_.windowValid) {
        if (!takeCount(loadWindow())) return fail();
        slot_.windowValid = true;
    }

    std::uint32_t available = st_.windowFill - st_.windowPos;
    if (available >= len) {
        // A read that uses the block up stays on it: the next read walks on
        // to the block it needs, so a damaged next block fails that read.
        std::memcpy(dst, slot_.window + st_.windowPos, len);
        st_.windowPos += len;
        st_.position += len;
        return std::int32_t(len);
    }

    // Across blocks: the rest of the window, then whole blocks straight into
    // the caller's buffer, then the block the read ends in via the window.
    std::memcpy(dst, slot_.window + st_.windowPos, available);
    std::uint32_t delivered = available;
    st_.position += available;
    std::uint32_t remaining = len - available;
    std::uint32_t whole = remaining / kBlockSize;
    std::uint32_t tail = remaining % kBlockSize;

    // A whole block that the read goes on past is followed by a step to the
    // next block, so that block's header is read along with the payload
    // before it.  The last block the read needs is read alone: a read never
    // fails for a block it takes no bytes from.
    std::uint8_t ahead[kBlockHeaderSize + 1];
    bool haveAhead = false;
    for (std::uint32_t i = 0; i < whole; ++i) {
        std::uint8_t type;
        if (st_.blockIndex + 1 >= slot_.blockCount || !stepOn(&type, haveAhead ? ahead : nullptr))
            return fail();
        const bool more = i + 1 < whole || tail > 0;
        if (!takeCount(
                readPayloadInto(type, dst + delivered, more ? ahead : nullptr, &haveAhead)) ||
            st_.windowFill != kBlockSize)
            return fail();
        delivered += kBlockSize;
        st_.position += kBlockSize;
    }
    if (tail == 0) {
        // Ends on the end of the last whole block, and stays on it; the
        // window still holds an earlier block.
        st_.windowPos = st_.windowFill;
        slot_.windowValid = false;
        return std::int32_t(delivered);
    }

    if (st_.blockIndex + 1 >= slot_.blockCount || !stepOn(nullptr, haveAhead ? ahead : nullptr))
        return fail();
    st_.windowPos = 0;
    if (!takeCount(loadWindow()) || st_.windowFill < tail) return fail();
    std::memcpy(dst + delivered, slot_.window, tail);
    st_.position += tail;
    st_.windowPos = tail;
    delivered += tail;
    slot_.windowValid = true;
    return std::int32_t(delivered);
}

}  // namespace

std::int32_t readArchiveEntry(FileSlot& slot, ReadState& st, std::uint8_t* dst, std::uint32_t len) {
    EntryReader reader(slot, st);
    return reader.read(dst, len);
}

}  // namespace zem
