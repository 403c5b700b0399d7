// The archive writer: codes every entry into its block payloads and lays
// the archive out as the library reads it.
//
//   "KVR0" | ArchiveHeader | entry 0 | entry 1 | ... | file table
//
// Each entry is its EntryHeader, its name (as given, any case) and its block
// chain; the file table follows the last entry, sorted by key, ties kept in
// input order.  The header, the table, every EntryHeader and every name are
// enciphered runs of their own; payloads are enciphered when the options
// say so, and otherwise only an audio entry's wave header is (a 44-byte run
// right after the first type byte).  Reserved words (and the name tails'
// padding) hold bytes drawn from a seed that defaults to one derived from
// the entry list and the key words, and nothing depends on the clock or on
// the number of jobs, so the same input always gives the same bytes.  The
// digest record (digest.h) follows the table: it is computed from the file
// as written, read back once, so it digests exactly what readers meet.
#include "writer/archive_writer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "codec/block_decode.h"
#include "codec/cipher.h"
#include "codec/format.h"
#include "writer/output_file.h"
#include "writer/part_files.h"
#include "writer/work_pool.h"

namespace zem::writer {
namespace {

LzLevel lzLevelOf(Compression c) { return c == Compression::Best ? LzLevel::Best : LzLevel::Fast; }

// One block of ordinary data: LZ when that is smaller, else stored.
std::vector<std::uint8_t> codeBlock(std::span<const std::uint8_t> block, Compression compression) {
    if (compression != Compression::Store) {
        std::vector<std::uint8_t> lz = encodeLzPayload(block, lzLevelOf(compression));
        if (lz.size() < block.size() + 1) return lz;
    }
    std::vector<std::uint8_t> stored;
    stored.reserve(block.size() + 1);
    stored.push_back(kPayloadStored);
    stored.insert(stored.end(), block.begin(), block.end());
    return stored;
}

std::size_t blocksFor(std::size_t size) {
    return std::max<std::size_t>(1, (size + kBlockSize - 1) / kBlockSize);
}

// What the audio coder decided for one entry; `coded` false sends the entry
// to the block coder.
AudioCoding tryAudio(std::span<const std::uint8_t> bytes, const Options& options) {
    AudioCoding coding = codeWaveFile(bytes, options.audio, lzLevelOf(options.compression));
    if (coding.coded && options.audio == AudioMode::Lossy && coding.snrDb < options.minSnrDb) {
        // Below the floor: the file is packed as the lossless mode packs it.
        const double snr = coding.snrDb;
        coding = codeWaveFile(bytes, AudioMode::Lossless, lzLevelOf(options.compression));
        if (!coding.coded) {
            char text[96];
            std::snprintf(text, sizeof text, "lossy SNR %.2f dB below the floor of %g dB", snr,
                          options.minSnrDb);
            coding.reason = text;
            coding.belowFloor = true;
        }
    }
    return coding;
}

void finishReport(CodedEntry& coded, std::span<const std::uint8_t> bytes, const Options& options) {
    EntryReport& r = coded.report;
    if (r.size == 0) r.size = std::uint32_t(bytes.size());  // else set by the audio coder
    r.blocks = std::uint32_t(coded.payloads.size());
    r.enciphered = options.encipher;
    std::uint64_t stored = 0;
    for (const auto& p : coded.payloads) {
        stored += kBlockHeaderSize + p.size();
        if (p[0] >= kPayloadAudioFirst)
            ++r.audioBlocks;
        else if (p[0] == kPayloadLz)
            ++r.lzBlocks;
        else
            ++r.storedBlocks;
    }
    r.storedSize = std::uint32_t(std::min<std::uint64_t>(stored, UINT32_MAX));
}

// Takes the audio coder's result for an entry, or records why not.
bool useAudio(CodedEntry& coded, AudioCoding& audio, std::span<const std::uint8_t> bytes,
              const Options& options) {
    if (!audio.coded) {
        static constexpr std::uint8_t kRiff[4] = {'R', 'I', 'F', 'F'};
        if (bytes.size() >= 4 && std::equal(kRiff, kRiff + 4, bytes.begin()))
            coded.report.note = audio.reason;
        coded.report.belowSnrFloor = audio.belowFloor;
        return false;
    }
    coded.payloads = std::move(audio.payloads);
    coded.report.size = std::uint32_t(audio.size);
    if (audio.chunksDropped) coded.report.note = "chunks other than fmt and data dropped";
    if (options.audio == AudioMode::Lossy) coded.report.snrDb = audio.snrDb;
    return true;
}

void codeBlocksInto(CodedEntry& coded, std::span<const std::uint8_t> bytes,
                    const Options& options) {
    const std::size_t count = blocksFor(bytes.size());
    coded.payloads.assign(count, {});
    forEachIndex(count, options.jobs, [&](std::size_t k) {
        std::size_t from = k * kBlockSize;
        std::size_t n = std::min<std::size_t>(kBlockSize, bytes.size() - from);
        coded.payloads[k] = codeBlock(bytes.subspan(from, n), options.compression);
    });
}

// ----------------------------------------------------------------- names --

std::string joinNames(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "\"" : ", \"") + n + "\"";
    return s;
}

// One line naming every entry the archive cannot hold, or empty.
// `nameOf(i)` gives the name of entry i of `count`.  The clash check sorts
// indices by upper-cased name rather than building a map of names: a
// hundred thousand entries cost a few megabytes.
template <typename NameOf>
std::string checkNamesOf(std::size_t count, NameOf&& nameOf) {
    std::size_t empty = 0;
    std::vector<std::string> tooLong;
    std::vector<std::pair<std::string, std::size_t>> byUpper;
    byUpper.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& name = nameOf(i);
        if (name.empty())
            ++empty;
        else if (name.size() > kMaxNameLength)
            tooLong.push_back(name);
        else
            byUpper.emplace_back(upperAscii(name), i);
    }
    std::sort(byUpper.begin(), byUpper.end());
    std::string problems;
    auto add = [&](const std::string& p) { problems += (problems.empty() ? "" : "; ") + p; };
    if (empty) add(std::to_string(empty) + " entry name(s) empty");
    if (!tooLong.empty()) add("names of 260 bytes or more: " + joinNames(tooLong));
    std::vector<std::string> clashes;
    for (std::size_t i = 0; i < byUpper.size();) {
        std::size_t end = i + 1;
        while (end < byUpper.size() && byUpper[end].first == byUpper[i].first) ++end;
        if (end - i > 1) {
            std::vector<std::string> names;
            for (std::size_t k = i; k < end; ++k) names.push_back(nameOf(byUpper[k].second));
            clashes.push_back(joinNames(names));
        }
        i = end;
    }
    if (!clashes.empty()) {
        std::string s = "names equal but for case: ";
        for (std::size_t i = 0; i < clashes.size(); ++i) s += (i ? " / " : "") + clashes[i];
        add(s);
    }
    return problems;
}

