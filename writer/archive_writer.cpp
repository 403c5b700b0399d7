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
// the entries and the keys, and nothing depends on the clock or on the
// number of jobs, so the same input always gives the same bytes.  The
// digest record (digest.h) follows the table.
#include "writer/archive_writer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "codec/block_decode.h"
#include "codec/cipher.h"
#include "codec/format.h"

namespace zem::writer {
namespace {

LzLevel lzLevelOf(Compression c) { return c == Compression::Best ? LzLevel::Best : LzLevel::Fast; }

// Runs work(i) for every i below count on up to `jobs` threads.  The first
// exception a worker meets is passed on to the caller once all have ended.
template <typename Work>
void parallelFor(std::size_t count, unsigned jobs, Work&& work) {
    const std::size_t threads = std::min<std::size_t>(std::max(1u, jobs), count);
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) work(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    auto worker = [&] {
        try {
            for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
        } catch (...) {
            std::lock_guard<std::mutex> hold(failureLock);
            if (!failure) failure = std::current_exception();
            next.store(count);
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (auto& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
}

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
    return codeWaveFile(bytes, options.audio, lzLevelOf(options.compression));
}

void finishReport(CodedEntry& coded, std::span<const std::uint8_t> bytes, const Options& options) {
    EntryReport& r = coded.report;
    r.size = std::uint32_t(bytes.size());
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
        return false;
    }
    coded.payloads = std::move(audio.payloads);
    if (options.audio == AudioMode::Lossy) coded.report.snrDb = audio.snrDb;
    return true;
}

void codeBlocksInto(CodedEntry& coded, std::span<const std::uint8_t> bytes,
                    const Options& options) {
    const std::size_t count = blocksFor(bytes.size());
    coded.payloads.assign(count, {});
    parallelFor(count, options.jobs, [&](std::size_t k) {
        std::size_t from = k * kBlockSize;
        std::size_t n = std::min<std::size_t>(kBlockSize, bytes.size() - from);
        coded.payloads[k] = codeBlock(bytes.subspan(from, n), options.compression);
    });
}

// ----------------------------------------------------------------- names --

std::string upperName(const std::string& name) {
    std::string s = name;
    for (char& c : s) c = char(upperAscii(std::uint8_t(c)));
    return s;
}

std::string joinNames(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "\"" : ", \"") + n + "\"";
    return s;
}

// One line naming every entry the archive cannot hold, or empty.
std::string checkNames(std::span<const EntrySource> entries) {
    std::size_t empty = 0;
    std::vector<std::string> tooLong;
    std::map<std::string, std::vector<std::string>> byUpper;
    for (const auto& e : entries) {
        if (e.name.empty())
            ++empty;
        else if (e.name.size() > kMaxNameLength)
            tooLong.push_back(e.name);
        else
            byUpper[upperName(e.name)].push_back(e.name);
    }
    std::string problems;
    auto add = [&](const std::string& p) { problems += (problems.empty() ? "" : "; ") + p; };
    if (empty) add(std::to_string(empty) + " entry name(s) empty");
    if (!tooLong.empty()) add("names of 260 bytes or more: " + joinNames(tooLong));
    std::vector<std::string> clashes;
    for (const auto& [upper, names] : byUpper)
        if (names.size() > 1) clashes.push_back(joinNames(names));
    if (!clashes.empty()) {
        std::string s = "names equal but for case: ";
        for (std::size_t i = 0; i < clashes.size(); ++i) s += (i ? " / " : "") + clashes[i];
        add(s);
    }
    return problems;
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

class ArchiveFile {
public:
    explicit ArchiveFile(const std::string& path)
        : out_(path, std::ios::binary | std::ios::trunc) {}
    bool good() const { return bool(out_); }
    std::uint64_t offset() const { return offset_; }
    void write(const std::vector<std::uint8_t>& bytes) {
        out_.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        offset_ += bytes.size();
    }
    void rewriteHeader(const std::vector<std::uint8_t>& header) {
        out_.seekp(4);
        out_.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
    }
    bool close() {
        out_.close();
        return !out_.fail();
    }

private:
    std::ofstream out_;
    std::uint64_t offset_ = 0;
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

// Seed of the reserved words: the one given, or a digest of the entries
// (names, times and content digests); either mixed with the key words, so
// that the words reveal nothing to someone who knows the content alone.
std::optional<std::uint64_t> reservedSeed(std::span<const EntrySource> entries,
                                          const std::vector<Digest>& contents,
                                          const Options& options) {
    if (!options.randomReserved) return std::nullopt;
    std::vector<std::uint8_t> mix;
    if (options.seed) {
        put32(mix, std::uint32_t(*options.seed));
        put32(mix, std::uint32_t(*options.seed >> 32));
    } else {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            mix.insert(mix.end(), entries[i].name.begin(), entries[i].name.end());
            put32(mix, std::uint32_t(entries[i].fileTime));
            put32(mix, std::uint32_t(entries[i].fileTime >> 32));
            mix.insert(mix.end(), contents[i].begin(), contents[i].end());
        }
    }
    put32(mix, options.keys.key0());
    put32(mix, options.keys.key1());
    return hash64(mix, 0x7A656D2D73656564);
}

// Writes one entry at the file's current offset and returns its table record.
Placed writeEntry(ArchiveFile& file, const EntrySource& source, CodedEntry& coded,
                  const Options& options, std::size_t index, const ReservedWords& reserved) {
    const std::uint32_t key0 = options.keys.key0(), key1 = options.keys.key1();
    const auto nameLength = std::uint32_t(source.name.size());
    Placed placed{};
    placed.source = index;
    std::string upper = upperName(source.name);
    placed.key = entryKey(reinterpret_cast<const std::uint8_t*>(upper.data()), nameLength);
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
    put32(record, std::uint32_t(source.fileTime));
    put32(record, std::uint32_t(source.fileTime >> 32));
    put32(record, std::uint32_t(source.bytes.size()));
    put32(record, std::uint32_t(coded.payloads.size()));
    put32(record, nameLength | (options.encipher ? kEncipheredBit : 0));
    put32(record, reserved.word(index << 8 | 3));
    cipherBuffer(record.data(), kEntryHeaderSize, key0, key1);
    record.insert(record.end(), source.name.begin(), source.name.end());
    cipherBuffer(record.data() + kEntryHeaderSize, nameLength, key0, key1);
    file.write(record);

    std::uint64_t chain = 0;
    std::uint32_t previous = 0;
    for (std::size_t k = 0; k < coded.payloads.size(); ++k) {
        std::vector<std::uint8_t>& payload = coded.payloads[k];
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
        chain += kBlockHeaderSize + stored;
        std::vector<std::uint8_t>().swap(payload);  // written: its memory can go
    }
    placed.storedSize = std::uint32_t(kEntryHeaderSize + nameLength + chain);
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
    if (coded.payloads.size() != blocksFor(source.bytes.size()))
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

// The digest of what readers will decode from an entry: its bytes, unless
// its payloads do not give them back as they are (lossy audio, pre-coded
// payloads), in which case the payloads are decoded here, before they are
// enciphered.  A payload that does not decode leaves the digest of the
// bytes, which then tells readers that the entry is not what was meant.
Digest contentDigest(const EntrySource& source, const CodedEntry& coded, std::uint64_t seed) {
    if (source.precoded.empty() && std::isnan(coded.report.snrDb))
        return digestOf(source.bytes, seed);
    DigestHasher hasher(seed);
    std::vector<std::uint8_t> payload, decoded(kBlockSize), waveHeader;
    for (std::size_t k = 0; k < coded.payloads.size(); ++k) {
        payload = coded.payloads[k];
        // Keys of zero leave the plain payload (and its wave header) as it is.
        const Decoded n = decodeBlockPayload(
            payload.data(), std::uint32_t(payload.size()), std::uint32_t(k), {false, 0, 0},
            waveHeader.empty() ? nullptr : waveHeader.data(), decoded.data(), kBlockSize);
        if (!n) return digestOf(source.bytes, seed);
        if (k == 0 && payload[0] >= kPayloadAudioFirst && payload.size() > kWaveHeaderSize)
            waveHeader.assign(payload.begin() + 1, payload.begin() + 1 + kWaveHeaderSize);
        hasher.update(decoded.data(), *n);
    }
    return hasher.digest();
}

WriteResult writeCoded(const std::string& tempPath, std::span<const EntrySource> entries,
                       std::vector<CodedEntry>& coded, const Options& options) {
    // Content digests feed the record and the default seed.
    std::vector<Digest> contents(entries.size());
    if (options.digests || (options.randomReserved && !options.seed)) {
        const std::uint64_t contentKey = contentSeed(options.keys.key0(), options.keys.key1());
        for (std::size_t i = 0; i < entries.size(); ++i)
            contents[i] = contentDigest(entries[i], coded[i], contentKey);
    }
    const ReservedWords reserved(reservedSeed(entries, contents, options));
    ArchiveFile file(tempPath);
    if (!file.good()) return failure("cannot create " + tempPath);
    std::vector<std::uint8_t> start(kArchiveMagic, kArchiveMagic + 4);
    start.resize(4 + kArchiveHeaderSize);
    file.write(start);

    std::vector<Placed> table;
    table.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        table.push_back(writeEntry(file, entries[i], coded[i], options, i, reserved));
        if (file.offset() > std::uint64_t(INT32_MAX))
            return failure("the archive would exceed 2 GiB (2,147,483,647 bytes)");
    }
    std::stable_sort(table.begin(), table.end(),
                     [](const Placed& a, const Placed& b) { return a.key < b.key; });

    const std::uint64_t tableSize = std::uint64_t(table.size()) * kTableEntrySize;
    const std::uint64_t tableOffset = file.offset();
    if (tableOffset + tableSize > std::uint64_t(INT32_MAX))
        return failure("the archive would exceed 2 GiB (2,147,483,647 bytes)");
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
    file.write(records);

    std::vector<std::uint8_t> header;
    put32(header, reserved.word(std::uint64_t(1) << 40));
    put32(header, std::uint32_t(tableOffset));
    put32(header, std::uint32_t(tableSize));
    put32(header, reserved.word(std::uint64_t(2) << 40));
    cipherBuffer(header.data(), kArchiveHeaderSize, options.keys.key0(), options.keys.key1());
    file.rewriteHeader(header);
    if (!file.close()) return failure("cannot write " + tempPath);

    if (options.digests) {
        DigestRecord record;
        record.tableOffset = std::uint32_t(tableOffset);
        record.tableSize = std::uint32_t(tableSize);
        for (const Placed& p : table)
            record.entries.push_back({p.entryOffset, p.storedSize, {}, contents[p.source]});
        if (std::string error = appendDigestRecord(tempPath, std::move(record), options.signer);
            !error.empty())
            return failure(error);
    }

    WriteResult result;
    result.ok = true;
    return result;
}

}  // namespace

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

    const std::string tempPath = path + ".tmp";
    std::vector<CodedEntry> coded(entries.size());
    try {
        // Audio first, one entry per task; then every block of the other
        // entries is its own task, so that one large entry spreads over all
        // jobs too.  Results land by index: the output does not depend on
        // the number of jobs.
        std::vector<AudioCoding> audio(entries.size());
        parallelFor(entries.size(), options.jobs, [&](std::size_t i) {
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
        parallelFor(blocks.size(), options.jobs, [&](std::size_t t) {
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

        WriteResult written = writeCoded(tempPath, entries, coded, options);
        if (!written.ok) {
            std::error_code ignored;
            std::filesystem::remove(tempPath, ignored);
            return written;
        }
        std::error_code renameError;
        std::filesystem::rename(tempPath, path, renameError);
        if (renameError) {
            std::error_code ignored;
            std::filesystem::remove(tempPath, ignored);
            return failure("cannot replace " + path + ": " + renameError.message());
        }
        result.ok = true;
        return result;
    } catch (const std::exception& e) {
        std::error_code ignored;
        std::filesystem::remove(tempPath, ignored);
        return failure(std::string("cannot build ") + path + ": " + e.what());
    }
}

}  // namespace zem::writer
