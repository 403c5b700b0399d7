// zem pack --update OLD (see update.h): the plan, made before the first
// byte is written, and the copying of OLD's blocks as the writer asks.
//
// Every OLD entry chosen is checked before it is chosen: its block chain
// lies back to back from its name to the end its digest item gives, and its
// stored bytes match their digest.  A damaged entry is left alone and its
// file coded.  The bytes are hashed again as they are copied, so that an
// OLD changed in between stops the pack instead of slipping into it.
#include "update.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "archive_access.h"
#include "codec/cipher.h"
#include "codec/format.h"
#include "failure.h"
#include "keys.h"
#include "names.h"

namespace zem::cli {
namespace fs = std::filesystem;

namespace {

const char* compressionName(writer::Compression c) {
    return c == writer::Compression::Store  ? "--store"
           : c == writer::Compression::Best ? "--best"
                                            : "the default compression";
}

}  // namespace

struct UpdateInput::OldArchive {
    std::unique_ptr<InspectedArchive> archive;
    std::vector<inspect::EntryInfo> entries;  // table order, as the record's items
    writer::DigestRecord record;
    std::ifstream file;
    std::uint64_t base = 0;  // where the archive starts in its file (appended: > 0)
    std::uint32_t key0 = 0, key1 = 0;
    std::uint64_t contentSeed = 0;
    bool waveReusable = false;
    std::vector<signed char> intact;  // per entry: -1 not checked yet, 0 damaged, 1 intact
};

UpdateInput::UpdateInput(const std::string& oldPath, const KeyOptions& oldKeys,
                         const writer::Options& options, writer::EntryInput& files)
    : oldPath_(oldPath), options_(options), files_(files) {
    auto old = std::make_unique<OldArchive>();
    try {
        old->archive = std::make_unique<InspectedArchive>(oldPath, oldKeys);
        old->entries = old->archive->entries();
    } catch (const Failure& failure) {
        summary_.notes.push_back(failure.message + ": every file coded afresh");
        return;
    }
    old_ = std::move(old);  // its names count what is new and what is dropped
    if (std::string why = usable(oldKeys); !why.empty())
        summary_.notes.push_back(oldPath + why + ": every file coded afresh");
    else
        reusable_ = true;
}

// Empty when OLD's entries may be copied, else why not (after OLD's name).
std::string UpdateInput::usable(const KeyOptions& oldKeys) {
    OldArchive& old = *old_;
    const ArchiveDigests& digests = old.archive->digests();
    if (!digests.present())
        return digests.state == ArchiveDigests::State::Absent ? " has no digest record"
               : digests.state == ArchiveDigests::State::Unknown
                   ? " has a digest record of a later version"
                   : ": its digest record is damaged (" + digests.problem + ")";
    old.record = digests.record;
    if (old.entries.size() != old.record.entries.size())
        return ": its digest record does not describe its entries";
    const writer::CodingSettings settings = writer::codingSettingsOf(old.record.coding);
    if (!settings.recorded) return " does not record how it was coded (packed before --update)";
    if (settings.generation != writer::kCoderGeneration)
        return " was coded by another version of the coders";
    if (settings.compression != options_.compression)
        return std::string(" was packed with ") + compressionName(settings.compression) +
               ", this pack uses " + compressionName(options_.compression);
    std::error_code ec;
    const std::uint64_t physical = fs::file_size(pathFromUtf8(oldPath_), ec);
    old.file.open(pathFromUtf8(oldPath_), std::ios::binary);
    if (ec || !old.file || physical < old.archive->inspection().fileSize())
        return ": cannot be read";
    old.base = physical - old.archive->inspection().fileSize();
    old.key0 = oldKeys.key0();
    old.key1 = oldKeys.key1();
    old.contentSeed = writer::contentSeed(old.key0, old.key1);
    old.intact.assign(old.entries.size(), -1);

    const bool lossyNow = options_.audio == writer::AudioMode::Lossy;
    old.waveReusable = !settings.lossyAudio && !lossyNow;
    if (settings.lossyAudio != lossyNow)
        summary_.notes.push_back(oldPath_ +
                                 " was packed with other audio options: wave files coded afresh");
    else if (lossyNow)
        summary_.notes.push_back(
            "wave files coded afresh: a lossy entry's digest is of its coding, not of the file");
    return {};
}

UpdateInput::~UpdateInput() = default;

void UpdateInput::close() {
    if (old_) {
        old_->file.close();
        old_->archive.reset();
    }
}

bool UpdateInput::readOld(std::uint64_t offset, std::uint8_t* out, std::size_t n) {
    std::ifstream& in = old_->file;
    in.clear();
    in.seekg(std::streamoff(old_->base + offset));
    if (!in.read(reinterpret_cast<char*>(out), std::streamsize(n))) return false;
    summary_.oldBytesRead += n;
    return true;
}

// An entry is copied only when its chain lies back to back from its name to
// the end of its stored bytes, and those bytes match their digest.
bool UpdateInput::storedIntact(std::size_t index) {
    signed char& verdict = old_->intact[index];
    if (verdict >= 0) return verdict == 1;
    verdict = 0;
    const inspect::EntryInfo& entry = old_->entries[index];
    const writer::EntryDigest& item = old_->record.entries[index];
    const auto& blocks = entry.blocks();
    const std::uint64_t from = entry.table.entryOffset, to = from + item.storedSize;
    std::uint64_t at = entry.table.dataOffset;
    bool laid = item.entryOffset == from && !blocks.empty() && blocks.size() == entry.blockCount;
    for (const inspect::BlockInfo& b : blocks) {
        laid = laid && b.offset == at;
        at += kBlockHeaderSize + std::uint64_t(b.storedSize);
    }
    if (!laid || at != to) {
        ++summary_.damaged;
        return false;
    }
    writer::DigestHasher hasher;
    std::vector<std::uint8_t>& buffer = checkBuffer_;
    buffer.resize(std::size_t(std::min<std::uint64_t>(std::uint64_t(1) << 20, to - from)));
    for (std::uint64_t p = from; p < to;) {
        const auto n = std::size_t(std::min<std::uint64_t>(buffer.size(), to - p));
        if (!readOld(p, buffer.data(), n)) {
            ++summary_.damaged;
            return false;
        }
        hasher.update(buffer.data(), n);
        p += n;
    }
    if (hasher.digest() != item.stored) {
        ++summary_.damaged;
        return false;
    }
    verdict = 1;
    return true;
}

void UpdateInput::plan(const std::vector<SourceFile>& files,
                       const std::function<void(std::uint64_t)>& hashed) {
    choices_.assign(files.size(), {});
    std::unordered_map<std::string, std::size_t> oldByName;
    // OLD's entries by size and content digest.
    std::map<std::pair<std::uint32_t, writer::Digest>, std::vector<std::size_t>> byContent;
    std::unordered_set<std::uint32_t> sizes;
    if (old_) {
        for (std::size_t e = 0; e < old_->entries.size(); ++e)
            oldByName.emplace(upperAscii(old_->entries[e].name), e);
    }
    if (reusable_) {
        for (std::size_t e = 0; e < old_->entries.size(); ++e) {
            // A deleted-file marker holds the digest of no bytes, as an
            // empty file does, but its block is no empty file's.
            if (old_->entries[e].deletedMarker()) continue;
            byContent[{old_->entries[e].size, old_->record.entries[e].content}].push_back(e);
            sizes.insert(old_->entries[e].size);
        }
    }
    const std::uint64_t newSeed = writer::contentSeed(options_.keys.key0(), options_.keys.key1());
    std::unordered_set<std::string> present;
    std::vector<std::uint8_t> buffer(std::size_t(1) << 20);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const SourceFile& f = files[i];
        const std::string upper = upperAscii(f.name);
        present.insert(upper);
        const auto named = oldByName.find(upper);
        auto coded = [&] {
            ++summary_.coded;
            if (named == oldByName.end()) ++summary_.added;
            summary_.codedBytes += f.size;
        };
        if (!reusable_ || f.size > UINT32_MAX || !sizes.count(std::uint32_t(f.size))) {
            coded();
            continue;
        }
        // Read and hash, with OLD's key words and, when they differ, this
        // archive's.  A file that cannot be read is coded: the writer then
        // says why it cannot read it either.
        std::ifstream in(fs::path(f.path), std::ios::binary);
        writer::DigestHasher oldHash(old_->contentSeed), newHash(newSeed);
        const bool twoSeeds = newSeed != old_->contentSeed;
        std::uint8_t head[12] = {};
        std::size_t headBytes = 0;
        std::uint64_t done = 0;
        while (in && done < f.size) {
            const auto n = std::size_t(std::min<std::uint64_t>(buffer.size(), f.size - done));
            if (!in.read(reinterpret_cast<char*>(buffer.data()), std::streamsize(n))) break;
            if (done == 0) {
                headBytes = std::min<std::size_t>(n, sizeof head);
                std::memcpy(head, buffer.data(), headBytes);
            }
            oldHash.update(buffer.data(), n);
            if (twoSeeds) newHash.update(buffer.data(), n);
            done += n;
            summary_.hashedBytes += n;
            if (hashed) hashed(n);
        }
        if (done != f.size || (in.peek(), !in.eof())) {
            coded();
            continue;
        }
        if (!old_->waveReusable && writer::isWaveCandidate(head, headBytes, f.size)) {
            coded();
            continue;
        }
        const auto found = byContent.find({std::uint32_t(f.size), oldHash.digest()});
        std::size_t chosen = SIZE_MAX;
        if (found != byContent.end()) {
            // The entry of the same name first: it is the one a rename left alone.
            std::vector<std::size_t> candidates = found->second;
            std::stable_partition(candidates.begin(), candidates.end(), [&](std::size_t e) {
                return named != oldByName.end() && named->second == e;
            });
            for (std::size_t e : candidates)
                if (storedIntact(e)) {
                    chosen = e;
                    break;
                }
        }
        if (chosen == SIZE_MAX) {
            coded();
            continue;
        }
        choices_[i].entry = chosen;
        choices_[i].content = twoSeeds ? newHash.digest() : oldHash.digest();
        ++summary_.reused;
    }
    summary_.namesKnown = old_ != nullptr;
    for (const auto& [name, e] : oldByName)
        if (!present.count(name)) ++summary_.dropped;
}

