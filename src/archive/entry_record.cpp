// Reading one archive record and holding it to the rule of what can be
// opened.  The table's key gives the only name length a sound record can
// have, so the EntryHeader, the name and what follows it are read in one
// go; a read that fails is told apart from one beyond the archive's end,
// which can never succeed (callers that keep what they read only keep it
// when nothing failed that might succeed later).
#include "archive/entry_record.h"

#include <cstring>

#include "codec/cipher.h"

namespace zem {
namespace {

// The outcome of a read that failed: beyond the end it can never succeed.
RecordState failedRead(const ArchiveSource& source, std::uint64_t offset, std::uint32_t n) {
    return offset + n > source.size() ? RecordState::Damaged : RecordState::Unread;
}

// Reads the wave header behind an audio entry's type byte and deciphers it:
// when payloads are enciphered one run starts at the type byte, so both go
// into one buffer to decipher the header at its run offset.
RecordState readWaveHeader(const ArchiveSource& source, std::uint32_t key0, std::uint32_t key1,
                           const TableEntry& entry, std::uint8_t storedType, EntryRecord& out) {
    std::uint8_t run[1 + kWaveHeaderSize];
    run[0] = storedType;
    const std::uint64_t at = std::uint64_t(entry.dataOffset) + kBlockHeaderSize + 1;
    if (!source.readAt(at, run + 1, kWaveHeaderSize))
        return failedRead(source, at, kWaveHeaderSize);
    if (out.fields.enciphered())
        cipherBuffer(run, 1 + kWaveHeaderSize, key0, key1);
    else
        cipherBuffer(run + 1, kWaveHeaderSize, key0, key1);
    std::memcpy(out.waveHeader, run + 1, kWaveHeaderSize);
    return RecordState::Openable;
}

}  // namespace

RecordState readEntryRecord(const ArchiveSource& source, std::uint32_t key0, std::uint32_t key1,
                            const TableEntry& entry, EntryRecord& out) {
    // A record whose name is not as long as its key says disagrees with
    // the table whatever it holds, so only that length is read.
    const std::uint32_t length = entry.key >> 16;
    if (length > kMaxNameLength) return RecordState::Damaged;
    std::uint8_t bytes[kEntryHeaderSize + kMaxNameLength + kBlockHeaderSize + 1];
    const std::uint32_t n = kEntryHeaderSize + length + kBlockHeaderSize + 1;
    if (!source.readAt(entry.entryOffset, bytes, n))
        return failedRead(source, entry.entryOffset, n);

    cipherBuffer(bytes, kEntryHeaderSize, key0, key1);
    out.fields = entryFields(bytes);
    if (!entryRecordsAgree(entry, out.fields)) return RecordState::Damaged;

    // The name must be the one the table files it under: its key (which a
    // zero byte inside it would change) and its tail, upper-cased.
    char* const name = out.name;
    std::memcpy(name, bytes + kEntryHeaderSize, length);
    cipherBuffer(reinterpret_cast<std::uint8_t*>(name), length, key0, key1);
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < length; ++i) sum += std::uint8_t(upperAscii(name[i]));
    if (((length << 16) | (sum & 0xFFFF)) != entry.key) return RecordState::Damaged;
    if (std::memchr(name, 0, length) != nullptr) return RecordState::Damaged;
    const std::uint32_t tailLength = length < kNameTailSize ? length : kNameTailSize;
    for (std::uint32_t i = 0; i < kNameTailSize; ++i) {
        const std::uint8_t want =
            i < tailLength ? std::uint8_t(upperAscii(name[length - tailLength + i])) : 0;
        if (entry.nameTail[i] != want) return RecordState::Damaged;
        if (want == 0) break;  // a shorter tail ends at its zero byte
    }
    out.nameLength = length;

    const std::uint8_t* const block = bytes + kEntryHeaderSize + length;
    out.blockSize = loadLe32(block) & 0xFFFF;
    if (!emptyEntryBlockFits(out.fields, entry, out.blockSize, source.size()))
        return RecordState::Damaged;
    const std::uint8_t storedType = block[kBlockHeaderSize];
    out.type = storedType;
    if (out.fields.enciphered()) cipherBuffer(&out.type, 1, key0, key1);
    if (out.type < kPayloadAudioFirst) return RecordState::Openable;
    if (out.blockSize < 1 + kWaveHeaderSize) return RecordState::Damaged;
    return readWaveHeader(source, key0, key1, entry, storedType, out);
}

NameSet::Held heldOf(const EntryRecord& record, std::uint32_t position) {
    NameSet::Held held;
    held.position = position;
    held.size = record.fields.size;
    held.timeLow = std::uint32_t(record.fields.fileTime);
    held.timeHigh = std::uint32_t(record.fields.fileTime >> 32);
    held.blockSize = std::uint16_t(record.blockSize);
    held.type = record.type;
    held.enciphered = record.fields.enciphered();
    return held;
}

void recordOf(const NameSet::Held& held, EntryRecord& out) {
    out.fields.size = held.size;
    out.fields.fileTime = held.fileTime();
    out.fields.blockCount = std::uint32_t(blocksFor(held.size));
    out.fields.nameInfo = held.nameLength | (held.enciphered ? kEncipheredBit : 0);
    out.nameLength = held.nameLength;
    out.blockSize = held.blockSize;
    out.type = held.type;
}

bool recordNameIs(const EntryRecord& record, const char* upper, std::uint32_t length) {
    if (record.nameLength != length) return false;
    for (std::uint32_t i = 0; i < length; ++i)
        if (upperAscii(record.name[i]) != upper[i]) return false;
    return true;
}

}  // namespace zem
