// Archive inspection (see inspect.h).
//
// The header and the file table are loaded as SetKeys loads them, then held
// to what a sound archive keeps: the table inside the file, keys ascending,
// every entry's name within the limits and its data right behind its name.
// Which failure is reported follows from where the nonsense starts: a
// header whose table size is not a whole number of records, or whose
// offsets cannot be positions, was deciphered with the wrong key words; a
// plausible header whose table runs past the end of the file belongs to a
// file that was cut short.
#include "inspect/inspect.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "codec/block_decode.h"
#include "codec/chain.h"
#include "codec/cipher.h"

namespace zem::inspect {
namespace {

constexpr std::uint32_t kFirstRecordOffset = 4 + kArchiveHeaderSize;
constexpr std::uint32_t kMaxOffset = 0x7FFFFFFF;

std::string number(std::uint64_t v) { return std::to_string(v); }

}  // namespace

const char* describe(Status status) {
    switch (status) {
        case Status::Ok:
            return "ok";
        case Status::Unreadable:
            return "cannot be read";
        case Status::NotArchive:
            return "not an archive";
        case Status::Truncated:
            return "truncated archive";
        case Status::WrongKeys:
            return "wrong key words";
        case Status::Damaged:
            return "damaged archive";
    }
    return "?";
}

Form formOf(std::uint8_t typeByte) {
    if (typeByte == kPayloadLz) return Form::Lz;
    if (typeByte >= kPayloadAudioFirst) return Form::Audio;
    return Form::Stored;
}

Inspection::~Inspection() {
    if (file_) std::fclose(file_);
}

Status Inspection::fail(Status status, std::string problem) {
    problem_ = std::move(problem);
    return status;
}

// Archives are smaller than 4 GiB, but a long is 32 bits on Windows.
static bool seekFile(std::FILE* file, std::uint64_t offset) {
#ifdef _WIN32
    return _fseeki64(file, std::int64_t(offset), SEEK_SET) == 0;
#else
    return fseeko(file, off_t(offset), SEEK_SET) == 0;
#endif
}

// Reads within the window come from memory; others move the window there
// first, so records read in file order cost one system call per window.
// Reads larger than the window go straight to the file.
bool Inspection::readAt(std::uint32_t offset, void* buffer, std::uint32_t n) {
    constexpr std::uint32_t kWindow = 1u << 20;
    if (std::uint64_t(offset) + n > fileSize_ || offset > kMaxOffset) return false;
    if (n == 0) return true;
    if (offset >= windowStart_ && std::uint64_t(offset) + n <= windowStart_ + window_.size()) {
        std::memcpy(buffer, window_.data() + (offset - windowStart_), n);
        return true;
    }
    if (n > kWindow / 2)
        return seekFile(file_, base_ + offset) && std::fread(buffer, 1, n, file_) == n;
    const std::uint32_t length = std::min<std::uint32_t>(kWindow, fileSize_ - offset);
    window_.resize(length);
    windowStart_ = offset;
    if (!seekFile(file_, base_ + offset) ||
        std::fread(window_.data(), 1, length, file_) != length) {
        window_.clear();
        return false;
    }
    std::memcpy(buffer, window_.data(), n);
    return true;
}

// A table past the end of the file comes from a cut file or from wrong key
// words that happen to give a plausible header.  Three signs tell them
// apart: the header's reserved words, which older zem writers left zero
// (any other value proves nothing: later ones fill them with random
// bytes), the table's first record, when the file still holds it, and the
// first entry, which the zem writer puts right behind the header,
// deciphering to sensible ones.
bool Inspection::headerKeyedRight(const ArchiveHeader& header) {
    return header.reserved0 == 0 && header.reserved1 == 0;
}

bool Inspection::firstEntrySane() {
    std::uint8_t header[kEntryHeaderSize];
    if (!readAt(kFirstRecordOffset, header, kEntryHeaderSize)) return false;
    cipherBuffer(header, kEntryHeaderSize, keys_.key0, keys_.key1);
    const EntryFields f = entryFields(header);
    const std::uint64_t blocks =
        std::max<std::uint64_t>(1, (std::uint64_t(f.size) + kBlockSize - 1) / kBlockSize);
    return f.nameLength() > 0 && f.nameLength() <= kMaxNameLength && f.blockCount == blocks &&
           (f.nameInfo >> 16) == 0;
}

bool Inspection::firstRecordSane() {
    std::uint8_t record[kTableEntrySize];
    if (!readAt(tableOffset_, record, kTableEntrySize)) return false;
    cipherBuffer(record, kTableEntrySize, keys_.key0, keys_.key1);
    const std::uint32_t nameLength = loadLe32(record) >> 16;
    const std::uint32_t entryOffset = loadLe32(record + 4);
    return nameLength > 0 && nameLength <= kMaxNameLength && entryOffset >= kFirstRecordOffset &&
           std::uint64_t(entryOffset) + kEntryHeaderSize + nameLength == loadLe32(record + 8);
}

// Where the archive in `file` (`size` bytes) starts: 0 when the file
// starts with the magic; for an archive appended to another file (a
// program), which ends the file, the trailer gives its digest record's
// size, the record its own offset in the archive, which leads to the
// archive's first byte and its magic.  Nothing when neither holds.
std::optional<std::uint64_t> archiveStart(std::FILE* file, std::uint64_t size) {
    char magic[4];
    if (size >= 4 && seekFile(file, 0) && std::fread(magic, 1, 4, file) == 4 &&
        std::memcmp(magic, kArchiveMagic, 4) == 0)
        return 0;
    std::uint8_t trailer[kDigestTrailerSize], record[kDigestRecordCoveredAt + 4];
    if (size < kDigestTrailerSize + kDigestRecordMinSize ||
        !seekFile(file, size - kDigestTrailerSize) ||
        std::fread(trailer, 1, sizeof trailer, file) != sizeof trailer ||
        std::memcmp(trailer + 4, kDigestTrailerMagic, 4) != 0)
        return std::nullopt;
    const std::uint64_t recordSize = loadLe32(trailer);
    if (recordSize < kDigestRecordMinSize || recordSize > size - kDigestTrailerSize)
        return std::nullopt;
    const std::uint64_t recordAt = size - kDigestTrailerSize - recordSize;
    if (!seekFile(file, recordAt) || std::fread(record, 1, sizeof record, file) != sizeof record ||
        std::memcmp(record, kDigestRecordMagic, 4) != 0)
        return std::nullopt;
    const std::uint64_t covered = loadLe32(record + kDigestRecordCoveredAt);
    if (covered < kFirstRecordOffset || covered > recordAt) return std::nullopt;
    const std::uint64_t start = recordAt - covered;
    if (!seekFile(file, start) || std::fread(magic, 1, 4, file) != 4 ||
        std::memcmp(magic, kArchiveMagic, 4) != 0)
        return std::nullopt;
    return start;
}

std::optional<std::uint64_t> archiveStart(const std::filesystem::path& path) {
#ifdef _WIN32
    std::FILE* file = _wfopen(path.c_str(), L"rb");
#else
    std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
    if (!file) return std::nullopt;
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    const std::optional<std::uint64_t> start =
        error ? std::nullopt : archiveStart(file, std::uint64_t(size));
    std::fclose(file);
    return start;
}

Status Inspection::open(const char* path, std::uint32_t word0, std::uint32_t word1,
                        std::uint32_t mask0, std::uint32_t mask1) {
    // The path is UTF-8 on every system, as everywhere in the tool.
    const std::string utf8 = path;
#ifdef _WIN32
    const std::filesystem::path name(std::u8string(utf8.begin(), utf8.end()));
    file_ = _wfopen(name.c_str(), L"rb");
#else
    const std::filesystem::path name(utf8);
    file_ = std::fopen(path, "rb");
#endif
    if (!file_) return fail(Status::Unreadable, "cannot open the file");
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(name, error);
    if (error || size > 0xFFFFFFFFu)
        return fail(Status::Unreadable, "cannot find the file's size (too large?)");
    fileSize_ = std::uint32_t(size);

    const std::optional<std::uint64_t> start = archiveStart(file_, fileSize_);
    if (!start)
        return fail(Status::NotArchive,
                    "the file neither starts nor ends with an archive (no archive magic)");
    base_ = *start;
    fileSize_ = std::uint32_t(fileSize_ - *start);
    window_.clear();
    if (fileSize_ < kFirstRecordOffset)
        return fail(Status::Truncated, "the archive header is cut short");

    keys_ = keysFromWords(word0, word1, mask0, mask1);
    std::uint8_t stored[kArchiveHeaderSize];
    if (!readAt(4, stored, sizeof stored))
        return fail(Status::Unreadable, "cannot read the header");
    const ArchiveHeader header = decipherHeader(stored, keys_);
    tableOffset_ = header.tableOffset;
    const std::uint32_t tableSize = header.tableSize;
    const std::uint64_t tableEnd = std::uint64_t(tableOffset_) + tableSize;
    if (tableSize % kTableEntrySize != 0 || tableOffset_ < kFirstRecordOffset ||
        tableEnd > kMaxOffset)
        return fail(Status::WrongKeys, "the header deciphers to no valid file table");
    if (tableEnd > fileSize_) {
        if (headerKeyedRight(header) || firstRecordSane() || firstEntrySane())
            return fail(Status::Truncated, "the file table ends at byte " + number(tableEnd) +
                                               " but the file has " + number(fileSize_));
        return fail(Status::WrongKeys, "the header deciphers to a file table beyond the file");
    }

    table_.resize(header.recordCount());
    if (!readAt(tableOffset_, table_.data(), tableSize))
        return fail(Status::Unreadable, "cannot read the file table");
    decipherTable(table_, keys_);

    // Every record must make sense on its own: a name of 1 to 259 bytes
    // whose length is the key's high half, data right behind the name.  The
    // order of the keys is left to the caller (zem verify checks it): a
    // table out of order is a writer's fault, not a sign of wrong keys.
    for (std::size_t i = 0; i < table_.size(); ++i) {
        const TableEntry& e = table_[i];
        const std::uint32_t nameLength = e.key >> 16;
        if (nameLength == 0 || nameLength > kMaxNameLength || e.entryOffset < kFirstRecordOffset ||
            e.entryOffset > kMaxOffset ||
            std::uint64_t(e.entryOffset) + kEntryHeaderSize + nameLength != e.dataOffset)
            return fail(Status::WrongKeys,
                        "the file table deciphers to nonsense (record " + number(i) + ")");
    }
    for (std::size_t i = 0; i < table_.size(); ++i) {
        // Data starting at the end of the file has not even its first
        // BlockHeader: the library refuses such a table at SetKeys.
        if (table_[i].dataOffset >= fileSize_)
            return fail(Status::Truncated,
                        "entry " + number(i) + " lies beyond the end of the file");
    }
    return Status::Ok;
}

Status Inspection::readEntry(std::size_t index, EntryInfo& out) {
    const Status status = readEntryHeader(index, out);
    return status == Status::Ok ? readChain(out) : status;
}

Status Inspection::readAll(std::vector<EntryInfo>& out) {
    out.assign(table_.size(), EntryInfo{});
    std::vector<std::size_t> order(table_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return table_[a].entryOffset < table_[b].entryOffset;
    });
    for (std::size_t i : order) {
        const Status status = readEntry(i, out[i]);
        if (status != Status::Ok) return status;
    }
    return Status::Ok;
}

