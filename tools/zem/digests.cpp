// The tool's side of the digest record (see digests.h).
#include "digests.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "codec/format.h"
#include "inspect/inspect.h"
#include "names.h"

namespace zem::cli {
namespace {

bool readAt(std::ifstream& in, std::uint64_t offset, std::uint8_t* buffer, std::size_t n) {
    in.clear();
    in.seekg(std::streamoff(offset));
    return bool(in.read(reinterpret_cast<char*>(buffer), std::streamsize(n)));
}

// Digests [from, from + size) of `in`, or nothing when it cannot be read.
std::optional<writer::Digest> digestRange(std::ifstream& in, std::uint64_t from, std::uint64_t size,
                                          std::vector<std::uint8_t>& buffer) {
    writer::DigestHasher hasher;
    while (size > 0) {
        const auto n = std::size_t(std::min<std::uint64_t>(size, buffer.size()));
        if (!readAt(in, from, buffer.data(), n)) return std::nullopt;
        hasher.update(buffer.data(), n);
        from += n;
        size -= n;
    }
    return hasher.digest();
}

// Where the archive whose record covers `covered` bytes starts in the file:
// 0, or later for an archive appended to another file (the record and its
// trailer end the file, the archive's `covered` bytes lie right before).
std::uint64_t archiveStart(std::ifstream& in, std::uint64_t covered) {
    in.clear();
    in.seekg(0, std::ios::end);
    const std::uint64_t size = std::uint64_t(in.tellg());
    std::uint8_t trailer[writer::kDigestTrailerSize];
    if (size < sizeof trailer || !readAt(in, size - sizeof trailer, trailer, sizeof trailer))
        return 0;
    const std::uint64_t archive = covered + std::uint64_t(loadLe32(trailer)) + sizeof trailer;
    return archive <= size ? size - archive : 0;
}

}  // namespace

ArchiveDigests loadDigests(const std::string& path, bool whole) {
    ArchiveDigests result;
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(pathFromUtf8(path), ec);
    std::ifstream in(pathFromUtf8(path), std::ios::binary);
    if (ec || !in || size < writer::kDigestTrailerSize) return result;
    std::uint8_t trailer[writer::kDigestTrailerSize];
    if (!readAt(in, size - sizeof trailer, trailer, sizeof trailer)) return result;
    const auto location = writer::locateDigestRecord(trailer, size);
    if (!location) {
        // A trailer's magic with a size that cannot be is damage, not absence.
        if (std::equal(trailer + 4, trailer + 8, writer::kDigestTrailerMagic)) {
            result.state = ArchiveDigests::State::Damaged;
            result.problem = "the digest trailer names no possible record";
        }
        return result;
    }
    result.location = *location;
    if (!whole) {
        result.whole = false;
        result.state = ArchiveDigests::State::Present;
        return result;
    }
    // An archive appended to other bytes (the file does not start with the
    // magic) counts its offsets, the record's own included, from its first
    // byte: the record is then checked at its place in the archive.
    writer::DigestLocation inArchive = *location;
    std::uint8_t head[kDigestRecordCoveredAt + 4];
    if (inspect::archiveStart(pathFromUtf8(path)) != std::optional<std::uint64_t>(0) &&
        readAt(in, location->offset, head, sizeof head)) {
        const std::uint32_t covered = loadLe32(head + kDigestRecordCoveredAt);
        if (covered <= location->offset) inArchive.offset = covered;
    }
    result.state = ArchiveDigests::State::Damaged;
    bool unknownVersion = false;
    auto record = writer::readDigestRecord(
        [&](std::uint64_t offset, std::uint8_t* out, std::size_t n) {
            return readAt(in, location->offset + offset, out, n);
        },
        inArchive, result.problem, unknownVersion);
    if (unknownVersion) result.state = ArchiveDigests::State::Unknown;
    if (!record) return result;
    result.record = std::move(*record);
    result.state = ArchiveDigests::State::Present;
    return result;
}

std::optional<writer::Digest> entryContentDigest(const std::string& path,
                                                 const ArchiveDigests& digests, std::size_t index,
                                                 std::uint32_t entryOffset) {
    if (!digests.present()) return std::nullopt;
    std::ifstream in(pathFromUtf8(path), std::ios::binary);
    std::string problem;
    bool unknownVersion = false;  // as a damaged record: no check
    const auto item = writer::readEntryDigest(
        [&](std::uint64_t offset, std::uint8_t* out, std::size_t n) {
            return readAt(in, digests.location.offset + offset, out, n);
        },
        digests.location, index, problem, unknownVersion);
    if (!item) return std::nullopt;  // damaged or later: as when read whole, no check
    // A record that does not describe this entry cannot vouch for it.
    if (item->entryOffset != entryOffset) return writer::Digest{};
    return item->content;
}

bool readCoveredBytes(const std::string& path, const writer::DigestRecord& record,
                      const std::function<void(const std::uint8_t*, std::size_t)>& take) {
    std::ifstream in(pathFromUtf8(path), std::ios::binary);
    std::vector<std::uint8_t> buffer(1u << 20);
    std::uint64_t from = archiveStart(in, record.covered), size = record.covered;
    while (size > 0) {
        const auto n = std::size_t(std::min<std::uint64_t>(size, buffer.size()));
        if (!readAt(in, from, buffer.data(), n)) return false;
        take(buffer.data(), n);
        from += n;
        size -= n;
    }
    return true;
}

bool archiveIntact(const std::string& path, const writer::DigestRecord& record) {
    writer::DigestHasher hasher;
    return readCoveredBytes(
               path, record,
               [&](const std::uint8_t* bytes, std::size_t n) { hasher.update(bytes, n); }) &&
           hasher.digest() == record.archive;
}

std::vector<StoredMismatch> checkStoredBytes(const std::string& path,
                                             const writer::DigestRecord& record, bool& ok) {
    std::vector<StoredMismatch> mismatches;
    std::ifstream in(pathFromUtf8(path), std::ios::binary);
    std::vector<std::uint8_t> buffer(1u << 20);
    ok = bool(in);
    const std::uint64_t base = archiveStart(in, record.covered);
    const auto whole = digestRange(in, base, record.covered, buffer);
    if (!whole) ok = false;
    if (!ok || *whole == record.archive) return mismatches;

    // Something changed: find which parts.  Bytes that no part covers are
    // checked as one more part, so that every change is named somewhere.
    struct Part {
        std::string name;
        std::optional<std::size_t> entry;
        std::uint64_t from, size;
        const writer::Digest* digest;
    };
    std::vector<Part> parts = {
        {"the archive header", {}, 0, writer::kHeaderDigestSize, &record.header},
        {"the file table", {}, record.tableOffset, record.tableSize, &record.table}};
    for (std::size_t i = 0; i < record.entries.size(); ++i) {
        const writer::EntryDigest& e = record.entries[i];
        parts.push_back({"entry " + std::to_string(i), i, e.entryOffset, e.storedSize, &e.stored});
    }
    // A sound record's parts do not overlap; parts that add up to more than
    // the file would make this loop cost more than one pass over it.
    std::uint64_t total = 0;
    for (const Part& p : parts) total += p.size;
    if (total > record.covered) {
        mismatches.push_back(
            {"the archive (its digest record claims overlapping parts)", {}, 0, record.covered});
        return mismatches;
    }
    for (const Part& p : parts) {
        const std::uint64_t end = std::min<std::uint64_t>(p.from + p.size, record.covered);
        const auto digest = p.from <= end ? digestRange(in, base + p.from, end - p.from, buffer)
                                          : std::optional<writer::Digest>{};
        if (!digest || end != p.from + p.size || *digest != *p.digest)
            mismatches.push_back({p.name, p.entry, p.from, p.from + p.size});
    }
    if (mismatches.empty()) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;
        for (const Part& p : parts) covered.emplace_back(p.from, p.from + p.size);
        std::sort(covered.begin(), covered.end());
        std::uint64_t at = 0;
        for (auto [from, to] : covered) {
            if (from > at) mismatches.push_back({"bytes outside every record", {}, at, from});
            at = std::max(at, to);
        }
        if (at < record.covered)
            mismatches.push_back({"bytes outside every record", {}, at, record.covered});
        if (mismatches.empty())
            mismatches.push_back({"the archive (no single part)", {}, 0, record.covered});
    }
    return mismatches;
}

ContentCheck::ContentCheck(const ArchiveDigests& digests, std::size_t entry,
                           std::uint32_t entryOffset, std::uint32_t key0, std::uint32_t key1) {
    if (!digests.present()) return;
    const auto& entries = digests.record.entries;
    if (entry < entries.size() && entries[entry].entryOffset == entryOffset) {
        expected_ = entries[entry].content;
    } else {
        // A record that does not describe this entry cannot vouch for it.
        expected_ = writer::Digest{};
    }
    hasher_ = std::make_unique<writer::DigestHasher>(writer::contentSeed(key0, key1));
}

ContentCheck::ContentCheck(std::optional<writer::Digest> expected, std::uint32_t key0,
                           std::uint32_t key1)
    : expected_(expected) {
    if (expected_)
        hasher_ = std::make_unique<writer::DigestHasher>(writer::contentSeed(key0, key1));
}

bool ContentCheck::matches() const { return !hasher_ || hasher_->digest() == *expected_; }

}  // namespace zem::cli
