// FileSlot: the record behind one handle, shared by every kind of handle
// (loose file being read, archive entry, file being written).
//
// A handle is the index of its slot in the handle table.  A slot is free when
// it has neither a file handle nor an archive source; a free slot owns no
// heap block.  An occupied slot owns its window buffer, its wave-header
// copy, its temporary name and (an entry) its payload buffer, and its file
// handle when SLOT_DISK is set (an entry slot has no file handle: it borrows
// its archive's source).
//
// A FileSlot cannot be copied: there is one owner of its blocks at a time.
// Moving one hands everything over and leaves the source free, so whoever
// holds a slot releases what it holds, and nothing is released twice.
#pragma once

#include <cstdint>
#include <utility>

#include "codec/format.h"
#include "core/archive_source.h"
#include "platform/platform.h"

namespace zem {

inline constexpr std::uint32_t SLOT_DISK = 0x01;          // owns its file handle
inline constexpr std::uint32_t SLOT_WRITE = 0x02;         // opened for writing
inline constexpr std::uint32_t SLOT_TEMP = 0x04;          // writes go to a ".tmp" file
inline constexpr std::uint32_t SLOT_WRITE_FAILED = 0x80;  // a write failed

// An entry slot's payload buffer: one stored payload (at most
// kMaxStoredPayload bytes) read and deciphered before it is decoded, and the
// next block's header and type byte when a long read fetches them with it.
// It lives with the handle, not on the stack of the read: a host thread may
// have little stack to spare.
inline constexpr std::uint32_t kPayloadBufferSize = kMaxStoredPayload + kBlockHeaderSize + 1;

// The read state, for every kind of read slot:
//  - `position` is the next byte a read delivers, 0 <= position <= size.
//  - The window holds the decoded bytes of one block (entries: block
//    `blockIndex`, which starts at byte blockIndex * kBlockSize; loose
//    files: the kBlockSize-aligned part of the file at offset
//    `blockOffset`), `windowFill` of them valid.  `windowPos` is where the
//    position lies in it: position = start of the window + windowPos.
//  - `windowValid` says whether the window's bytes are loaded.  When it is
//    false the block state (blockIndex, blockOffset, blockSize,
//    prevBlockSize) still names a real block: the next read loads it, or
//    walks the chain from it when the position has moved elsewhere.
//  - zemSeek moves only `position` (and windowPos); the next read
//    reconciles the block state with it.
// Entries: `blockOffset` is the offset of block blockIndex's BlockHeader
// from dataOffset, `blockSize` and `prevBlockSize` that header's halves.
// The fields of a slot, plain data; FileSlot adds the ownership of the
// blocks they point to.
struct SlotFields {
    platform::FileHandle handle = platform::kInvalidFile;  // disk files and writes
    // Entries: the archive's bytes, kept alive by the OpenSlot's archive.
    const ArchiveSource* source = nullptr;
    std::uint32_t flags = 0;
    std::uint32_t timeLow = 0, timeHigh = 0;  // entries: the entry's file time
    std::uint32_t size = 0;                   // bytes a reader can obtain
    std::uint32_t dataOffset = 0;             // entries: first BlockHeader
    // Disk: file offset of the window's first byte.  Entries: offset of the
    // current BlockHeader from dataOffset.
    std::uint32_t blockOffset = 0;
    std::uint32_t position = 0;   // next byte to deliver
    std::uint32_t windowPos = 0;  // position inside the window
    std::uint32_t blockCount = 1;
    std::uint32_t blockIndex = 0;
    std::uint32_t blockSize = 0;         // stored size of current block
    std::uint32_t prevBlockSize = 0;     // stored size of the one before
    std::uint8_t* waveHeader = nullptr;  // audio entries: 44-byte copy
    std::uint32_t windowFill = 0;        // valid bytes in `window`
    std::uint32_t key0 = 0, key1 = 0;    // entries: the archive's keys
    bool windowValid = false;
    bool enciphered = false;          // entries: payloads enciphered
    char* tempName = nullptr;         // temp writes: "<target>.tmp"
    std::uint64_t writeClaim = 0;     // writes: the claim's token (core/write_claims.h)
    platform::FileId fileId;          // writes: the file the handle writes
    std::uint8_t* window = nullptr;   // kBlockSize bytes
    std::uint8_t* payload = nullptr;  // entries: kPayloadBufferSize bytes
    // Entries: the run buffer, only while a read runs (stream/entry_read.cpp).
    std::uint8_t* scratch = nullptr;

    bool isFree() const { return handle == platform::kInvalidFile && !source; }
};

struct FileSlot : SlotFields {
    FileSlot() = default;
    FileSlot(const FileSlot&) = delete;
    FileSlot& operator=(const FileSlot&) = delete;
    FileSlot(FileSlot&& from) noexcept : SlotFields(std::exchange(fieldsOf(from), SlotFields{})) {}
    FileSlot& operator=(FileSlot&& from) noexcept {
        if (this != &from) {
            release();
            fieldsOf(*this) = std::exchange(fieldsOf(from), SlotFields{});
        }
        return *this;
    }
    // Frees the blocks; closes nothing (a file handle still here is one the
    // host never closed, and goes with the process).
    ~FileSlot() { release(); }

    // Frees what the slot owns (temporary name, window, wave header, payload
    // and read-ahead buffers) and marks it free.  Closes nothing.
    void release() noexcept;

private:
    static SlotFields& fieldsOf(FileSlot& slot) { return slot; }
};

// The fields a read works on.  The read branches change only this copy, and
// the frame of zemRead stores it back into the slot when the read succeeds,
// so a failed read leaves the position and block state as they were.
struct ReadState {
    std::uint32_t blockOffset, position, windowPos, blockIndex, blockSize, prevBlockSize,
        windowFill;

    static ReadState of(const FileSlot& s) {
        return {s.blockOffset, s.position,      s.windowPos, s.blockIndex,
                s.blockSize,   s.prevBlockSize, s.windowFill};
    }
    void storeInto(FileSlot& s) const {
        s.blockOffset = blockOffset;
        s.position = position;
        s.windowPos = windowPos;
        s.blockIndex = blockIndex;
        s.blockSize = blockSize;
        s.prevBlockSize = prevBlockSize;
        s.windowFill = windowFill;
    }
};

}  // namespace zem
