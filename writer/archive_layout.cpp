// Record layout: entry headers and names, block headers, the file table and
// the archive header, each enciphered as the library reads it, and the
// digest record made from the table (archive_layout.h).
#include "writer/archive_layout.h"

#include "codec/cipher.h"

namespace zem::writer {
namespace {

// The table record of an entry whose header lands at `entryOffset`.
TableRecord tableRecordOf(const EntryHead& head, std::uint32_t entryOffset,
                          const ReservedWords& reserved) {
    const auto nameLength = std::uint32_t(head.name.size());
    const std::string upper = upperAscii(head.name);
    // Value-initialising clears the tail, so a name shorter than the tail is followed by a zero
    // byte. The padding loop starts at nameLength + 1 to leave that byte alone.
    TableRecord record{};
    record.source = head.index;
    // The key is taken over the upper-cased name, while the entry itself stores the name as given,
    // so spellings that differ only in case get the same key.
    record.key = entryKey(reinterpret_cast<const std::uint8_t*>(upper.data()), nameLength);
    record.entryOffset = entryOffset;
    // The first BlockHeader comes straight after the enciphered header and name.
    record.dataOffset = entryOffset + kEntryHeaderSize + nameLength;
    // A long name keeps its last kNameTailSize bytes: one that is three bytes longer than the tail
    // is copied from index 3, a shorter one from 0.
    const std::size_t tailFrom = nameLength > kNameTailSize ? nameLength - kNameTailSize : 0;
    std::copy(upper.begin() + std::ptrdiff_t(tailFrom), upper.end(), record.tail);
    // Readers compare a short tail only up to its zero byte.
    for (std::uint32_t j = nameLength + 1; j < kNameTailSize; ++j)
        record.tail[j] = std::uint8_t(reserved.word(head.index << 8 | 0x10 | j));
    return record;
}

// An entry's EntryHeader and name, each enciphered.
std::vector<std::uint8_t> entryHeaderBytes(const EntryHead& head, const Options& options,
                                           const ReservedWords& reserved) {
    const std::uint32_t key0 = options.keys.key0(), key1 = options.keys.key1();
    // The low byte is left free to number the fields of one entry: entry 2 draws its header words
    // from slots 0x201, 0x202 and 0x203, and its tail padding from 0x210 upwards.
    const std::size_t slot = head.index << 8;
    const auto nameLength = std::uint32_t(head.name.size());
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kEntryHeaderSize + nameLength);
    put32(bytes, reserved.word(slot | 1));
    put32(bytes, reserved.word(slot | 2));
    put32(bytes, std::uint32_t(head.fileTime));
    put32(bytes, std::uint32_t(head.fileTime >> 32));
    put32(bytes, std::uint32_t(head.size));
    put32(bytes, std::uint32_t(head.blocks));
    // The flag shares a word with the name length and speaks for the payloads only; the header and
    // name are enciphered either way.
    put32(bytes, nameLength | (options.encipher ? kEncipheredBit : 0));
    put32(bytes, reserved.word(slot | 3));
    // The eight words above make 32 bytes, which kEntryHeaderSize must match, as it is both the
    // length of this run and the place where the name's run starts.
    cipherBuffer(bytes.data(), kEntryHeaderSize, key0, key1);
    bytes.insert(bytes.end(), head.name.begin(), head.name.end());
    cipherBuffer(bytes.data() + kEntryHeaderSize, nameLength, key0, key1);
    return bytes;
}

// Entries lie back to back: each one's stored bytes end where the next
// one's (or the table, at `end`) begin.  `table` is in entry order.
void setStoredSizes(std::vector<TableRecord>& table, std::uint64_t end) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        // With entries at 20 and 120 and the table at 300, the stored sizes are 100 and 180.
        const std::uint64_t next = i + 1 < table.size() ? table[i + 1].entryOffset : end;
        table[i].storedSize = std::uint32_t(next - table[i].entryOffset);
    }
}

// The table's records, in table order and enciphered.
std::vector<std::uint8_t> tableBytes(const std::vector<TableRecord>& table,
                                     const Options& options) {
    std::vector<std::uint8_t> records;
    records.reserve(table.size() * kTableEntrySize);
    // source and storedSize are not written here; they stay in memory for the digest record.
    for (const TableRecord& p : table) {
        put32(records, p.key);
        put32(records, p.entryOffset);
        put32(records, p.dataOffset);
        records.insert(records.end(), p.tail, p.tail + kNameTailSize);
    }
    cipherBuffer(records.data(), std::uint32_t(records.size()), options.keys.key0(),
                 options.keys.key1());
    return records;
}

// The archive header, enciphered.
std::vector<std::uint8_t> headerBytes(std::uint32_t tableOffset, std::uint32_t tableSize,
                                      const Options& options, const ReservedWords& reserved,
                                      std::uint64_t part) {
    std::vector<std::uint8_t> header;
    // Bits 40 and up keep these slots apart from the entries' (index << 8) for any index below
    // 2^32, and the part number sits above them from bit 48.
    put32(header, reserved.word(part << 48 | std::uint64_t(1) << 40));
    put32(header, tableOffset);
    put32(header, tableSize);
    put32(header, reserved.word(part << 48 | std::uint64_t(2) << 40));
    cipherBuffer(header.data(), kArchiveHeaderSize, options.keys.key0(), options.keys.key1());
    return header;
}