std::string checkNames(std::span<const EntrySource> entries) {
    return checkNamesOf(entries.size(),
                        [&](std::size_t i) -> const std::string& { return entries[i].name; });
}

// ---------------------------------------------------------------- layout --

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t b[4];
    storeLe32(b, v);
    out.insert(out.end(), b, b + 4);
}

struct Placed {
    std::size_t source;        // index of the entry
    std::uint32_t storedSize;  // EntryHeader, name and block chain
    std::uint32_t key;
    std::uint32_t entryOffset, dataOffset;
    std::uint8_t tail[kNameTailSize];
};

// The archive being written: its private temporary file (output_file.h),
// begun with the magic and room for the header, and the offset the next
// record lands at.
class ArchiveOutput {
public:
    explicit ArchiveOutput(const std::string& path) : out_(path) {
        if (out_.good()) out_.append(kArchiveMagic, 4);
        out_.reserve(kArchiveHeaderSize);  // written last
    }
    bool good() const { return out_.good(); }
    const std::string& error() const { return out_.error(); }
    OutputFile& output() { return out_; }
    std::uint64_t offset() const { return out_.size(); }
    void write(const std::vector<std::uint8_t>& bytes) { out_.append(bytes.data(), bytes.size()); }
    void rewriteHeader(const std::vector<std::uint8_t>& header) {
        out_.writeAt(4, header.data(), header.size());
    }
    // An entry or the table begins: the digest record's parts.
    void beginPart() { out_.cut(); }

private:
    OutputFile out_;
};

// Words for the reserved fields: zero, or drawn from the seed by the place
// they fill (`slot`), so that no two fields repeat one another.
class ReservedWords {
public:
    explicit ReservedWords(std::optional<std::uint64_t> seed) : seed_(seed) {}
    std::uint32_t word(std::uint64_t slot) const {
        if (!seed_) return 0;
        std::uint8_t bytes[8];
        storeLe32(bytes, std::uint32_t(slot));
        storeLe32(bytes + 4, std::uint32_t(slot >> 32));
        return std::uint32_t(hash64(bytes, *seed_));
    }

private:
    std::optional<std::uint64_t> seed_;
};

// Seed of the reserved words: the one given, or one drawn from the entry
// list (names, times and sizes, all known before the first byte is read);
// either mixed with the key words, so that the words reveal nothing to
// someone who knows the files alone.  `entry(i)` gives entry i's name,
// time and size.
template <typename EntryOf>
std::optional<std::uint64_t> reservedSeed(std::size_t count, EntryOf&& entry,
                                          const Options& options) {
    if (!options.randomReserved) return std::nullopt;
    std::vector<std::uint8_t> mix;
    if (options.seed) {
        put32(mix, std::uint32_t(*options.seed));
        put32(mix, std::uint32_t(*options.seed >> 32));
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            const auto [name, fileTime, size] = entry(i);
            mix.insert(mix.end(), name.begin(), name.end());
            put32(mix, std::uint32_t(fileTime));
            put32(mix, std::uint32_t(fileTime >> 32));
            put32(mix, std::uint32_t(size));
            put32(mix, std::uint32_t(size >> 32));
        }
    }
    put32(mix, options.keys.key0());
    put32(mix, options.keys.key1());
    return hash64(mix, 0x7A656D2D73656564);
}

// Writes entry `index`'s EntryHeader and name at the file's current offset
// and returns its table record.
Placed writeEntryHeader(ArchiveOutput& file, std::size_t index, const std::string& name,
                        std::uint64_t size, std::size_t blocks, std::uint64_t fileTime,
                        const Options& options, const ReservedWords& reserved) {
    const std::uint32_t key0 = options.keys.key0(), key1 = options.keys.key1();
    const auto nameLength = std::uint32_t(name.size());
    Placed placed{};
    placed.source = index;
    std::string upper = upperAscii(name);
    placed.key = entryKey(reinterpret_cast<const std::uint8_t*>(upper.data()), nameLength);
    file.beginPart();
    placed.entryOffset = std::uint32_t(file.offset());
    placed.dataOffset = placed.entryOffset + kEntryHeaderSize + nameLength;
    const std::size_t tailFrom = nameLength > kNameTailSize ? nameLength - kNameTailSize : 0;
    std::copy(upper.begin() + std::ptrdiff_t(tailFrom), upper.end(), placed.tail);
    // Readers compare a short tail only up to its zero byte.
    for (std::uint32_t j = nameLength + 1; j < kNameTailSize; ++j)
        placed.tail[j] = std::uint8_t(reserved.word(index << 8 | 0x10 | j));

    std::vector<std::uint8_t> record;
    record.reserve(kEntryHeaderSize + nameLength);
    put32(record, reserved.word(index << 8 | 1));
    put32(record, reserved.word(index << 8 | 2));
    put32(record, std::uint32_t(fileTime));
    put32(record, std::uint32_t(fileTime >> 32));
    put32(record, std::uint32_t(size));
    put32(record, std::uint32_t(blocks));
    put32(record, nameLength | (options.encipher ? kEncipheredBit : 0));
    put32(record, reserved.word(index << 8 | 3));
    cipherBuffer(record.data(), kEntryHeaderSize, key0, key1);
    record.insert(record.end(), name.begin(), name.end());
    cipherBuffer(record.data() + kEntryHeaderSize, nameLength, key0, key1);
    file.write(record);
    return placed;
}

