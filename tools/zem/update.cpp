// zem pack --update OLD (see update.h): the plan, made before the first
// byte is written, and the copying of OLD's blocks as the writer asks.
//
// Every OLD entry is checked before it is copied: its block chain lies back
// to back from its name to the end its digest item gives, and its stored
// bytes match their digest.  A damaged entry is left alone and its file
// coded.  OLD is read ahead through a window in large sequential reads (the
// entries come in its own order when the names did not change); an entry
// checked in the window is copied from there, so nothing can change in
// between.  A larger one is hashed again as it is copied, so that an OLD
// changed in between stops the pack instead of slipping into it.
#include "update.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "archive_access.h"
#include "codec/block_decode.h"
#include "codec/cipher.h"
#include "codec/format.h"
#include "failure.h"
#include "keys.h"
#include "names.h"
#include "writer/part_files.h"

namespace zem::cli {
namespace fs = std::filesystem;

namespace {

// A source file opened for reading straight into the caller's buffer.
std::FILE* openFile(const SourceFile& f) {
#ifdef _WIN32
    std::FILE* in = _wfopen(f.path.c_str(), L"rb");
#else
    std::FILE* in = std::fopen(f.path.c_str(), "rb");
#endif
    if (in) std::setvbuf(in, nullptr, _IONBF, 0);
    return in;
}

// OLD is read ahead this much at a time; an entry whose stored bytes fit in
// kMaxWindow is held whole while it is checked and copied.
constexpr std::size_t kWindow = std::size_t(1) << 20;
constexpr std::size_t kMaxWindow = std::size_t(16) << 20;

const char* compressionName(writer::Compression c) {
    return c == writer::Compression::Store  ? "--store"
           : c == writer::Compression::Best ? "--best"
                                            : "the default compression";
}

}  // namespace

bool isWaveFile(const SourceFile& file) {
    std::FILE* in = openFile(file);
    if (!in) return true;
    std::uint8_t head[12];
    const std::size_t n = std::fread(head, 1, sizeof head, in);
    std::fclose(in);
    return writer::isWaveCandidate(head, n, file.size);
}

// OLD and, when it was written in parts, OLD.001, OLD.002, ... while they
// exist: each a whole archive, its entries copied from its own file.
struct UpdateInput::OldArchive {
    struct Part {
        std::string path;
        std::unique_ptr<InspectedArchive> archive;
        std::ifstream file;
        std::uint64_t size = 0;  // of the archive, from `base`
        std::uint64_t base = 0;  // where the archive starts in its file (appended: > 0)
        bool reusable = false;   // its entries may be copied
        bool lossyAudio = false;
    };
    std::vector<Part> parts;
    // Every part's entries, part after part, each in table order.
    std::vector<inspect::EntryInfo> entries;
    std::vector<std::uint32_t> partOf;       // per entry: its part
    std::vector<writer::EntryDigest> items;  // per entry of a reusable part: its digest item
    std::uint32_t key0 = 0, key1 = 0;
    std::uint64_t contentSeed = 0;
    bool waveReusable = false;
    std::vector<signed char> intact;  // per entry: -1 not checked yet, 0 damaged, 1 intact