// The digest record of a finished table, but for its digests of stored
// bytes (the output file adds those as it hashed them).
DigestRecord digestRecordOf(const std::vector<TableRecord>& table,
                            const std::vector<Digest>& contents, std::uint32_t tableOffset,
                            std::uint32_t tableSize, const Options& options) {
    DigestRecord record;
    record.coding = codingFlags(options);
    record.tableOffset = tableOffset;
    record.tableSize = tableSize;
    record.entries.reserve(table.size());
    // The table is sorted by now and may hold just one part's entries, so each content digest is
    // found through source, not by position.
    for (const TableRecord& p : table)
        record.entries.push_back({p.entryOffset, p.storedSize, {}, contents[p.source]});
    return record;
}

}  // namespace

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t b[4];
    storeLe32(b, v);
    out.insert(out.end(), b, b + 4);
}

std::uint32_t ReservedWords::word(std::uint64_t slot) const {
    if (!seed_) return 0;
    std::uint8_t bytes[8];
    // The slot is laid out in a fixed byte order before hashing, so the words do not depend on the
    // host's endianness.
    storeLe32(bytes, std::uint32_t(slot));
    storeLe32(bytes + 4, std::uint32_t(slot >> 32));
    return std::uint32_t(hash64(bytes, *seed_));
}

TableRecord writeEntryHeader(ArchiveOutput& file, const EntryHead& head, const Options& options,
                             const ReservedWords& reserved) {
    file.beginPart();
    // The offset must be taken before the write below moves it, since the record points at the
    // header's first byte.
    const TableRecord record = tableRecordOf(head, std::uint32_t(file.offset()), reserved);
    file.write(entryHeaderBytes(head, options, reserved));
    return record;
}

void writeBlock(ArchiveOutput& file, std::vector<std::uint8_t>& payload, std::size_t k,
                std::uint32_t& previous, const Options& options) {
    const std::uint32_t key0 = options.keys.key0(), key1 = options.keys.key1();
    const auto stored = std::uint32_t(payload.size());
    // Enciphering covers the whole payload, type byte included. Otherwise the type byte stays
    // readable and selects the audio case, so block 0 needs at least that one byte; a 30-byte
    // audio payload then has its other 29 enciphered.
    if (options.encipher) {
        cipherBuffer(payload.data(), stored, key0, key1);
    } else if (k == 0 && payload[0] >= kPayloadAudioFirst) {
        // Only a pre-coded payload can be shorter than its wave header.
        cipherBuffer(payload.data() + 1, std::min(kWaveHeaderSize, stored - 1), key0, key1);
    }
    std::vector<std::uint8_t> blockHeader;
    // The payload's size fills the low 16 bits and the previous block's the high 16: 0x1200 after
    // 0x0FF0 gives 0x0FF01200. A size of 0x10000 or more would spill into the upper half. This
    // header is written unenciphered.
    put32(blockHeader, stored | previous << 16);
    file.write(blockHeader);
    file.write(payload);
    previous = stored;
}

std::string finishPart(ArchiveOutput& file, std::vector<TableRecord>& table,
                       const std::vector<Digest>& contents, const Options& options,
                       const ReservedWords& reserved, std::uint64_t part) {
    // This must come before the sort, because each size is the distance to the next entry in file
    // order.
    setStoredSizes(table, file.offset());
    // A plain sort could order equal keys differently from one library to another, and the
    // archive's bytes with them.
    std::stable_sort(table.begin(), table.end(),
                     [](const TableRecord& a, const TableRecord& b) { return a.key < b.key; });

    // The sum is done in 64 bits so that it cannot wrap before it is compared, and it is checked
    // before any table byte is written.
    const std::uint64_t tableSize = std::uint64_t(table.size()) * kTableEntrySize;
    const std::uint64_t tableOffset = file.offset();
    if (tableOffset + tableSize > std::uint64_t(INT32_MAX))
        return "the archive would exceed 2 GiB (2,147,483,647 bytes)";
    file.beginPart();
    file.write(tableBytes(table, options));
    // This cut ends the table's stretch. The header then goes back to offset 4, so nothing is
    // appended before the digest record.
    file.beginPart();
    file.rewriteHeader(
        headerBytes(std::uint32_t(tableOffset), std::uint32_t(tableSize), options, reserved, part));
    // The writes above return nothing, so their failures are picked up here, before a digest
    // record is made.
    if (!file.good()) return file.error();
    if (!options.digests) return {};
    return appendDigestRecord(file.output(),
                              digestRecordOf(table, contents, std::uint32_t(tableOffset),
                                             std::uint32_t(tableSize), options),
                              options.signer);
}

std::uint64_t archiveSizeFor(std::uint64_t entryBytes, std::size_t count, const Options& options) {
    std::uint64_t size = kEntriesStart + entryBytes + std::uint64_t(count) * kTableEntrySize;
    if (options.digests) {
        // Signing changes the record's version as well as adding a signature, and its size is
        // worked out from both.
        const bool isSigned = options.signer != nullptr;
        size +=
            digestRecordSize(isSigned ? kDigestVersionStrong : kDigestVersion, isSigned, count) +
            kDigestTrailerSize;
    }
    return size;
}

std::uint64_t worstStoredSize(std::size_t nameLength, std::uint64_t size, bool waveCandidate) {
    // An empty file still counts as one block, and kBlockSize + 1 bytes count as two.
    const std::uint64_t blocks = size == 0 ? 1 : (size + kBlockSize - 1) / kBlockSize;
    // A wave candidate is charged the largest payload for every block, whatever its size; other
    // data costs a header and a type byte per block plus its own bytes once.
    const std::uint64_t chain = waveCandidate ? blocks * (kBlockHeaderSize + kMaxStoredPayload)
                                              : blocks * (kBlockHeaderSize + 1) + size;
    return kEntryHeaderSize + nameLength + chain;
}

std::string joinNames(const std::vector<std::string>& names) {
    std::string s;
    // The first name gets no comma, so a and b give "a", "b"; an empty list gives an empty string.
    for (const auto& n : names) s += (s.empty() ? "\"" : ", \"") + n + "\"";
    return s;
}

}  // namespace zem::writer