Status Inspection::readEntryHeader(std::size_t index, EntryInfo& out) {
    out = EntryInfo{};
    if (index >= table_.size()) return fail(Status::Damaged, "no such entry");
    const TableEntry& e = table_[index];
    out.table = e;
    out.index = index;
    // Built only for a message.
    const auto where = [&] { return "entry " + number(index) + ": "; };

    if (e.dataOffset >= fileSize_)
        return fail(Status::Truncated, where() + "lies beyond the end of the file");
    std::uint8_t header[kEntryHeaderSize];
    if (!readAt(e.entryOffset, header, kEntryHeaderSize))
        return fail(Status::Unreadable, where() + "cannot read its header");
    cipherBuffer(header, kEntryHeaderSize, keys_.key0, keys_.key1);
    const EntryFields fields = entryFields(header);
    // A stored name longer than any valid one is not read, so it cannot
    // overflow the buffer.
    const std::uint32_t nameLength = fields.nameLength();
    if (nameLength > kMaxNameLength)
        return fail(Status::WrongKeys, where() + "the header deciphers to nonsense");
    char name[kMaxNameLength];
    if (!readAt(e.entryOffset + kEntryHeaderSize, name, nameLength))
        return fail(Status::Unreadable, where() + "cannot read its header");
    cipherBuffer(reinterpret_cast<std::uint8_t*>(name), nameLength, keys_.key0, keys_.key1);
    out.fileTime = fields.fileTime;
    out.size = fields.size;
    out.blockCount = fields.blockCount;
    out.nameInfo = fields.nameInfo;
    out.enciphered = fields.enciphered();
    out.name.assign(name, nameLength);

    // The stored name must be the one the table was keyed with.
    std::uint8_t upper[kMaxNameLength];
    upperName(name, nameLength, reinterpret_cast<char*>(upper));
    const std::uint32_t tailFrom = nameLength > kNameTailSize ? nameLength - kNameTailSize : 0;
    const std::uint32_t tailLength = nameLength - tailFrom;
    if (std::uint64_t(e.entryOffset) + kEntryHeaderSize + nameLength != e.dataOffset ||
        entryKey(upper, nameLength) != e.key ||
        std::memcmp(e.nameTail, upper + tailFrom, tailLength) != 0 ||
        (tailLength < kNameTailSize && e.nameTail[tailLength] != 0))
        return fail(Status::WrongKeys, where() + "the stored name does not match the file table");
    return Status::Ok;
}