// Writes block k of an entry (enciphering the payload in place) behind its
// BlockHeader; `previous` is the stored size of block k - 1, updated.
void writeBlock(ArchiveOutput& file, std::vector<std::uint8_t>& payload, std::size_t k,
                std::uint32_t& previous, const Options& options) {
    const std::uint32_t key0 = options.keys.key0(), key1 = options.keys.key1();
    const auto stored = std::uint32_t(payload.size());
    if (options.encipher) {
        cipherBuffer(payload.data(), stored, key0, key1);
    } else if (k == 0 && payload[0] >= kPayloadAudioFirst) {
        // Only a pre-coded payload can be shorter than its wave header.
        cipherBuffer(payload.data() + 1, std::min(kWaveHeaderSize, stored - 1), key0, key1);
    }
    std::vector<std::uint8_t> blockHeader;
    put32(blockHeader, stored | previous << 16);
    file.write(blockHeader);
    file.write(payload);
    previous = stored;
}

// Writes one entry at the file's current offset and returns its table record.
Placed writeEntry(ArchiveOutput& file, std::size_t index, const EntrySource& source,
                  CodedEntry& coded, const Options& options, const ReservedWords& reserved) {
    const Placed placed =
        writeEntryHeader(file, index, source.name, coded.report.size, coded.payloads.size(),
                         source.fileTime, options, reserved);
    std::uint32_t previous = 0;
    for (std::size_t k = 0; k < coded.payloads.size(); ++k) {
        writeBlock(file, coded.payloads[k], k, previous, options);
        std::vector<std::uint8_t>().swap(coded.payloads[k]);  // written: its memory can go
    }
    return placed;
}

// Checks what the coders produced against the format's limits, so that a
// faulty coder gives an error here instead of an archive the library refuses.
std::string checkCoded(const EntrySource& source, const CodedEntry& coded) {
    // Pre-coded payloads are written as given, as long as the layout can
    // hold them: a BlockHeader has 16 bits for a payload's size.
    if (!source.precoded.empty()) {
        for (const auto& p : source.precoded)
            if (p.empty() || p.size() > 0xFFFF)
                return "entry \"" + source.name + "\" has a block payload of invalid size";
        return {};
    }
    if (coded.payloads.size() != blocksFor(coded.report.size))
        return "entry \"" + source.name + "\" was coded into a wrong number of blocks";
    for (std::size_t k = 0; k < coded.payloads.size(); ++k) {
        const auto& p = coded.payloads[k];
        if (p.empty() || p.size() > kMaxStoredPayload)
            return "entry \"" + source.name + "\" has a block payload of invalid size";
        if (p[0] >= kPayloadAudioFirst && k == 0 && p.size() < 1 + kWaveHeaderSize)
            return "entry \"" + source.name + "\" lacks its wave header";
    }
    return {};
}

WriteResult failure(std::string error) {
    WriteResult r;
    r.error = std::move(error);
    return r;
}

// The content digest of an entry: of what readers will decode from it.
// Those are its input bytes unless the audio coder shaped them (lossy
// coding, dropped chunks) or the payloads were given: then the payloads,
// not yet enciphered, are decoded here.  A payload that does not decode
// leaves the digest of the input, which then tells readers that the entry
// is not what was meant.
Digest contentDigest(std::span<const std::uint8_t> input,
                     const std::vector<std::vector<std::uint8_t>>& payloads, bool precoded,
                     std::uint64_t seed) {
    const bool audio =
        !payloads.empty() && !payloads[0].empty() && payloads[0][0] >= kPayloadAudioFirst;
    if (!precoded && !audio) return digestOf(input, seed);
    DigestHasher hasher(seed);
    std::vector<std::uint8_t> payload, decoded(kBlockSize), waveHeader;
    for (std::size_t k = 0; k < payloads.size(); ++k) {
        payload = payloads[k];
        if (payload.empty()) return digestOf(input, seed);
        // Keys of zero leave the plain payload (and its wave header) as it is.
        const Decoded n = decodeBlockPayload(
            payload.data(), std::uint32_t(payload.size()), std::uint32_t(k), {false, 0, 0},
            waveHeader.empty() ? nullptr : waveHeader.data(), decoded.data(), kBlockSize);
        if (!n) return digestOf(input, seed);
        if (k == 0 && payload[0] >= kPayloadAudioFirst && payload.size() > kWaveHeaderSize)
            waveHeader.assign(payload.begin() + 1, payload.begin() + 1 + kWaveHeaderSize);
        hasher.update(decoded.data(), *n);
    }
    return hasher.digest();
}

std::uint64_t contentSeedOf(const Options& options) {
    return contentSeed(options.keys.key0(), options.keys.key1());
}

