// zem verify: checks an archive the way a host will read it.
//
// For every entry: it can be found (no earlier entry equal but for case),
// its block count matches its size, each block's previous-size field points
// back at the block before, each block decodes with the library's decoders
// to 32,768 bytes (the last to the rest), and zemRead delivers exactly those
// bytes.  The file table must be in ascending key order.  With --against,
// each entry is compared with the file it was packed from: byte for byte,
// or for lossy audio by signal-to-noise ratio; files of the folder missing
// from the archive are reported too.
//
// Before all that, the digest record: the stored bytes of the whole
// archive against the archive digest, and when they differ each part
// (header, table, every entry) against its own, so that every changed byte
// is found and named; then every entry's decoded bytes against its content
// digest, and with --public-key the record's signature.  An archive without
// a record gets only the checks of its geometry, and is told so.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <span>

#include "archive_access.h"
#include "commands.h"
#include "failure.h"
#include "folder_walk.h"
#include "formatting.h"
#include "names.h"
#include "patterns.h"
#include "progress.h"
#include "select.h"
#include "signing.h"
#include "writer/audio_encode.h"

namespace zem::cli {
namespace fs = std::filesystem;

namespace {

std::optional<std::vector<std::uint8_t>> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// The fmt fields and the samples of a wave file whose chunks are walked
// (the lossy coder keeps these and drops the rest); false when it has none.
bool waveSamples(const std::vector<std::uint8_t>& file, const std::uint8_t*& fmt,
                 std::span<const std::uint8_t>& data) {
    writer::WaveChunks chunks;
    if (!writer::findWaveChunks(file, chunks).empty()) return false;
    fmt = chunks.fmt.data();
    data = chunks.data;
    return true;
}

// Signal-to-noise ratio in dB of a decoded 16-bit wave file against its
// source, or NaN when the two do not hold the same 16-bit samples in the
// same format.  The source may carry chunks that the coder dropped.
double waveSnrDb(const std::vector<std::uint8_t>& source,
                 const std::vector<std::uint8_t>& decoded) {
    const std::uint8_t *sourceFmt, *decodedFmt;
    std::span<const std::uint8_t> a, b;
    if (!waveSamples(source, sourceFmt, a) || !waveSamples(decoded, decodedFmt, b) ||
        le16(sourceFmt + 14) != 16 || le16(decodedFmt + 14) != 16 ||
        std::memcmp(sourceFmt + 2, decodedFmt + 2, 12) != 0)  // channels to alignment
        return std::nan("");
    const std::uint32_t align = le16(sourceFmt + 12);
    if (align == 0 || b.size() != a.size() - a.size() % align) return std::nan("");
    double signal = 0, noise = 0;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        const double x = std::int16_t(std::uint16_t(le16(&a[i])));
        const double y = std::int16_t(std::uint16_t(le16(&b[i])));
        signal += x * x;
        noise += (x - y) * (x - y);
    }
    if (noise == 0) return INFINITY;
    if (signal == 0) return -INFINITY;
    return 10 * std::log10(signal / noise);
}

// The digest record's checks, each failure passed to `problem`: the record
// itself, the stored bytes part by part, that the record describes this
// file table, and the signature when a public key is given.  Without a
// record, bytes behind the last record that nothing reaches are reported:
// they are what is left of a record whose trailer was damaged.
template <typename Problem>
void checkDigestRecord(InspectedArchive& archive, const VerifyOptions& options, Problem&& problem) {
    const ArchiveDigests& digests = archive.digests();
    const auto& entries = archive.entries();
    const auto& table = archive.inspection().table();
    if (!options.publicKey.empty()) {
        const PublicKey key = loadPublicKey(options.publicKey);
        if (!digests.present() || !digests.record.isSigned)
            problem("no signature: the archive is not signed");
        else if (digests.record.publicKey != key)
            problem("signed with another key: public key " + fingerprint(digests.record.publicKey));
        else if (!signatureHolds(digests.record, key))
            problem("bad signature: the digest record is not the one that was signed");
        else if (!digests.record.hasStrong())
            problem(
                "signed the old way: the signature covers XXH3 digests only, which do not "
                "prove origin; sign the archive again with this version of zem");
        else if (!strongDigestHolds(archive.path(), digests.record))
            problem("bad signature: the archive's bytes are not the ones that were signed");
    }
    if (digests.state == ArchiveDigests::State::Damaged) {
        problem("damaged digest record: " + digests.problem);
        return;
    }
    if (digests.state == ArchiveDigests::State::Absent) {
        std::uint64_t end =
            std::uint64_t(archive.inspection().tableOffset()) + table.size() * kTableEntrySize;
        for (const inspect::EntryInfo& e : entries)
            end = std::max<std::uint64_t>(end, e.table.dataOffset + e.chainBytes);
        const std::uint64_t size = archive.inspection().fileSize();
        if (end < size)
            problem("bytes " + std::to_string(end) + "-" + std::to_string(size) +
                    " at the end are reached by no record");
        return;
    }
    if (!digests.present()) return;
    const writer::DigestRecord& record = digests.record;
    bool readable = true;
    for (const StoredMismatch& m : checkStoredBytes(archive.path(), record, readable)) {
        std::string part = m.part;
        if (m.entry && *m.entry < entries.size() &&
            entries[*m.entry].table.entryOffset == record.entries[*m.entry].entryOffset)
            part += " (" + entries[*m.entry].name + ")";
        problem(part + ": stored bytes " + std::to_string(m.from) + "-" + std::to_string(m.to) +
                " do not match their digest");
    }
    if (!readable) problem("the archive cannot be read to check its digests");
    bool describes = record.entries.size() == table.size() &&
                     record.tableOffset == archive.inspection().tableOffset() &&
                     record.tableSize == table.size() * kTableEntrySize;
    for (std::size_t i = 0; describes && i < table.size(); ++i)
        describes = record.entries[i].entryOffset == table[i].entryOffset;
    if (!describes) problem("the digest record does not describe this file table");
}

// The source file an entry was packed from, when the archive is compared
// with a folder.
struct Source {
    fs::path path;
    std::ifstream file;
    std::string problem;  // why the entry cannot be compared; empty when it can
};

// What the blocks of one entry showed: each decoded, the same bytes read
// through zemRead, and compared with the source file as they went.
struct BlockReading {
    bool chainOk = true, readOk = true, readSame = true, sourceSame = true;
};

// One run of zem verify: every check, the problems they found and the
// figures of the summary.
class Verification {
public:
    Verification(const VerifyOptions& options, InspectedArchive& archive)
        : options_(options),
          archive_(archive),
          against_(pathFromUtf8(options.against)),
          viaRead_(kBlockSize),
          fromSource_(kBlockSize) {}

