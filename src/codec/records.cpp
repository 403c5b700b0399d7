// Deciphering the header, the file table and EntryHeaders (records.h).
#include "codec/records.h"

#include <bit>
#include <span>

#include "codec/cipher.h"

namespace zem {

// Turns enciphered bytes into host-order fields. The header is deciphered in a local copy and the
// table in place, each as one cipher run, while entryFields only parses bytes its caller has
// already deciphered.
static_assert(sizeof(TableEntry) == kTableEntrySize, "TableEntry must match its record");

ArchiveHeader decipherHeader(const std::uint8_t (&stored)[kArchiveHeaderSize],
                             const CipherKeys& keys) {
    std::uint8_t bytes[kArchiveHeaderSize];
    std::memcpy(bytes, stored, sizeof bytes);
    cipherBuffer(bytes, sizeof bytes, keys.key0, keys.key1);
    return {loadLe32(bytes), loadLe32(bytes + 4), loadLe32(bytes + 8), loadLe32(bytes + 12)};
}

void decipherTable(std::vector<TableEntry>& table, const CipherKeys& keys) {
    decipherTable(table.data(), table.size(), keys);
}

// Run this once per table, as it overwrites the records. The byte count is narrowed to 32 bits, so
// count may be at most 153,391,689.
void decipherTable(TableEntry* table, std::size_t count, const CipherKeys& keys) {
    cipherBuffer(reinterpret_cast<std::uint8_t*>(table), std::uint32_t(count * kTableEntrySize),
                 keys.key0, keys.key1);
    // The records were read as little-endian bytes.
    if constexpr (std::endian::native != std::endian::little) {
        // Each word is reloaded from its own bytes; nameTail is a byte array and needs no swap.
        for (TableEntry& e : std::span<TableEntry>(table, count)) {
            e.key = loadLe32(reinterpret_cast<const std::uint8_t*>(&e.key));
            e.entryOffset = loadLe32(reinterpret_cast<const std::uint8_t*>(&e.entryOffset));
            e.dataOffset = loadLe32(reinterpret_cast<const std::uint8_t*>(&e.dataOffset));
        }
    }
}

// The caller must supply at least 28 readable bytes.
EntryFields entryFields(const std::uint8_t* header) {
    EntryFields f;
    f.fileTime = std::uint64_t(loadLe32(header + 8)) | std::uint64_t(loadLe32(header + 12)) << 32;
    f.size = loadLe32(header + 16);
    f.blockCount = loadLe32(header + 20);
    f.nameInfo = loadLe32(header + 24);
    return f;
}

// The two words rotate as one 64-bit ring: 0x44332211 and 0x88776655 become 0x55443322 and
// 0x11887766.
CipherKeys keysFromSecondByte(const CipherKeys& keys) {
    return {(keys.key0 >> 8) | (keys.key1 << 24), (keys.key1 >> 8) | (keys.key0 << 24)};
}

}  // namespace zem