// Sorts the table records by key, writes the table after the last entry and
// the header in front, and fills `record` but for its digests of stored
// bytes; `table` comes in entry order and `contents` holds the entries'
// content digests by entry.  `part` numbers the archive among the parts
// of a cut one (0 for the first or only one), so that no two parts share
// their header's reserved words.  Returns the error, or empty.
std::string finishArchive(ArchiveOutput& file, std::vector<Placed>& table,
                          const std::vector<Digest>& contents, const Options& options,
                          const ReservedWords& reserved, std::uint64_t part, DigestRecord& record) {
    // Entries lie back to back: each one's stored bytes end where the next
    // one's (or the table) begin.
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::uint64_t end = i + 1 < table.size() ? table[i + 1].entryOffset : file.offset();
        table[i].storedSize = std::uint32_t(end - table[i].entryOffset);
    }
    std::stable_sort(table.begin(), table.end(),
                     [](const Placed& a, const Placed& b) { return a.key < b.key; });

    const std::uint64_t tableSize = std::uint64_t(table.size()) * kTableEntrySize;
    const std::uint64_t tableOffset = file.offset();
    if (tableOffset + tableSize > std::uint64_t(INT32_MAX))
        return "the archive would exceed 2 GiB (2,147,483,647 bytes)";
    std::vector<std::uint8_t> records;
    records.reserve(std::size_t(tableSize));
    for (const Placed& p : table) {
        put32(records, p.key);
        put32(records, p.entryOffset);
        put32(records, p.dataOffset);
        records.insert(records.end(), p.tail, p.tail + kNameTailSize);
    }
    cipherBuffer(records.data(), std::uint32_t(tableSize), options.keys.key0(),
                 options.keys.key1());
    file.beginPart();
    file.write(records);
    file.beginPart();

    std::vector<std::uint8_t> header;
    put32(header, reserved.word(part << 48 | std::uint64_t(1) << 40));
    put32(header, std::uint32_t(tableOffset));
    put32(header, std::uint32_t(tableSize));
    put32(header, reserved.word(part << 48 | std::uint64_t(2) << 40));
    cipherBuffer(header.data(), kArchiveHeaderSize, options.keys.key0(), options.keys.key1());
    file.rewriteHeader(header);

    record = DigestRecord{};
    record.coding = codingFlags(options);
    record.tableOffset = std::uint32_t(tableOffset);
    record.tableSize = std::uint32_t(tableSize);
    record.entries.reserve(table.size());
    for (const Placed& p : table)
        record.entries.push_back({p.entryOffset, p.storedSize, {}, contents[p.source]});
    return {};
}

// Finishes the archive after its last entry and appends the digest record,
// when asked for; returns the error, or empty.
std::string finishPart(ArchiveOutput& file, std::vector<Placed>& table,
                       const std::vector<Digest>& contents, const Options& options,
                       const ReservedWords& reserved, std::uint64_t part) {
    DigestRecord record;
    if (std::string bad = finishArchive(file, table, contents, options, reserved, part, record);
        !bad.empty())
        return bad;
    if (!file.good()) return file.error();
    if (!options.digests) return {};
    return appendDigestRecord(file.output(), std::move(record), options.signer);
}

// Finishes the archive and puts the file in place; returns the error, or
// empty.
std::string finishAndCommit(ArchiveOutput& file, std::vector<Placed>& table,
                            const std::vector<Digest>& contents, const Options& options,
                            const ReservedWords& reserved) {
    if (std::string bad = finishPart(file, table, contents, options, reserved, 0); !bad.empty())
        return bad;
    return file.output().commit();
}

WriteResult writeCoded(const std::string& path, std::span<const EntrySource> entries,
                       std::vector<CodedEntry>& coded, const Options& options) {
    std::vector<Digest> contents(entries.size());
    if (options.digests) {
        for (std::size_t i = 0; i < entries.size(); ++i)
            contents[i] = contentDigest(entries[i].bytes, coded[i].payloads,
                                        !entries[i].precoded.empty(), contentSeedOf(options));
    }
    const ReservedWords reserved(reservedSeed(
        entries.size(),
        [&](std::size_t i) {
            return std::tuple<const std::string&, std::uint64_t, std::uint64_t>(
                entries[i].name, entries[i].fileTime, entries[i].bytes.size());
        },
        options));
    ArchiveOutput file(path);
    if (!file.good()) return failure(file.error());

    std::vector<Placed> table;
    table.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        table.push_back(writeEntry(file, i, entries[i], coded[i], options, reserved));
        if (file.offset() > std::uint64_t(INT32_MAX))
            return failure("the archive would exceed 2 GiB (2,147,483,647 bytes)");
    }
    if (std::string bad = finishAndCommit(file, table, contents, options, reserved); !bad.empty())
        return failure(bad);

    WriteResult result;
    result.ok = true;
    result.unchanged = file.output().leftAlone();
    return result;
}

}  // namespace

std::string partPath(const std::string& path, std::size_t k) {
    char number[24];
    std::snprintf(number, sizeof number, ".%03zu", k);
    // The extension is what follows the last dot of the file name, if any.
    const std::size_t slash = path.find_last_of("/\\");
    const std::size_t dot = path.rfind('.');
    const bool extension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    if (!extension) return path + number;
    return path.substr(0, dot) + number + path.substr(dot);
}

std::uint64_t archiveSizeFor(std::uint64_t entryBytes, std::size_t count, const Options& options) {
    std::uint64_t size =
        4 + kArchiveHeaderSize + entryBytes + std::uint64_t(count) * kTableEntrySize;
    if (options.digests) {
        const bool isSigned = options.signer != nullptr;
        size +=
            digestRecordSize(isSigned ? kDigestVersionStrong : kDigestVersion, isSigned, count) +
            kDigestTrailerSize;
    }
    return size;
}