    void problem(const std::string& message) {
        report(message);
        ++problems_;
    }
    std::size_t problems() const { return problems_; }

    // The digest record, timed for the summary.
    void checkDigests() {
        const auto digestStart = std::chrono::steady_clock::now();
        checkDigestRecord(archive_, options_, [this](const std::string& m) { problem(m); });
        digestTime_ += std::chrono::steady_clock::now() - digestStart;
    }

    void checkTableOrder() {
        const auto& table = archive_.inspection().table();
        for (std::size_t i = 1; i < table.size(); ++i) {
            if (table[i - 1].key > table[i].key)
                problem("file table out of key order at record " + std::to_string(i));
        }
    }

    // Every check of one entry: its geometry, its blocks, zemRead, its
    // content digest and, with --against, its source file.
    void checkEntry(const inspect::EntryInfo& e, Progress& progress) {
        const std::string& name = e.name;
        if (!archive_.reachable(e)) {
            problem(name + ": hidden by an earlier entry whose name differs only in case");
            return;
        }
        const std::uint64_t expectedBlocks =
            std::max<std::uint64_t>(1, (std::uint64_t(e.size) + kBlockSize - 1) / kBlockSize);
        if (e.blockCount != expectedBlocks) {
            problem(name + ": " + std::to_string(e.blockCount) + " blocks for " +
                    std::to_string(e.size) + " bytes (expected " + std::to_string(expectedBlocks) +
                    ")");
            return;
        }
        Source source = sourceOf(e);
        const bool compare = !options_.against.empty() && source.problem.empty();

        // A deleted-file marker: its one payload is its type byte alone, no
        // host can open it, and a folder compared with must not hold it.
        if (e.deletedMarker()) {
            if (e.blocks()[0].storedSize != 1)
                problem(name + ": a deleted-file marker that carries bytes");
            else if (compare)
                problem(name + ": recorded as deleted, but " + utf8FromPath(source.path) +
                        " exists");
            return;
        }

        std::int32_t handle;
        try {
            const auto openStart = std::chrono::steady_clock::now();
            handle = archive_.openEntry(e);
            libraryTime_ += std::chrono::steady_clock::now() - openStart;
        } catch (const Failure& failure) {
            problem(failure.message);
            return;
        }
        ContentCheck check = archive_.contentCheck(e);
        const BlockReading reading =
            readBlocks(e, handle, check, compare ? &source.file : nullptr, progress);
        zemClose(handle);
        if (!reading.chainOk) return;
        if (!reading.readOk) {
            problem(name + ": zemRead cannot read it in full");
            return;
        }
        if (!reading.readSame) {
            problem(name + ": zemRead delivers other bytes than its blocks decode to");
            return;
        }
        if (archive_.digests().present() && !check.matches()) {
            problem(name + ": content does not match its digest");
            return;
        }

        if (options_.against.empty()) return;
        if (!source.problem.empty()) {
            problem(source.problem);
            return;
        }
        // The source must also end where the entry does.
        if (reading.sourceSame && source.file.peek() == std::ifstream::traits_type::eof()) return;
        compareWaveWithSource(e, source.path);
    }