// A block header: from the window when it holds it, else read on its own:
// moving the window there would read a whole megabyte for five bytes, block
// after block, on an entry of large blocks.
bool Inspection::readHeaderBytes(std::uint32_t offset, void* into, std::uint32_t n) {
    const bool inWindow =
        offset >= windowStart_ && std::uint64_t(offset) + n <= windowStart_ + window_.size();
    if (inWindow) return readAt(offset, into, n);
    return std::uint64_t(offset) + n <= fileSize_ && seekFile(file_, base_ + offset) &&
           std::fread(into, 1, n, file_) == n;
}

Status Inspection::readChain(EntryInfo& out) {
    const TableEntry& e = out.table;
    const auto where = [&] { return "entry " + number(out.index) + ": "; };
    // Records that lead to the same chain (same start, count and cipher)
    // share one walk.
    const auto key = std::make_pair(
        e.dataOffset, std::uint64_t(out.blockCount) << 1 | std::uint64_t(out.enciphered));
    if (auto found = chains_.find(key); found != chains_.end()) {
        out.chain = found->second;
        out.chainBytes = out.chain->bytes;
        return Status::Ok;
    }

    // The chain: each block needs at least its header and a type byte, so a
    // count that the rest of the file cannot hold is refused before walking.
    const std::uint64_t room = fileSize_ - e.dataOffset;
    if (out.blockCount == 0 || out.blockCount > room / (kBlockHeaderSize + 1))
        return fail(Status::Damaged,
                    where() + "block count " + number(out.blockCount) + " does not fit the file");
    auto chain = std::make_shared<Chain>();
    chain->blocks.reserve(out.blockCount);
    // The walk and its checks are the library's (codec/chain.h); the bytes
    // come from this inspection's file.
    struct Reading {
        Inspection* self;
        std::uint32_t start;
    } reading{this, e.dataOffset};
    const ChainReader readHeader = [](void* context, std::uint32_t offset, void* into,
                                      std::uint32_t n) {
        const Reading& r = *static_cast<const Reading*>(context);
        return r.self->readHeaderBytes(r.start + offset, into, n);
    };
    const ChainBounds bounds{room, true};
    ChainPlace at;
    for (std::uint32_t k = 0; k < out.blockCount; ++k) {
        switch (k == 0 ? readBlockHeader(at, bounds, readHeader, &reading)
                       : walkChain(at, k, bounds, readHeader, &reading)) {
            case ChainWalk::Reached:
                break;
            case ChainWalk::Unreadable:
                return fail(Status::Unreadable, where() + "cannot read block " + number(k));
            case ChainWalk::NoPayload:
                return fail(Status::Damaged, where() + "block " + number(k) + " has no type byte");
            case ChainWalk::PastEnd:
            case ChainWalk::PastStart:
                return fail(Status::Truncated, where() + "block " + number(k) + " is cut short");
        }
        BlockInfo b;
        b.offset = e.dataOffset + at.offset;
        b.storedSize = at.storedSize;
        b.prevSize = at.prevSize;
        b.type = at.type;
        if (out.enciphered) cipherBuffer(&b.type, 1, keys_.key0, keys_.key1);
        chain->blocks.push_back(b);
        chain->bytes += kBlockHeaderSize + b.storedSize;
        switch (formOf(b.type)) {
            case Form::Stored:
                ++chain->stored;
                break;
            case Form::Lz:
                ++chain->lz;
                break;
            case Form::Audio:
                ++chain->audio;
                break;
        }
    }
    out.chain = chain;
    out.chainBytes = chain->bytes;
    chains_.emplace(key, std::move(chain));
    return Status::Ok;
}