std::uint64_t worstStoredSize(std::size_t nameLength, std::uint64_t size, bool waveCandidate) {
    const std::uint64_t blocks = size == 0 ? 1 : (size + kBlockSize - 1) / kBlockSize;
    const std::uint64_t chain = waveCandidate ? blocks * (kBlockHeaderSize + kMaxStoredPayload)
                                              : blocks * (kBlockHeaderSize + 1) + size;
    return kEntryHeaderSize + nameLength + chain;
}

std::uint16_t codingFlags(const Options& options) {
    const unsigned compression = options.compression == Compression::Store  ? 1
                                 : options.compression == Compression::Fast ? 2
                                                                            : 3;
    return std::uint16_t(compression << 1 | (options.audio == AudioMode::Lossy ? 1u : 0u) << 3 |
                         (kCoderGeneration & 15) << 4);
}

CodingSettings codingSettingsOf(std::uint16_t flags) {
    CodingSettings settings;
    const unsigned compression = flags >> 1 & 3;
    settings.recorded = compression != 0;
    settings.compression = compression == 1   ? Compression::Store
                           : compression == 2 ? Compression::Fast
                                              : Compression::Best;
    settings.lossyAudio = (flags >> 3 & 1) != 0;
    settings.generation = flags >> 4 & 15;
    return settings;
}

bool isWaveCandidate(const std::uint8_t* start, std::size_t have, std::uint64_t size) {
    return have >= 12 && size <= kMaxAudioFile && std::memcmp(start, "RIFF", 4) == 0 &&
           std::memcmp(start + 8, "WAVE", 4) == 0;
}

CodedEntry codeEntry(std::span<const std::uint8_t> bytes, const Options& options) {
    CodedEntry coded;
    AudioCoding audio = tryAudio(bytes, options);
    if (!useAudio(coded, audio, bytes, options)) codeBlocksInto(coded, bytes, options);
    finishReport(coded, bytes, options);
    return coded;
}

WriteResult writeArchive(const std::string& path, std::span<const EntrySource> entries,
                         const Options& options) {
    if (std::string problems = checkNames(entries); !problems.empty())
        return failure("cannot build " + path + ": " + problems);
    for (const auto& e : entries)
        if (e.bytes.size() > std::size_t(INT32_MAX))
            return failure("entry \"" + e.name + "\" is larger than 2,147,483,647 bytes");

    std::vector<CodedEntry> coded(entries.size());
    try {
        // Audio first, one entry per task; then every block of the other
        // entries is its own task, so that one large entry spreads over all
        // jobs too.  Results land by index: the output does not depend on
        // the number of jobs.
        std::vector<AudioCoding> audio(entries.size());
        forEachIndex(entries.size(), options.jobs, [&](std::size_t i) {
            if (entries[i].precoded.empty()) audio[i] = tryAudio(entries[i].bytes, options);
        });
        std::vector<std::pair<std::size_t, std::size_t>> blocks;  // (entry, block)
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!entries[i].precoded.empty()) {
                coded[i].payloads = entries[i].precoded;
                continue;
            }
            if (useAudio(coded[i], audio[i], entries[i].bytes, options)) continue;
            const std::size_t count = blocksFor(entries[i].bytes.size());
            coded[i].payloads.assign(count, {});
            for (std::size_t k = 0; k < count; ++k) blocks.emplace_back(i, k);
        }
        forEachIndex(blocks.size(), options.jobs, [&](std::size_t t) {
            auto [i, k] = blocks[t];
            std::span<const std::uint8_t> bytes = entries[i].bytes;
            std::size_t from = k * kBlockSize;
            coded[i].payloads[k] = codeBlock(
                bytes.subspan(from, std::min<std::size_t>(kBlockSize, bytes.size() - from)),
                options.compression);
        });

        WriteResult result;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            finishReport(coded[i], entries[i].bytes, options);
            coded[i].report.name = entries[i].name;
            if (std::string bad = checkCoded(entries[i], coded[i]); !bad.empty())
                return failure(bad);
            result.entries.push_back(coded[i].report);
        }

        WriteResult written = writeCoded(path, entries, coded, options);
        if (!written.ok) return written;
        result.ok = true;
        return result;
    } catch (const std::exception& e) {
        return failure(std::string("cannot build ") + path + ": " + e.what());
    }
}

// ------------------------------------------------------------- streaming --
//
// The calling thread reads input into tasks (a block, or a whole wave file)
// and hands them, numbered in archive order, to a work pool whose workers
// code them; it writes the coded tasks back in that order.  Input bytes of
// the tasks not yet written are kept under kStreamWindow, so reading waits
// for writing.

namespace {

struct Task {
    std::size_t entry = 0;
    std::size_t block = 0;   // block index; for a whole-file task, 0
    bool wholeFile = false;  // a wave file for the audio coder
    bool reused = false;     // a block copied from an older archive, not coded
    std::vector<std::uint8_t> input;
    CodedEntry coded;  // payloads (one for a block task), report
    Digest content{};  // a whole-file task's content digest
};

// Codes one task on a worker thread: a block, or a whole wave file (which
// the audio coder takes, or else the block coder block by block).
void codeTask(Task& task, const Options& options) {
    std::span<const std::uint8_t> bytes = task.input;
    if (!task.wholeFile) {
        task.coded.payloads.push_back(codeBlock(bytes, options.compression));
        return;
    }
    AudioCoding audio = tryAudio(bytes, options);
    if (!useAudio(task.coded, audio, bytes, options)) {
        const std::size_t count = blocksFor(bytes.size());
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t from = k * kBlockSize;
            task.coded.payloads.push_back(codeBlock(
                bytes.subspan(from, std::min<std::size_t>(kBlockSize, bytes.size() - from)),
                options.compression));
        }
    }
    finishReport(task.coded, bytes, options);
    if (options.digests)
        task.content = contentDigest(bytes, task.coded.payloads, false, contentSeedOf(options));
}

