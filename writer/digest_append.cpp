// Appending the digest record to a finished archive (see digest.h).
//
// The record digests exactly what a reader will meet.  The entries and the
// table were hashed as they were written (OutputFile::cut), the header is
// read back, and the archive's digest comes from the comparison with the
// file being replaced when the two are equal.  Otherwise, or when a part
// was not hashed whole as written, or a signature needs its strong hash,
// the file is read back once (a single pass) for what is missing.
#include <algorithm>
#include <memory>
#include <vector>

#include "codec/format.h"
#include "writer/digest.h"
#include "writer/output_file.h"

namespace zem::writer {

std::string appendDigestRecord(OutputFile& file, DigestRecord record, const Signer* signer) {
    const std::string& path = file.finalPath();
    const std::uint64_t size = file.size();
    if (size > UINT32_MAX) return path + " is too large for a digest record";
    record.covered = std::uint32_t(size);

    // The parts, by offset: the header, every entry and the table, which the
    // writer lays out back to back.
    struct Part {
        std::uint64_t from, to;
        Digest* digest;
    };
    std::vector<Part> parts;
    parts.reserve(record.entries.size() + 2);
    parts.push_back({0, kHeaderDigestSize, &record.header});
    parts.push_back(
        {record.tableOffset, std::uint64_t(record.tableOffset) + record.tableSize, &record.table});
    for (EntryDigest& e : record.entries)
        parts.push_back({e.entryOffset, std::uint64_t(e.entryOffset) + e.storedSize, &e.stored});
    std::sort(parts.begin(), parts.end(),
              [](const Part& a, const Part& b) { return a.from < b.from; });
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::uint64_t limit = i + 1 < parts.size() ? parts[i + 1].from : size;
        if (parts[i].to > limit) return path + ": the archive's parts overlap";
    }

    // The parts hashed as they were written (both lists by offset), and the
    // header, which was written last, read back.
    bool partsKnown = size >= kHeaderDigestSize;
    if (partsKnown) {
        std::uint8_t header[kHeaderDigestSize];
        if (!file.readAt(0, header, sizeof header)) return file.error();
        record.header = digestOf(header);
    }
    const std::vector<OutputFile::Part>& hashed = file.parts();
    std::size_t h = 0;
    for (std::size_t i = 1; partsKnown && i < parts.size(); ++i) {
        const Part& p = parts[i];
        if (p.from == p.to) {
            *p.digest = DigestHasher().digest();
            continue;
        }
        while (h < hashed.size() && hashed[h].from < p.from) ++h;
        partsKnown = h < hashed.size() && hashed[h].from == p.from && hashed[h].to == p.to;
        if (partsKnown) *p.digest = hashed[h].digest;
    }

    // A signed record also holds a cryptographic hash of the same bytes.
    std::unique_ptr<StrongHasher> strong =
        signer && signer->strongHasher ? signer->strongHasher() : nullptr;
    if (signer && !strong) return "the signer gives no hash for the signed record";
    const std::optional<Digest> same = strong ? std::nullopt : file.digestIfSame();
    if (same && partsKnown) {
        record.archive = *same;
    } else {
        // One pass over the file feeds the archive's digest and, unless they
        // are known, for the bytes each part covers, the part's.
        std::vector<std::uint8_t> buffer(1u << 20);
        DigestHasher archive;
        std::unique_ptr<DigestHasher> part;
        std::size_t next = partsKnown ? parts.size() : 0;  // the first part not yet finished
        for (std::uint64_t at = 0; at < size;) {
            const auto n = std::size_t(std::min<std::uint64_t>(size - at, buffer.size()));
            if (!file.readAt(at, buffer.data(), n)) return file.error();
            archive.update(buffer.data(), n);
            if (strong) strong->update(buffer.data(), n);
            const std::uint64_t end = at + n;
            while (next < parts.size() && parts[next].from < end) {
                Part& p = parts[next];
                if (!part) part = std::make_unique<DigestHasher>();
                const std::uint64_t from = std::max(p.from, at), to = std::min(p.to, end);
                if (to > from) part->update(buffer.data() + (from - at), std::size_t(to - from));
                if (p.to > end) break;  // continues in the next piece
                *p.digest = part->digest();
                part.reset();
                ++next;
            }
            at = end;
        }
        // Parts of no bytes at the very end (an empty table).
        for (; next < parts.size(); ++next) *parts[next].digest = DigestHasher().digest();
        record.archive = archive.digest();
    }

    record.isSigned = signer != nullptr;
    record.version = signer ? kDigestVersionStrong : kDigestVersion;
    if (signer) {
        record.strong = strong->digest();
        record.publicKey = signer->publicKey;
        record.signature = signer->sign(signedPart(record));
    }
    const std::vector<std::uint8_t> bytes = encodeDigestRecord(record);
    if (!file.append(bytes.data(), bytes.size())) return file.error();
    if (size + bytes.size() > std::uint64_t(INT32_MAX))
        return "the archive would exceed 2 GiB (2,147,483,647 bytes)";
    return {};
}

}  // namespace zem::writer
