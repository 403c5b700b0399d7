// The on-disk records of an archive and the name key.
//
// Layout (all integers little-endian, offsets absolute from the file start):
//
//   0            "KVR0"                       plain
//   4            ArchiveHeader, 16 bytes      enciphered, one run
//   tableOffset  TableEntry x tableSize/28    enciphered, one run for all
//   entryOffset  EntryHeader, 32 bytes        enciphered, one run
//   +32          stored name                  enciphered, a run of its own
//   dataOffset   BlockHeader, payload, BlockHeader, payload, ...
//
// A BlockHeader is one plain 32-bit word: the payload's stored size in the
// low half, the previous payload's stored size in the high half.  A payload
// starts with its type byte: 1 LZ, 8 and up audio, anything else stored.
// Payloads are enciphered (type byte included) when nameInfo bit 15 is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/ascii_case.h"  // upperAscii, upperName: the case rule of entry names

namespace zem {

inline constexpr char kArchiveMagic[4] = {'K', 'V', 'R', '0'};
// Decoded bytes per block: every block of an entry but the last holds
// exactly this many, and block k starts at byte k * kBlockSize.
inline constexpr std::uint32_t kBlockSize = 32768;
inline constexpr std::uint32_t kArchiveHeaderSize = 16;
inline constexpr std::uint32_t kTableEntrySize = 28;
inline constexpr std::uint32_t kEntryHeaderSize = 32;
inline constexpr std::uint32_t kBlockHeaderSize = 4;
inline constexpr std::uint32_t kWaveHeaderSize = 44;
inline constexpr std::uint32_t kMaxNameLength = 259;       // bytes, no terminator
inline constexpr std::uint32_t kMaxStoredPayload = 32772;  // type byte + data
inline constexpr std::uint32_t kNameTailSize = 16;
inline constexpr std::uint32_t kEncipheredBit = 0x8000;   // in nameInfo
inline constexpr std::uint32_t kNameLengthMask = 0x7FFF;  // in nameInfo

// The end of an archive as zem's writer leaves it: a digest record, then an
// 8-byte trailer (the record's size, then "KVRT").  The record starts with
// "KVRD" and holds at offset 12 its own offset in the archive, which is the
// archive's length up to the record.  The library reads no digest; it uses
// the trailer only to find an archive appended to another file.
inline constexpr char kDigestTrailerMagic[4] = {'K', 'V', 'R', 'T'};
inline constexpr char kDigestRecordMagic[4] = {'K', 'V', 'R', 'D'};
inline constexpr std::uint32_t kDigestTrailerSize = 8;
inline constexpr std::uint32_t kDigestRecordMinSize = 72 + 16;  // no entries, unsigned
inline constexpr std::uint32_t kDigestRecordCoveredAt = 12;

inline constexpr std::uint8_t kPayloadLz = 1;
inline constexpr std::uint8_t kPayloadStored = 0;
inline constexpr std::uint8_t kPayloadAudioFirst = 8;
// A deleted-file marker is an empty entry whose one payload is this type
// byte alone.  A patch archive records with it a file removed since the
// archive it patches: zem's library treats the name as held by no archive
// (the search ends there, archives searched after it are not asked, and
// folder listings leave it out), while a reader that knows nothing of it
// sees an empty stored file.
inline constexpr std::uint8_t kPayloadDeleted = 2;
inline bool deletedMarker(std::uint32_t size, std::uint8_t type) {
    return size == 0 && type == kPayloadDeleted;
}

inline std::uint32_t loadLe32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
inline void storeLe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

// One file-table record, deciphered.
struct TableEntry {
    std::uint32_t key;
    std::uint32_t entryOffset;
    std::uint32_t dataOffset;
    std::uint8_t nameTail[kNameTailSize];
};

// entryKey of an already upper-cased name of `length` bytes: the length in
// bits 16-31, the byte sum modulo 65,536 in bits 0-15.
inline std::uint32_t entryKey(const std::uint8_t* upperName, std::uint32_t length) {
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < length; ++i) sum += upperName[i];
    return (length << 16) | (sum & 0xFFFF);
}

}  // namespace zem