// The tasks between reading and writing, in archive order: coded by the
// pool's workers, or settled at once when they need no coding, and taken
// back in order to be written.  Counts the bytes they hold, and the input
// bytes coded for the progress hook.
class Pipeline {
public:
    explicit Pipeline(const Options& options)
        : pool_(std::max(1u, options.jobs), {}, [this, &options](Task& task) {
              codeTask(task, options);
              coded_ += task.input.size();
              return std::move(task);
          }) {}

    // Adds a task to be coded.
    void push(Task task) {
        const std::size_t held = task.input.size();
        admitted(held);
        pool_.push(number_++, std::move(task), held);
    }
    // Adds a task that needs no coding (a copied block); `decoded` is what
    // it counts as coded.
    void pushDone(Task task, std::size_t decoded) {
        admitted(task.coded.payloads.empty() ? 0 : task.coded.payloads[0].size());
        coded_ += decoded;
        pool_.put(number_++, std::move(task));
    }
    bool empty() const { return held_.empty(); }
    std::size_t size() const { return held_.size(); }
    std::size_t inFlight() const { return inFlight_; }
    // Waits until the front task is coded (or `timeout` passes) and takes it
    // off; nullopt on timeout.  A coder's exception is rethrown here.
    std::optional<Task> takeFront(std::chrono::milliseconds timeout) {
        std::optional<Task> task = pool_.takeNext(timeout);
        if (task) {
            inFlight_ -= held_.front();
            held_.pop_front();
        }
        return task;
    }
    // Input bytes coded since the last call.
    std::uint64_t takeCoded() { return coded_.exchange(0); }

private:
    void admitted(std::size_t held) {
        held_.push_back(held);
        inFlight_ += held;
    }

    std::atomic<std::uint64_t> coded_{0};
    std::deque<std::size_t> held_;  // bytes each task not yet written holds
    std::size_t inFlight_ = 0, number_ = 0;
    WorkPool<Task, Task> pool_;  // last: its threads end before the rest goes
};

// The archive being written, as one file or, with Options::partLimit, as
// several parts.  Entries go to the current part; one that takes the part
// past the limit moves to a new part, with its bytes written so far (an
// entry's bytes do not depend on where it lies, and the table records are
// made when its part is finished), and the current part is finished
// without it.  The first part stays open until the end; the others are put
// under waiting names (their final name with the first part's temporary
// suffix) as they are finished, and all take their final names in
// commit(), the first one last.
class PartSet {
public:
    PartSet(const std::string& path, const Options& options, const StreamHooks& hooks,
            const ReservedWords& reserved, const std::vector<Digest>& contents)
        : path_(path),
          options_(options),
          hooks_(hooks),
          reserved_(reserved),
          contents_(contents),
          first_(path) {}
    ~PartSet() {
        for (const std::string& name : waiting_) {
            removeFile(name);
            settled(name);
        }
    }
    PartSet(const PartSet&) = delete;
    PartSet& operator=(const PartSet&) = delete;

    ArchiveOutput& first() { return first_; }
    ArchiveOutput& file() { return current_ ? *current_ : first_; }
    std::vector<Placed>& table() { return table_; }

    // Before an entry's header is written.
    void beginEntry() { entryStart_ = file().offset(); }

    // After bytes of the entry `name` were written: moves it to a new part
    // when the current one would pass the limit.
    void grew(const std::string& name) {
        if (options_.partLimit == 0 ||
            archiveSizeFor(file().offset() - kEntriesStart, table_.size(), options_) <=
                options_.partLimit)
            return;
        if (table_.size() == 1)
            throw std::runtime_error("entry \"" + name + "\" cannot fit in an archive of " +
                                     std::to_string(options_.partLimit) + " bytes");
        if (part_ + 1 >= kMaxParts)
            throw std::runtime_error("the archive would need more than " +
                                     std::to_string(kMaxParts) + " parts of at most " +
                                     std::to_string(options_.partLimit) + " bytes");
        auto next = std::make_unique<ArchiveOutput>(waitingName(part_ + 1));
        if (!next->good()) throw std::runtime_error(next->error());
        created(next->output().temporaryPath());

        ArchiveOutput& from = file();
        const std::uint64_t start = entryStart_, end = from.offset();
        std::vector<std::uint8_t> buffer;
        for (std::uint64_t at = start; at < end;) {
            buffer.resize(std::size_t(std::min<std::uint64_t>(end - at, 1u << 20)));
            if (!from.output().readAt(at, buffer.data(), buffer.size()))
                throw std::runtime_error(from.error());
            next->write(buffer);
            at += buffer.size();
            if (hooks_.poll) hooks_.poll();  // an entry near the limit moves for a while
        }
        if (!next->good()) throw std::runtime_error(next->error());
        Placed moved = table_.back();
        table_.pop_back();
        moved.entryOffset = std::uint32_t(moved.entryOffset - start + kEntriesStart);
        moved.dataOffset = std::uint32_t(moved.dataOffset - start + kEntriesStart);
        if (!from.output().truncate(start)) throw std::runtime_error(from.error());
        if (std::string bad = finishCurrent(); !bad.empty()) throw std::runtime_error(bad);

        table_.assign(1, moved);
        entryStart_ = kEntriesStart;
        current_ = std::move(next);
        ++part_;
    }