    bool reusable(std::size_t entry) const { return parts[partOf[entry]].reusable; }
};

UpdateInput::UpdateInput(const std::string& oldPath, const KeyOptions& oldKeys,
                         const writer::Options& options, writer::EntryInput& files)
    : oldPath_(oldPath), options_(options), files_(files) {
    auto old = std::make_unique<OldArchive>();
    old->key0 = oldKeys.key0();
    old->key1 = oldKeys.key1();
    old->contentSeed = writer::contentSeed(old->key0, old->key1);
    for (std::size_t k = 0;; ++k) {
        OldArchive::Part part;
        part.path = k == 0 ? oldPath : writer::partPath(oldPath, k);
        if (k > 0 && !writer::fileAt(part.path).exists) break;
        std::vector<inspect::EntryInfo> entries;
        try {
            part.archive = std::make_unique<InspectedArchive>(part.path, oldKeys);
            entries = part.archive->entries();
        } catch (const Failure& failure) {
            if (k == 0) {
                summary_.notes.push_back(failure.message + ": every file coded afresh");
                return;
            }
            summary_.notes.push_back(failure.message + ": its files coded afresh");
            continue;
        }
        // Its names count what is new and what is dropped, whether or not
        // its entries may be copied.
        old->parts.push_back(std::move(part));
        const std::vector<writer::EntryDigest>* items = nullptr;
        if (std::string why = usable(*old, entries.size(), items); !why.empty())
            summary_.notes.push_back(old->parts.back().path + why +
                                     (k == 0 && !writer::fileAt(writer::partPath(oldPath, 1)).exists
                                          ? ": every file coded afresh"
                                          : ": its files coded afresh"));
        for (std::size_t e = 0; e < entries.size(); ++e) {
            old->partOf.push_back(std::uint32_t(old->parts.size() - 1));
            old->items.push_back(items ? (*items)[e] : writer::EntryDigest{});
            old->entries.push_back(std::move(entries[e]));
        }
        reusable_ = reusable_ || old->parts.back().reusable;
    }
    old->intact.assign(old->entries.size(), -1);
    const bool lossyNow = options_.audio == writer::AudioMode::Lossy;
    bool otherAudio = false;
    for (const OldArchive::Part& part : old->parts)
        otherAudio = otherAudio || (part.reusable && part.lossyAudio != lossyNow);
    old->waveReusable = !otherAudio && !lossyNow;
    if (otherAudio)
        summary_.notes.push_back(oldPath_ +
                                 " was packed with other audio options: wave files coded afresh");
    else if (lossyNow && reusable_)
        summary_.notes.push_back(
            "wave files coded afresh: a lossy entry's digest is of its coding, not of the file");
    old_ = std::move(old);
}

// Empty when the entries of OLD's last part may be copied (then `items`
// are their digest items), else why not (after the part's name).
std::string UpdateInput::usable(OldArchive& old, std::size_t entries,
                                const std::vector<writer::EntryDigest>*& items) {
    OldArchive::Part& part = old.parts.back();
    const ArchiveDigests& digests = part.archive->digests();
    if (!digests.present())
        return digests.state == ArchiveDigests::State::Absent ? " has no digest record"
               : digests.state == ArchiveDigests::State::Unknown
                   ? " has a digest record of a later version"
                   : ": its digest record is damaged (" + digests.problem + ")";
    if (entries != digests.record.entries.size())
        return ": its digest record does not describe its entries";
    const writer::CodingSettings settings = writer::codingSettingsOf(digests.record.coding);
    if (!settings.recorded) return " does not record how it was coded (packed before --update)";
    if (settings.generation != writer::kCoderGeneration)
        return " was coded by another version of the coders";
    if (settings.compression != options_.compression)
        return std::string(" was packed with ") + compressionName(settings.compression) +
               ", this pack uses " + compressionName(options_.compression);
    std::error_code ec;
    const std::uint64_t physical = fs::file_size(pathFromUtf8(part.path), ec);
    part.file.open(pathFromUtf8(part.path), std::ios::binary);
    if (ec || !part.file || physical < part.archive->inspection().fileSize())
        return ": cannot be read";
    part.size = part.archive->inspection().fileSize();
    part.base = physical - part.size;
    part.lossyAudio = settings.lossyAudio;
    part.reusable = true;
    items = &digests.record.entries;
    return {};
}

UpdateInput::~UpdateInput() = default;

void UpdateInput::close() {
    if (old_) {
        for (OldArchive::Part& part : old_->parts) {
            part.file.close();
            part.archive.reset();
        }
    }
}

bool UpdateInput::readOld(std::size_t partIndex, std::uint64_t offset, std::uint8_t* out,
                          std::size_t n) {
    OldArchive::Part& part = old_->parts[partIndex];
    std::ifstream& in = part.file;
    in.clear();
    in.seekg(std::streamoff(part.base + offset));
    if (!in.read(reinterpret_cast<char*>(out), std::streamsize(n))) return false;
    summary_.oldBytesRead += n;
    return true;
}

// The bytes [offset, offset + n) of OLD's part `partIndex` in the window,
// refilled from `offset` when they are not all there; null when they cannot
// be read, or `n` is more than the window may hold.
const std::uint8_t* UpdateInput::oldAt(std::size_t partIndex, std::uint64_t offset, std::size_t n) {
    if (partIndex == windowPart_ && offset >= windowFrom_ && n <= windowSize_ &&
        offset - windowFrom_ <= windowSize_ - n)
        return window_.get() + (offset - windowFrom_);
    const std::uint64_t size = old_->parts[partIndex].size;
    if (n > kMaxWindow || offset > size || n > size - offset) return nullptr;
    const auto want = std::size_t(std::min<std::uint64_t>(std::max(n, kWindow), size - offset));
    if (want > windowCapacity_) {
        window_.reset(new std::uint8_t[want]);
        windowCapacity_ = want;
    }
    windowSize_ = 0;
    ++windowGeneration_;
    if (!readOld(partIndex, offset, window_.get(), want)) return nullptr;
    windowPart_ = partIndex;
    windowFrom_ = offset;
    windowSize_ = want;
    return window_.get();
}

// An entry is copied only when its chain lies back to back from its name to
// the end of its stored bytes, those bytes match their digest, and its
// blocks decode to bytes of the content digest the file was matched on: a
// record whose digests were rewritten to fit other blocks, or blocks that
// do not decode, never reach the new archive.  The blocks are decoded from
// the bytes just read, in the window they will be copied from when it
// holds the whole entry.
bool UpdateInput::storedIntact(std::size_t index) {
    signed char& verdict = old_->intact[index];
    if (verdict >= 0) return verdict == 1;
    verdict = 0;
    const inspect::EntryInfo& entry = old_->entries[index];
    const writer::EntryDigest& item = old_->items[index];
    const std::size_t part = old_->partOf[index];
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
    // Held whole in the window when it fits; else read block by block.
    const std::uint64_t n = to - from;
    const bool whole = n <= kMaxWindow && oldAt(part, from, std::size_t(n)) != nullptr;
    const std::uint64_t generation = windowGeneration_;
    writer::DigestHasher& stored = checkHasher_;
    stored.reset();
    const auto head = std::size_t(entry.table.dataOffset - from);
    const std::uint8_t* headBytes = oldAt(part, from, head);
    if (!headBytes) {
        ++summary_.damaged;
        return false;
    }
    stored.update(headBytes, head);
    contentHasher_.reset(old_->contentSeed);
    bool decodes = true;
    waveHeader_.clear();
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const std::size_t size = kBlockHeaderSize + blocks[k].storedSize;
        const std::uint8_t* bytes = oldAt(part, blocks[k].offset, size);
        if (!bytes) {
            ++summary_.damaged;
            return false;
        }
        stored.update(bytes, size);
        decodes = decodes && decodesTo(entry, k, bytes + kBlockHeaderSize, blocks[k].storedSize);
    }
    if (stored.digest() != item.stored) {
        ++summary_.damaged;
        return false;
    }
    if (!decodes || contentHasher_.digest() != item.content) {
        ++summary_.undecodable;
        return false;
    }
    if (whole && windowGeneration_ == generation) {
        checkedEntry_ = index;
        checkedGeneration_ = generation;
    }
    verdict = 1;
    return true;
}

