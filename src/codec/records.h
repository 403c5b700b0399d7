// Deciphering the archive's records once they are in memory: the header,
// the file table and an entry's EntryHeader (layout in format.h).  The
// library's SetKeys and lookup and the tool's inspection read the bytes each
// in their own way and share this, so there is one reading of every field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/format.h"

namespace zem {

// The key words of the cipher, formed from a host's two words and the two
// masks of the build: key = word XOR mask.
struct CipherKeys {
    std::uint32_t key0 = 0, key1 = 0;
};
inline CipherKeys keysFromWords(std::uint32_t word0, std::uint32_t word1, std::uint32_t mask0,
                                std::uint32_t mask1) {
    return {word0 ^ mask0, word1 ^ mask1};
}

// The ArchiveHeader behind the magic, deciphered.  The two reserved words
// are kept for the inspection; the library does not read them.
struct ArchiveHeader {
    std::uint32_t reserved0 = 0;
    std::uint32_t tableOffset = 0;
    std::uint32_t tableSize = 0;  // bytes; only whole 28-byte records count
    std::uint32_t reserved1 = 0;

    std::uint32_t recordCount() const { return tableSize / kTableEntrySize; }
};
ArchiveHeader decipherHeader(const std::uint8_t (&stored)[kArchiveHeaderSize],
                             const CipherKeys& keys);

// Deciphers a table read from the file as it stood (table.size() whole
// records) in place and gives its words the host's byte order.
void decipherTable(std::vector<TableEntry>& table, const CipherKeys& keys);
void decipherTable(TableEntry* table, std::size_t count, const CipherKeys& keys);

// The fields of an EntryHeader, deciphered.
struct EntryFields {
    std::uint64_t fileTime = 0;  // FILETIME count
    std::uint32_t size = 0;      // decoded bytes
    std::uint32_t blockCount = 0;
    std::uint32_t nameInfo = 0;

    std::uint32_t nameLength() const { return nameInfo & kNameLengthMask; }
    bool enciphered() const { return (nameInfo & kEncipheredBit) != 0; }
};
// Reads the fields of an EntryHeader that was deciphered already.
EntryFields entryFields(const std::uint8_t* header);

// The blocks an entry of `size` decoded bytes has: one per 32,768 bytes
// begun, and one for an empty entry.
inline std::uint64_t blocksFor(std::uint32_t size) {
    return size == 0 ? 1 : (std::uint64_t(size) + kBlockSize - 1) / kBlockSize;
}

// Whether an entry's records tell one story: the table's dataOffset lies
// right behind the stored name the EntryHeader measures, that name is as
// long as the table's key says, and the header counts the blocks its size
// needs.  An entry that fails this is damaged: the library refuses to open
// it and the tool's inspection refuses to read it, so neither can take one
// entry's bytes for another's.
inline bool entryRecordsAgree(const TableEntry& entry, const EntryFields& fields) {
    const std::uint32_t nameLength = fields.nameLength();
    return std::uint64_t(entry.entryOffset) + kEntryHeaderSize + nameLength == entry.dataOffset &&
           (entry.key >> 16) == nameLength && fields.blockCount == blocksFor(fields.size);
}

// Whether an empty entry's one block can be what its BlockHeader (the
// first one, right behind the name) says: at least its type byte, and all
// of it inside an archive of `archiveSize` bytes.  No read ever decodes
// that block, so the readers check it with the records: an entry whose
// block cannot be is damaged, whatever its type byte says.
inline bool emptyEntryBlockFits(const EntryFields& fields, const TableEntry& entry,
                                std::uint32_t storedSize, std::uint64_t archiveSize) {
    return fields.size != 0 ||
           (storedSize != 0 &&
            std::uint64_t(entry.dataOffset) + kBlockHeaderSize + storedSize <= archiveSize);
}

// The cipher restarts its pattern at every run, so a payload whose first
// byte is deciphered on its own needs the pattern from its second byte on:
// the two key words rotated by one byte.
CipherKeys keysFromSecondByte(const CipherKeys& keys);

}  // namespace zem