Status Inspection::decodeBlock(const EntryInfo& entry, std::size_t k,
                               std::vector<std::uint8_t>& decoded,
                               std::vector<std::uint8_t>& waveHeader) {
    if (k >= entry.blocks().size()) return fail(Status::Damaged, "no such block");
    const BlockInfo& b = entry.blocks()[k];
    const std::string where = entry.name + ": block " + number(k) + ": ";
    std::vector<std::uint8_t> payload(b.storedSize);
    if (!readAt(b.offset + kBlockHeaderSize, payload.data(), b.storedSize))
        return fail(Status::Truncated, where + "cannot be read");
    if (k == 0 && formOf(b.type) == Form::Audio && b.storedSize < 1 + kWaveHeaderSize)
        return fail(Status::Damaged, where + "too short for its wave header");
    decoded.resize(kBlockSize);
    const Decoded n = decodeBlockPayload(
        payload.data(), b.storedSize, std::uint32_t(k), {entry.enciphered, keys_.key0, keys_.key1},
        waveHeader.size() == kWaveHeaderSize ? waveHeader.data() : nullptr, decoded.data(),
        kBlockSize);
    // Block 0 of an audio entry holds the header the later blocks need.
    if (k == 0 && formOf(payload[0]) == Form::Audio)
        waveHeader.assign(payload.begin() + 1, payload.begin() + 1 + kWaveHeaderSize);
    if (!n) {
        decoded.clear();
        return fail(Status::Damaged, where + "the payload does not decode");
    }
    decoded.resize(*n);
    return Status::Ok;
}

}  // namespace zem::inspect