// Decodes block `k` of `entry` (its stored payload, `n` bytes) as a reader
// would and adds the bytes to the content digest; false when it does not
// decode to the block's share of the entry's size.
bool UpdateInput::decodesTo(const inspect::EntryInfo& entry, std::size_t k,
                            const std::uint8_t* payload, std::uint32_t n) {
    if (n == 0 || n > kMaxStoredPayload) return false;
    decoded_.resize(kBlockSize);
    const std::uint8_t* header =
        waveHeader_.size() == kWaveHeaderSize ? waveHeader_.data() : nullptr;
    Decoded got;
    if (decodesInPlace(entry.enciphered, payload[0], std::uint32_t(k))) {
        got = decodePlainPayload(payload, n, header, decoded_.data(), kBlockSize);
    } else {
        payload_.assign(payload, payload + n);
        got = decodeBlockPayload(payload_.data(), n, std::uint32_t(k),
                                 {entry.enciphered, old_->key0, old_->key1}, header,
                                 decoded_.data(), kBlockSize);
        // Block 0 of an audio entry holds the header the later blocks need
        // (its type byte is known once deciphered).
        if (k == 0 && payload_[0] >= kPayloadAudioFirst) {
            if (n < 1 + kWaveHeaderSize) return false;
            waveHeader_.assign(payload_.begin() + 1, payload_.begin() + 1 + kWaveHeaderSize);
        }
    }
    const std::uint64_t expected =
        k + 1 < entry.blocks().size() ? kBlockSize : entry.size - std::uint64_t(k) * kBlockSize;
    if (!got || *got != expected) return false;
    contentHasher_.update(decoded_.data(), *got);
    return true;
}