    // Files of the --against folder that the archive lacks (not asked of a
    // patch, which holds only what changed); `walk` is that folder's.
    void checkFolderHasNoMore(const FolderWalk& walk) {
        if (options_.against.empty() || options_.patch) return;
        for (const SourceFile& file : walk.files)
            if (!packedPaths_.count(file.name))
                problem(file.name + ": in " + options_.against + " but not in the archive");
    }

    void printSummary(std::size_t checked, std::size_t all, bool selectedAll, std::uint64_t total,
                      std::chrono::steady_clock::time_point started) const {
        const ArchiveDigests& digests = archive_.digests();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double rate =
            libraryTime_.count() > 0 ? double(libraryBytes_) / libraryTime_.count() : 0.0;
        std::printf("verified %zu entries, %s in %.2f s; zemRead %s/s", checked,
                    humanBytes(total).c_str(), seconds, humanBytes(std::uint64_t(rate)).c_str());
        if (digests.present()) std::printf("; digests %.2f s", digestTime_.count());
        if (!options_.against.empty())
            std::printf("; compared with %s", printable(options_.against).c_str());
        if (!selectedAll) std::printf(" (%zu of %zu selected)", checked, all);
        std::printf("\n");
        if (digests.state == ArchiveDigests::State::Absent)
            std::printf("no digest record: only the geometry could be checked\n");
        else if (digests.state == ArchiveDigests::State::Unknown)
            std::printf(
                "a digest record of a later version, not read: only the geometry could "
                "be checked\n");
        else if (digests.present() && digests.record.isSigned)
            std::printf("signed with public key %s%s%s\n",
                        fingerprint(digests.record.publicKey).c_str(),
                        digests.record.hasStrong() ? "" : ", the old way (XXH3 digests only)",
                        options_.publicKey.empty() ? " (not checked: see --public-key)" : "");
        if (lossyEntries_)
            std::printf("lossy audio: %zu entries, lowest SNR %s dB (%s)\n", lossyEntries_,
                        snrText(lowestSnr_, options_.minSnrDb).c_str(),
                        printable(lowestSnrName_).c_str());
        std::printf("%s\n", problems_ ? (std::to_string(problems_) + " problem(s)").c_str() : "OK");
        std::fflush(stdout);
    }

private:
    // The file `e` was packed from, opened, when comparing with a folder.
    Source sourceOf(const inspect::EntryInfo& e) {
        Source source;
        if (options_.against.empty()) return source;
        std::string why;
        const std::vector<std::string> parts = safeParts(e.name, why);
        if (parts.empty()) {
            source.problem = e.name + ": cannot be a file of the folder (" + why + ")";
            return source;
        }
        source.path = against_;
        std::string relative;
        for (const std::string& part : parts) {
            source.path /= pathFromUtf8(part);
            relative += (relative.empty() ? "" : "/") + part;
        }
        packedPaths_.insert(relative);
        source.file.open(source.path, std::ios::binary);
        if (!source.file) source.problem = e.name + ": no file " + utf8FromPath(source.path);
        return source;
    }

