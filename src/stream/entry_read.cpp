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
// moved position the reader walks the chain header by header (codec/chain.h,
// the walk the tool's inspection makes too): forward, backward when the
// target is at least half the current index, else from the start again.
// A read that ends on a block's end stays on that block and touches
// nothing behind it; the next read walks on, so a block that cannot be
// read fails the read that needs its bytes, and only that one.
//
// Entries of one archive share its source, so every read names its offset
// and none relies on a file position.  In a memory archive a payload that
// needs no deciphering is decoded where it lies, without a copy.
//
// Runs: a read that runs across blocks fetches the chain bytes it needs
// into the slot's run buffer with one read of up to kRunBytes, as far as
// the blocks it ends in can reach, and decodes the blocks that lie wholly
// inside what came back from there (into the caller's buffer when a block
// fits there whole).  The buffer is sized to the read (at most kRunBytes)
// and given back when the read returns, so a handle between reads holds
// only its window and payload buffer, whatever it read before; a read that
// stays inside one block reads that block alone.  A run that comes back
// short is no failure: a block it does not hold is read on its own, as
// without runs.  Only a run that cannot be read at its first byte, or a run
// buffer that cannot be allocated, fails the read that needed it.  The
// buffer holds bytes as the archive stores them, so every block is checked
// and decoded exactly as when it is read alone, and a damaged block still
// fails only a read that takes bytes from it.
//
// All state changes go to the caller's working copy (`st`); only
// `windowValid` is written into the slot directly, so a failed read leaves
// the position and block state as they were.  Malformed chains (sizes out
// of range, offsets that overflow, blocks that decode to another length
// than the chain's geometry demands) make the read fail; nothing is ever
// written past the window or the caller's length.
#include <algorithm>
#include <cstring>
#include <new>

#include "codec/block_decode.h"
#include "codec/chain.h"
#include "codec/cipher.h"
#include "codec/format.h"
#include "codec/records.h"
#include "platform/platform.h"
#include "stream/read.h"

namespace zem {
namespace {

constexpr std::uint32_t kMaxFileOffset = 0x7FFFFFFFu;  // archive offsets stay below 2^31

// The run buffer (slot.scratch): a RunHead, then `capacity` bytes holding
// the chain bytes from `start` on, `fill` of them.
constexpr std::uint32_t kRunBytes = 256 * 1024;
struct RunHead {
    std::uint32_t start;     // chain offset of the first byte held
    std::uint32_t fill;      // bytes held
    std::uint32_t capacity;  // bytes it can hold
};
constexpr std::size_t kRunHeadSize = 16;  // keeps the bytes behind it aligned
static_assert(sizeof(RunHead) <= kRunHeadSize);

class EntryReader {
public:
    EntryReader(FileSlot& slot, ReadState& st) : slot_(slot), st_(st), payload_(slot.payload) {}
    // The run buffer lives for one read only.
    ~EntryReader() {
        if (slot_.scratch) platform::io().release(slot_.scratch);
        slot_.scratch = nullptr;
    }
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    std::int32_t read(std::uint8_t* dst, std::uint32_t len);

private:
    // Decoded length block k must have: 32,768, or the rest of the entry.
    std::uint32_t expectedLength(std::uint32_t k) const {
        std::uint64_t start = std::uint64_t(k) * kBlockSize;
        return start >= slot_.size
                   ? 0
                   : std::uint32_t(std::min<std::uint64_t>(kBlockSize, slot_.size - start));
    }

    RunHead* run() const { return reinterpret_cast<RunHead*>(slot_.scratch); }
    std::uint8_t* runBytes() const { return slot_.scratch + kRunHeadSize; }

    // Where the chain bytes [offset, offset + n) lie in memory: in a memory
    // archive's bytes, or in the run buffer, which, with `fill`, is filled
    // from `offset` on when it does not hold them and the chain goes on past
    // the current block.  *at is null when they are to be read as usual:
    // bytes of the last block, or beyond what a run gave back.  False when
    // the run buffer cannot be allocated or its read fails at the first byte.
    bool view(std::uint64_t offset, std::uint32_t n, bool fill, const std::uint8_t** at);

    // Reads n bytes at `offset` from the chain's start (dataOffset).  A walk
    // reads headers without `fill`: it reads ahead only for the bytes a
    // read delivers, not for the blocks a seek passes over.
    bool readChain(std::uint64_t offset, void* into, std::uint32_t n, bool fill = true) {
        if (n == 0) return true;
        const std::uint8_t* at;
        if (!view(offset, n, fill, &at)) return false;
        if (at) {
            std::memcpy(into, at, n);
            return true;
        }
        return slot_.source->readAt(std::uint64_t(slot_.dataOffset) + offset, into, n);
    }