void UpdateInput::plan(const std::vector<SourceFile>& files, bool trustTimes,
                       const std::function<void(std::uint64_t)>& hashed) {
    choices_.assign(files.size(), {});
    sizes_.resize(files.size());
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
            if (!old_->reusable(e) || old_->entries[e].deletedMarker()) continue;
            byContent[{old_->entries[e].size, old_->items[e].content}].push_back(e);
            sizes.insert(old_->entries[e].size);
        }
    }
    const std::uint64_t newSeed = writer::contentSeed(options_.keys.key0(), options_.keys.key1());
    const bool twoSeeds = reusable_ && newSeed != old_->contentSeed;
    std::unordered_set<std::string> present;
    std::vector<std::uint8_t> buffer(kWindow);
    writer::DigestHasher oldHash, newHash;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const SourceFile& f = files[i];
        const std::string upper = upperAscii(f.name);
        present.insert(upper);
        const auto named = oldByName.find(upper);
        Choice& choice = choices_[i];
        choice.added = named == oldByName.end();
        sizes_[i] = f.size;
        auto coded = [&] {
            ++summary_.coded;
            if (choice.added) ++summary_.added;
            summary_.codedBytes += f.size;
        };
        if (!reusable_ || f.size > UINT32_MAX || !sizes.count(std::uint32_t(f.size))) {
            coded();
            continue;
        }
        // Trusted: the entry of its name, of its size and time, unless it is
        // a wave file that cannot be copied.  The content digest is OLD's,
        // which holds for this archive's key words too.
        if (trustTimes && !choice.added && !twoSeeds) {
            const std::size_t e = named->second;
            const inspect::EntryInfo& entry = old_->entries[e];
            if (old_->reusable(e) && !entry.deletedMarker() && entry.size == f.size &&
                entry.fileTime == f.fileTime && (old_->waveReusable || !isWaveFile(f))) {
                choice.candidates = {e};
                choice.content = old_->items[e].content;
                ++summary_.trusted;
                continue;
            }
        }
        // A file that cannot be read is coded: the writer then says why it
        // cannot read it either.
        std::FILE* in = openFile(f);
        if (!in) {
            coded();
            continue;
        }
        // Read and hash, with OLD's key words and, when they differ, this
        // archive's.
        oldHash.reset(old_->contentSeed);
        if (twoSeeds) newHash.reset(newSeed);
        std::uint8_t head[12] = {};
        std::size_t headBytes = 0;
        std::uint64_t done = 0;
        while (done < f.size) {
            const auto n = std::size_t(std::min<std::uint64_t>(buffer.size(), f.size - done));
            if (std::fread(buffer.data(), 1, n, in) != n) break;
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
        const bool whole = done == f.size && std::fgetc(in) == EOF && !std::ferror(in);
        std::fclose(in);
        if (!whole) {
            coded();
            continue;
        }
        if (!old_->waveReusable && writer::isWaveCandidate(head, headBytes, f.size)) {
            coded();
            continue;
        }
        const auto found = byContent.find({std::uint32_t(f.size), oldHash.digest()});
        if (found == byContent.end()) {
            coded();
            continue;
        }
        // The entry of the same name first: it is the one a rename left alone.
        choice.candidates = found->second;
        std::stable_partition(choice.candidates.begin(), choice.candidates.end(),
                              [&](std::size_t e) { return !choice.added && named->second == e; });
        choice.content = twoSeeds ? newHash.digest() : oldHash.digest();
    }
    summary_.namesKnown = old_ != nullptr;
    for (const auto& [name, e] : oldByName)
        if (!present.count(name)) ++summary_.dropped;
}