bool UpdateInput::reuse(std::size_t index, writer::ReusedEntry& out) {
    if (!reusable_ || index >= choices_.size() || choices_[index].entry == SIZE_MAX) return false;
    const inspect::EntryInfo& entry = old_->entries[choices_[index].entry];
    out.blocks = entry.blocks().size();
    out.content = choices_[index].content;
    out.report.size = entry.size;
    out.report.storedSize = std::uint32_t(std::min<std::uint64_t>(entry.chainBytes, UINT32_MAX));
    if (entry.chain) {
        out.report.storedBlocks = entry.chain->stored;
        out.report.lzBlocks = entry.chain->lz;
        out.report.audioBlocks = entry.chain->audio;
    }
    return true;
}

bool UpdateInput::reusedBlock(std::size_t index, std::size_t k, std::vector<std::uint8_t>& payload,
                              std::string& error) {
    const std::size_t e = choices_[index].entry;
    const inspect::EntryInfo& entry = old_->entries[e];
    const auto& blocks = entry.blocks();
    const std::string changed = oldPath_ + ": " + entry.name + ": changed while being copied";
    if (k == 0) {
        copying_ = std::make_unique<writer::DigestHasher>();
        std::vector<std::uint8_t> head(entry.table.dataOffset - entry.table.entryOffset);
        if (!readOld(entry.table.entryOffset, head.data(), head.size())) {
            error = changed;
            return false;
        }
        copying_->update(head.data(), head.size());
    }
    if (k >= blocks.size() || !copying_) {
        error = changed;
        return false;
    }
    const inspect::BlockInfo& block = blocks[k];
    std::vector<std::uint8_t> stored(kBlockHeaderSize + block.storedSize);
    if (!readOld(block.offset, stored.data(), stored.size()) ||
        (loadLe32(stored.data()) & 0xFFFF) != block.storedSize) {
        error = changed;
        return false;
    }
    copying_->update(stored.data(), stored.size());
    payload.assign(stored.begin() + kBlockHeaderSize, stored.end());
    // Back to the plain payload: OLD's scheme undone, the writer applies this one's.
    if (entry.enciphered)
        cipherBuffer(payload.data(), std::uint32_t(payload.size()), old_->key0, old_->key1);
    else if (k == 0 && !payload.empty() && payload[0] >= kPayloadAudioFirst)
        cipherBuffer(payload.data() + 1,
                     std::min<std::uint32_t>(kWaveHeaderSize, std::uint32_t(payload.size() - 1)),
                     old_->key0, old_->key1);
    if (k + 1 == blocks.size()) {
        const bool same = copying_->digest() == old_->record.entries[e].stored;
        copying_.reset();
        if (!same) {
            error = changed;
            return false;
        }
    }
    return true;
}

}  // namespace zem::cli