    // Finishes the last part and puts every part in place; fills the
    // result's parts and removed.  Returns the error, or empty.
    std::string commit(WriteResult& result) {
        if (std::string bad = finishCurrent(); !bad.empty()) return bad;
        if (hooks_.committing) hooks_.committing();
        for (std::size_t k = 1; k <= part_; ++k) {
            if (std::string bad = renameDurably(waiting_.front(), partPath(path_, k)); !bad.empty())
                return bad;
            settled(waiting_.front());
            waiting_.erase(waiting_.begin());
        }
        // Parts of an earlier, larger set go before the first part is
        // replaced: a set whose first part is new has no stale ones.
        if (options_.partLimit != 0) {
            for (std::size_t k = part_ + 1;; ++k) {
                const std::string stale = partPath(path_, k);
                if (!fileAt(stale).archive) break;
                if (std::string bad = removeFile(stale); !bad.empty()) return bad;
                result.removed.push_back(stale);
            }
            if (!result.removed.empty()) {
                if (std::string bad = syncFolderOf(path_); !bad.empty()) return bad;
            }
        }
        const std::string temporary = first_.output().temporaryPath();
        if (std::string bad = first_.output().commit(); !bad.empty()) return bad;
        settled(temporary);
        result.parts.assign(1, path_);
        result.unchanged = first_.output().leftAlone();
        for (std::size_t k = 1; k <= part_; ++k) result.parts.push_back(partPath(path_, k));
        return {};
    }

private:
    // Where the first entry of an archive begins: after the magic and header.
    static constexpr std::uint64_t kEntriesStart = 4 + kArchiveHeaderSize;

    std::string waitingName(std::size_t k) {
        const std::string& temporary = first_.output().temporaryPath();
        return partPath(path_, k) + temporary.substr(std::min(path_.size(), temporary.size()));
    }
    void created(const std::string& name) const {
        if (hooks_.created) hooks_.created(name);
    }
    void settled(const std::string& name) const {
        if (hooks_.settled) hooks_.settled(name);
    }

    // Finishes the current part; one after the first goes to its waiting
    // name.
    std::string finishCurrent() {
        ArchiveOutput& part = file();
        if (std::string bad = finishPart(part, table_, contents_, options_, reserved_, part_);
            !bad.empty())
            return bad;
        if (part_ == 0) return {};
        const std::string temporary = part.output().temporaryPath();
        waiting_.push_back(part.output().finalPath());
        created(waiting_.back());
        if (std::string bad = part.output().commit(); !bad.empty()) return bad;
        settled(temporary);
        return {};
    }

    const std::string& path_;
    const Options& options_;
    const StreamHooks& hooks_;
    const ReservedWords& reserved_;
    const std::vector<Digest>& contents_;
    ArchiveOutput first_;
    std::unique_ptr<ArchiveOutput> current_;  // the part after the first being written
    std::size_t part_ = 0;                    // the number of the part being written
    std::vector<Placed> table_;               // its entries, in entry order
    std::uint64_t entryStart_ = 0;            // where its last entry begins
    std::vector<std::string> waiting_;        // finished parts 1, 2, ... not yet in place
};