    // The n chain bytes at `offset`, a payload of the current block, where
    // they lie in memory (a memory archive, the run buffer), when the
    // payload decodes there unchanged; else *at is null, and the payload is
    // to be read into payload_.  False as for view.
    bool payloadView(std::uint64_t offset, std::uint32_t n, const std::uint8_t** at) {
        if (!view(offset, n, true, at)) return false;
        if (*at && (slot_.enciphered || !decodesInPlace(false, (*at)[0], st_.blockIndex)))
            *at = nullptr;
        return true;
    }

    // The chain's room: the archive's bytes behind its start, never past
    // the range of archive offsets.
    ChainBounds bounds(bool withType) const {
        const std::uint64_t end =
            std::min<std::uint64_t>(slot_.source->size(), std::uint64_t(kMaxFileOffset) + 1);
        return {end > slot_.dataOffset ? end - slot_.dataOffset : 0, withType};
    }
    ChainPlace place() const {
        return {st_.blockIndex, st_.blockOffset, st_.blockSize, st_.prevBlockSize, 0};
    }
    void moveTo(const ChainPlace& at) {
        st_.blockIndex = at.index;
        st_.blockOffset = at.offset;
        st_.blockSize = at.storedSize;
        st_.prevBlockSize = at.prevSize;
    }

    // Chain reads of a walk (a ChainReader): headers only, and no run of
    // their own, as a seek passes over the blocks; and of a step on to the
    // next block within a read, which reads ahead as a read does.
    static bool readForWalk(void* self, std::uint32_t offset, void* into, std::uint32_t n) {
        return static_cast<EntryReader*>(self)->readChain(offset, into, n, false);
    }
    static bool readForStep(void* self, std::uint32_t offset, void* into, std::uint32_t n) {
        return static_cast<EntryReader*>(self)->readChain(offset, into, n, true);
    }

    bool walkToBlock(std::uint32_t target) {
        ChainPlace at = place();
        if (walkChain(at, target, bounds(false), readForWalk, this) != ChainWalk::Reached)
            return false;
        moveTo(at);
        return true;
    }

    // Steps to the next block, reading its header; with `type`, also the
    // first payload byte behind it, in the same read.  When `ahead` holds
    // the header and type byte, read with the payload before them, nothing
    // is read.
    bool stepOn(std::uint8_t* type, const std::uint8_t* ahead = nullptr) {
        ChainPlace at = place();
        at.offset = std::uint32_t(at.end());  // below 2^31 + 2^17
        ++at.index;
        const ChainBounds room = bounds(type != nullptr);
        const ChainWalk got =
            ahead ? takeBlockHeader(at, ahead, room) : readBlockHeader(at, room, readForStep, this);
        if (got != ChainWalk::Reached) return false;
        if (type) *type = at.type;
        moveTo(at);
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
        const std::uint8_t* bytes;
        if (!payloadView(st_.blockOffset + 4, n, &bytes)) return std::nullopt;
        if (bytes) return decodePlainPayload(bytes, n, slot_.waveHeader, slot_.window, kBlockSize);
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
    // The last block the read takes bytes from; runs reach no further.  A
    // read that ends in the block it starts in makes no run.
    std::uint32_t lastBlock_ = 0;
};

bool EntryReader::view(std::uint64_t offset, std::uint32_t n, bool fill, const std::uint8_t** at) {
    *at = slot_.source->inPlace(std::uint64_t(slot_.dataOffset) + offset, n);
    if (*at) return true;
    RunHead* head = run();
    if (head && offset >= head->start && offset + n <= std::uint64_t(head->start) + head->fill) {
        *at = runBytes() + (offset - head->start);
        return true;
    }
    // The last block the read needs is read alone: nothing it needs lies
    // behind it.
    if (!fill || st_.blockIndex >= lastBlock_) return true;
    // The blocks from the current one to the read's last can reach no
    // further.
    constexpr std::uint64_t kMaxBlockBytes = kBlockHeaderSize + kMaxStoredPayload;
    const std::uint64_t reach = std::uint64_t(lastBlock_ + 1 - st_.blockIndex) * kMaxBlockBytes;
    if (!head) {
        const std::uint32_t capacity = std::uint32_t(std::min<std::uint64_t>(kRunBytes, reach));
        slot_.scratch =
            static_cast<std::uint8_t*>(platform::io().allocate(kRunHeadSize + capacity));
        if (!slot_.scratch) return false;
        head = ::new (slot_.scratch) RunHead{0, 0, capacity};
    }
    if (n > head->capacity) return true;
    const std::uint32_t ask = std::uint32_t(std::min<std::uint64_t>(head->capacity, reach));
    head->fill = 0;
    const std::uint32_t got =
        slot_.source->readAtMost(std::uint64_t(slot_.dataOffset) + offset, runBytes(), ask);
    if (got == 0) return false;
    head->start = std::uint32_t(offset);
    head->fill = got;
    if (n <= got) *at = runBytes();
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
    const std::uint8_t* bytes;
    if (!payloadView(st_.blockOffset + kBlockHeaderSize, n + extra, &bytes)) return std::nullopt;
    if (bytes) {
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
    lastBlock_ = std::uint32_t((std::uint64_t(st_.position) + len - 1) / kBlockSize);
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