bool UpdateInput::reuse(std::size_t index, writer::ReusedEntry& out) {
    if (!reusable_ || index >= choices_.size() || choices_[index].candidates.empty()) return false;
    Choice& choice = choices_[index];
    for (std::size_t e : choice.candidates)
        if (storedIntact(e)) {
            choice.entry = e;
            break;
        }
    choice.candidates.clear();  // asked once
    if (choice.entry == SIZE_MAX) {
        ++summary_.coded;
        if (choice.added) ++summary_.added;
        summary_.codedBytes += sizes_[index];
        return false;
    }
    ++summary_.reused;
    const inspect::EntryInfo& entry = old_->entries[choice.entry];
    held_ = checkedEntry_ == choice.entry && checkedGeneration_ == windowGeneration_;
    copying_.reset();
    out.blocks = entry.blocks().size();
    out.content = choice.content;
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
    const std::size_t e = index < choices_.size() ? choices_[index].entry : SIZE_MAX;
    if (e == SIZE_MAX) {
        error = "no block to copy";
        return false;
    }
    const inspect::EntryInfo& entry = old_->entries[e];
    const std::size_t part = old_->partOf[e];
    const auto& blocks = entry.blocks();
    const std::string changed =
        old_->parts[part].path + ": " + entry.name + ": changed while being copied";
    if (!held_ && k == 0) {
        copying_ = std::make_unique<writer::DigestHasher>();
        const auto n = std::size_t(entry.table.dataOffset - entry.table.entryOffset);
        const std::uint8_t* head = oldAt(part, entry.table.entryOffset, n);
        if (!head) {
            error = changed;
            return false;
        }
        copying_->update(head, n);
    }
    if (k >= blocks.size() || (!held_ && !copying_)) {
        error = changed;
        return false;
    }
    const inspect::BlockInfo& block = blocks[k];
    const std::size_t size = kBlockHeaderSize + block.storedSize;
    const std::uint8_t* stored = oldAt(part, block.offset, size);
    // A held entry lies in the window it was checked in: a refill would
    // bring bytes nobody checked.
    if (!stored || (held_ && windowGeneration_ != checkedGeneration_) ||
        (loadLe32(stored) & 0xFFFF) != block.storedSize) {
        error = changed;
        return false;
    }
    if (!held_) copying_->update(stored, size);
    payload.assign(stored + kBlockHeaderSize, stored + size);
    // Back to the plain payload: OLD's scheme undone, the writer applies this one's.
    if (entry.enciphered)
        cipherBuffer(payload.data(), std::uint32_t(payload.size()), old_->key0, old_->key1);
    else if (k == 0 && !payload.empty() && payload[0] >= kPayloadAudioFirst)
        cipherBuffer(payload.data() + 1,
                     std::min<std::uint32_t>(kWaveHeaderSize, std::uint32_t(payload.size() - 1)),
                     old_->key0, old_->key1);
    if (!held_ && k + 1 == blocks.size()) {
        const bool same = copying_->digest() == old_->items[e].stored;
        copying_.reset();
        if (!same) {
            error = changed;
            return false;
        }
    }
    return true;
}

}  // namespace zem::cli