    // The entry is checked block by block, so that memory stays bounded
    // whatever its size: each block as the decoders give it, the same bytes
    // through zemRead (open as `handle`) as a host reads them, the content
    // digest, and the source file when comparing with a folder.  A chain
    // that breaks is reported here.
    BlockReading readBlocks(const inspect::EntryInfo& e, std::int32_t handle, ContentCheck& check,
                            std::ifstream* source, Progress& progress) {
        BlockReading reading;
        waveHeader_.clear();
        const auto& blocks = e.blocks();
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            if (k > 0 && blocks[k].prevSize != blocks[k - 1].storedSize) {
                problem(e.name + ": block " + std::to_string(k) +
                        " does not point back at the block before it");
                reading.chainOk = false;
                break;
            }
            if (archive_.inspection().decodeBlock(e, k, block_, waveHeader_) !=
                inspect::Status::Ok) {
                problem(archive_.inspection().problem());
                reading.chainOk = false;
                break;
            }
            const std::uint64_t expected =
                k + 1 < blocks.size() ? kBlockSize : e.size - std::uint64_t(k) * kBlockSize;
            if (block_.size() != expected) {
                problem(e.name + ": block " + std::to_string(k) + " decodes to " +
                        std::to_string(block_.size()) + " bytes, expected " +
                        std::to_string(expected));
                reading.chainOk = false;
                break;
            }
            const auto n = std::uint32_t(block_.size());
            if (reading.readOk) {
                const auto readStart = std::chrono::steady_clock::now();
                std::uint32_t got = 0;
                while (got < n) {
                    const std::int32_t r = zemRead(handle, viaRead_.data() + got, n - got);
                    if (r <= 0 || std::uint32_t(r) > n - got) break;
                    got += std::uint32_t(r);
                }
                libraryTime_ += std::chrono::steady_clock::now() - readStart;
                libraryBytes_ += got;
                reading.readOk = got == n;
                if (reading.readOk && std::memcmp(viaRead_.data(), block_.data(), n) != 0)
                    reading.readSame = false;
            }
            progress.add(n);
            const auto digestStart = std::chrono::steady_clock::now();
            check.update(block_.data(), n);
            digestTime_ += std::chrono::steady_clock::now() - digestStart;
            if (source && reading.sourceSame) {
                source->read(reinterpret_cast<char*>(fromSource_.data()), n);
                reading.sourceSame = std::uint32_t(source->gcount()) == n &&
                                     std::memcmp(fromSource_.data(), block_.data(), n) == 0;
            }
        }
        if (reading.chainOk && reading.readOk) {
            std::uint8_t extra;
            reading.readOk = zemRead(handle, &extra, 1) == 0;
        }
        return reading;
    }

    // An entry that differs from its source passes only as lossy audio
    // close enough to it: only then is it read whole, for its SNR.
    void compareWaveWithSource(const inspect::EntryInfo& e, const fs::path& source) {
        double snr = std::nan("");
        if (e.audio()) {
            std::vector<std::uint8_t> decoded;
            const auto whole = readFile(source);
            if (whole && archive_.decodeEntry(e, [&](const std::uint8_t* p, std::uint32_t n) {
                    decoded.insert(decoded.end(), p, p + n);
                }))
                snr = waveSnrDb(*whole, decoded);
        }
        if (std::isnan(snr)) {
            problem(e.name + ": differs from " + utf8FromPath(source));
            return;
        }
        ++lossyEntries_;
        if (snr < lowestSnr_) {
            lowestSnr_ = snr;
            lowestSnrName_ = e.name;
        }
        if (snr < options_.minSnrDb)
            problem(e.name + ": lossy audio too far from the source: " +
                    snrBelowText(snr, options_.minSnrDb));
    }

    const VerifyOptions& options_;
    InspectedArchive& archive_;
    const fs::path against_;
    std::size_t problems_ = 0;
    std::chrono::duration<double> digestTime_{0}, libraryTime_{0};
    std::uint64_t libraryBytes_ = 0;
    std::size_t lossyEntries_ = 0;
    double lowestSnr_ = INFINITY;
    std::string lowestSnrName_;
    std::set<std::string> packedPaths_;
    std::vector<std::uint8_t> block_, waveHeader_, viaRead_, fromSource_;
};

}  // namespace

int runVerify(const VerifyOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    if (!options.publicKey.empty()) requireSigning();
    InspectedArchive archive(options.archive, options.keys);
    const auto& all = archive.entries();
    // With names, only the entries they select are checked; --exclude
    // applies to the comparison with the folder below.
    Selection selection(options.names, {});
    const std::vector<const inspect::EntryInfo*> entries = selection.pick(all);

    Verification verification(options, archive);
    verification.checkDigests();
    verification.checkTableOrder();
    std::error_code ec;
    if (!options.against.empty() && !fs::is_directory(pathFromUtf8(options.against), ec))
        throw Failure{kExitUsage, options.against + ": not a folder"};
    // The folder is walked first: one that cannot be read fails the check
    // before any entry is.
    FolderWalk walk;
    if (!options.against.empty() && !options.patch)
        walk = walkFolder(pathFromUtf8(options.against),
                          {options.excludes, options.skipUnreadable, {}});

    std::uint64_t total = 0;
    for (const auto* e : entries) total += e->size;
    Progress progress(options.progress, "verifying", total);
    for (const inspect::EntryInfo* entry : entries) verification.checkEntry(*entry, progress);
    verification.checkFolderHasNoMore(walk);
    progress.finish();

    if (!options.quiet) {
        verification.printSummary(entries.size(), all.size(), selection.all(), total, started);
        if (const std::string skipped = skippedSummary(walk); !skipped.empty())
            std::printf("%s\n", skipped.c_str());
    }
    return verification.problems() ? kExitCheckFailed : kExitOk;
}

}  // namespace zem::cli