// Writes entries through the pipeline; returns the error, or empty.  The
// content digests land in `contents`, by entry: a whole-file task brings
// its own, the blocks of other entries are hashed here, in order, as they
// are written.
std::string streamEntries(PartSet& parts, std::span<const StreamEntry> entries, EntryInput& input,
                          const Options& options, const StreamHooks& hooks,
                          const ReservedWords& reserved, std::vector<EntryReport>& reports,
                          std::vector<Digest>& contents) {
    Pipeline pipeline(options);
    std::string error;
    // Per entry, filled as its first task is written.
    std::size_t writing = SIZE_MAX;
    std::uint32_t previous = 0;
    std::size_t blockOfEntry = 0;
    std::unique_ptr<DigestHasher> hasher;  // of the entry being written
    auto endEntry = [&] {
        if (hasher) contents[writing] = hasher->digest();
        hasher.reset();
    };

    auto report = [&] {
        if (hooks.coded) hooks.coded(pipeline.takeCoded());
        if (hooks.poll) hooks.poll();
    };
    // Writes the front task when coded; false when it waited in vain.
    auto writeFront = [&]() -> bool {
        std::optional<Task> task = pipeline.takeFront(std::chrono::milliseconds(100));
        report();
        if (!task) return false;
        const StreamEntry& entry = entries[task->entry];
        if (task->entry != writing) {
            endEntry();
            writing = task->entry;
            if (options.digests) {
                if (task->wholeFile || task->reused)
                    contents[writing] = task->content;
                else
                    hasher = std::make_unique<DigestHasher>(contentSeedOf(options));
            }
            previous = 0;
            blockOfEntry = 0;
            std::uint64_t size = entry.size;
            std::size_t blocks = blocksFor(std::size_t(entry.size));
            if (task->reused) {
                blocks = task->coded.report.blocks;
                EntryReport r = task->coded.report;
                r.name = entry.name;
                r.enciphered = options.encipher;
                reports.push_back(r);
            } else if (task->wholeFile) {
                size = task->coded.report.size;
                blocks = task->coded.payloads.size();
                EntryReport r = task->coded.report;
                r.name = entry.name;
                reports.push_back(r);
            } else {
                EntryReport r;
                r.name = entry.name;
                r.size = std::uint32_t(entry.size);
                r.blocks = std::uint32_t(blocks);
                r.enciphered = options.encipher;
                reports.push_back(r);
            }
            parts.beginEntry();
            parts.table().push_back(writeEntryHeader(parts.file(), task->entry, entry.name, size,
                                                     blocks, entry.fileTime, options, reserved));
        }
        if (hasher) hasher->update(task->input.data(), task->input.size());
        EntryReport& r = reports.back();
        for (auto& payload : task->coded.payloads) {
            if (payload.empty() || payload.size() > kMaxStoredPayload)
                throw std::runtime_error("entry \"" + entry.name +
                                         "\" has a block payload of invalid size");
            if (!task->wholeFile && !task->reused) {
                r.storedSize += std::uint32_t(kBlockHeaderSize + payload.size());
                if (payload[0] == kPayloadLz)
                    ++r.lzBlocks;
                else
                    ++r.storedBlocks;
            }
            writeBlock(parts.file(), payload, blockOfEntry++, previous, options);
        }
        parts.grew(entry.name);
        if (parts.file().offset() > std::uint64_t(INT32_MAX))
            throw std::runtime_error("the archive would exceed 2 GiB (2,147,483,647 bytes)");
        return true;
    };
    // Tasks of tiny files cost more in bookkeeping than in bytes: their
    // number is bounded too.
    constexpr std::size_t kMaxTasks = 4096;
    constexpr std::size_t kCopyWindow = std::size_t(1) << 20;
    auto admit = [&](std::size_t bytes) {
        while (!pipeline.empty() &&
               (pipeline.inFlight() + bytes > kStreamWindow || pipeline.size() >= kMaxTasks))
            writeFront();
    };

    for (std::size_t i = 0; i < entries.size(); ++i) {
        const StreamEntry& entry = entries[i];
        if (entry.size > std::uint64_t(INT32_MAX))
            return "entry \"" + entry.name + "\" is larger than 2,147,483,647 bytes";
        if (entry.deleted) {
            if (entry.size != 0) return "deleted-file marker \"" + entry.name + "\" is not empty";
            // Its one payload needs no coding: it goes to the write queue as
            // it is, in order with the others.
            Task task;
            task.entry = i;
            task.coded.payloads.push_back({kPayloadDeleted});
            admit(1);
            pipeline.pushDone(std::move(task), 0);
            continue;
        }
        ReusedEntry reused;
        if (input.reuse(i, reused)) {
            // Copied blocks pass through the write queue in order with the
            // coded ones; the first carries the entry's report and digest.
            if (reused.blocks != blocksFor(std::size_t(entry.size)))
                return "entry \"" + entry.name +
                       "\": the block count to copy does not match its size";
            for (std::size_t k = 0; k < reused.blocks; ++k) {
                // Copied blocks are written soon after they are read: a small
                // window keeps their memory few pages, still in the cache.
                while (!pipeline.empty() && pipeline.inFlight() + kMaxStoredPayload > kCopyWindow)
                    writeFront();
                admit(kMaxStoredPayload);
                Task task;
                task.entry = i;
                task.block = k;
                task.reused = true;
                task.coded.payloads.emplace_back();
                if (!input.reusedBlock(i, k, task.coded.payloads[0], error)) return error;
                if (k == 0) {
                    task.coded.report = reused.report;
                    task.coded.report.blocks = std::uint32_t(reused.blocks);
                    task.content = reused.content;
                }
                const std::size_t from = k * kBlockSize;
                pipeline.pushDone(std::move(task), std::min<std::size_t>(
                                                       kBlockSize, std::size_t(entry.size) - from));
            }
            continue;
        }
        if (!input.open(i, error)) return error;
        const std::size_t size = std::size_t(entry.size);
        const std::size_t blocks = blocksFor(size);
        std::size_t done = 0;
        for (std::size_t k = 0; k < blocks; ++k) {
            Task task;
            task.entry = i;
            task.block = k;
            std::size_t n = std::min<std::size_t>(kBlockSize, size - done);
            if (k == 0) {
                // The first bytes tell whether the audio coder may take it.
                admit(n);
                task.input.resize(n);
                if (!input.read(task.input.data(), n, error)) return error;
                if (isWaveCandidate(task.input.data(), n, size)) {
                    admit(size);
                    task.wholeFile = true;
                    task.input.resize(size);
                    if (!input.read(task.input.data() + n, size - n, error)) return error;
                    done = size;
                    pipeline.push(std::move(task));
                    break;
                }
            } else {
                admit(n);
                task.input.resize(n);
                if (!input.read(task.input.data(), n, error)) return error;
            }
            done += n;
            pipeline.push(std::move(task));
        }
        if (!input.finish(error)) return error;
    }
    while (!pipeline.empty()) writeFront();
    endEntry();
    return {};
}

}  // namespace

WriteResult writeArchiveStreaming(const std::string& path, std::span<const StreamEntry> entries,
                                  EntryInput& input, const Options& options,
                                  const StreamHooks& hooks) {
    if (std::string problems = checkNamesOf(
            entries.size(), [&](std::size_t i) -> const std::string& { return entries[i].name; });
        !problems.empty())
        return failure("cannot build " + path + ": " + problems);
    // The temporary files go with `parts` on every early return and exception.
    try {
        WriteResult result;
        std::vector<Digest> contents(entries.size());
        const ReservedWords reserved(reservedSeed(
            entries.size(),
            [&](std::size_t i) {
                return std::tuple<const std::string&, std::uint64_t, std::uint64_t>(
                    entries[i].name, entries[i].fileTime, entries[i].size);
            },
            options));
        PartSet parts(path, options, hooks, reserved, contents);
        if (!parts.first().good()) return failure(parts.first().error());
        if (hooks.created) hooks.created(parts.first().output().temporaryPath());

        parts.table().reserve(entries.size());
        std::string error = streamEntries(parts, entries, input, options, hooks, reserved,
                                          result.entries, contents);
        if (!error.empty()) return failure(error);
        if (hooks.inputDone) hooks.inputDone();
        if (std::string bad = parts.commit(result); !bad.empty()) return failure(bad);
        result.ok = true;
        return result;
    } catch (const std::exception& e) {
        return failure(std::string("cannot build ") + path + ": " + e.what());
    }
}

}  // namespace zem::writer
