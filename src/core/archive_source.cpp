// The three sources of an archive's bytes, and how an archive appended to
// another file is found (see archive_source.h).
#include "core/archive_source.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "codec/format.h"

namespace zem {

ArchiveSource ArchiveSource::file(platform::FileHandle handle) {
    ArchiveSource source;
    source.kind_ = Kind::File;
    source.handle_ = handle;
    std::uint32_t end = 0;
    if (platform::io().seek(handle, 0, platform::SeekOrigin::End, 0xFFFFFFFFu, &end))
        source.sourceSize_ = end;
    source.size_ = source.sourceSize_;  // an unmeasurable file reads as empty and fails locate
    return source;
}

ArchiveSource ArchiveSource::memory(const void* data, std::uint64_t size, void (*release)(void*),
                                    void* context) {
    ArchiveSource source;
    source.kind_ = Kind::Memory;
    source.data_ = static_cast<const std::uint8_t*>(data);
    source.sourceSize_ = source.size_ = data ? size : 0;
    source.release_ = release;
    source.context_ = context;
    return source;
}

ArchiveSource ArchiveSource::reader(const HostReader& reader) {
    ArchiveSource source;
    source.kind_ = Kind::Reader;
    source.reader_ = reader;
    source.sourceSize_ = source.size_ = reader.readAt ? reader.size : 0;
    return source;
}

ArchiveSource::ArchiveSource(ArchiveSource&& other) noexcept
    : kind_(other.kind_),
      base_(other.base_),
      size_(other.size_),
      sourceSize_(other.sourceSize_),
      handle_(other.handle_),
      data_(other.data_),
      release_(other.release_),
      context_(other.context_),
      reader_(other.reader_) {
    other.kind_ = Kind::None;
}

ArchiveSource::~ArchiveSource() {
    switch (kind_) {
        case Kind::File:
            platform::closeForGood(handle_);  // closed once more where a refused close keeps it
            break;
        case Kind::Memory:
            if (release_) release_(context_);
            break;
        case Kind::Reader:
            if (reader_.close) reader_.close(reader_.context);
            break;
        case Kind::None:
            break;
    }
}

bool ArchiveSource::readRaw(std::uint64_t offset, void* into, std::uint32_t n) const {
    if (n == 0) return true;
    if (offset > sourceSize_ || n > sourceSize_ - offset) return false;
    switch (kind_) {
        case Kind::File:
            // sourceSize_ came from a 32-bit position, so the offset fits.
            return platform::io().readAt(handle_, std::uint32_t(offset), into, n);
        case Kind::Memory:
            std::memcpy(into, data_ + offset, n);
            return true;
        case Kind::Reader: {
            // The reader may deliver less than asked; the rest is asked
            // again.  Nothing (0), a failure (-1) or more than asked ends
            // the read as a failure, so a faulty reader cannot stall it.
            // One call asks for at most what its result can count.
            auto* at = static_cast<std::uint8_t*>(into);
            while (n > 0) {
                const std::uint32_t ask = std::min<std::uint32_t>(n, INT32_MAX);
                const std::int32_t got = reader_.readAt(reader_.context, offset, at, ask);
                if (got <= 0 || std::uint32_t(got) > ask) return false;
                at += got;
                offset += std::uint32_t(got);
                n -= std::uint32_t(got);
            }
            return true;
        }
        case Kind::None:
            break;
    }
    return false;
}

bool ArchiveSource::readAt(std::uint64_t offset, void* into, std::uint32_t n) const {
    return withinArchive(offset, n) && readRaw(base_ + offset, into, n);
}

std::uint32_t ArchiveSource::readAtMost(std::uint64_t offset, void* into, std::uint32_t n) const {
    if (n == 0 || offset >= size_) return 0;
    const std::uint32_t ask = std::uint32_t(std::min<std::uint64_t>(n, size_ - offset));
    const std::uint64_t at = base_ + offset;
    switch (kind_) {
        case Kind::File:
            return platform::io().readAtMost(handle_, std::uint32_t(at), into, ask);
        case Kind::Reader: {
            // One call of the host's reader; what it cannot count, or more
            // than asked, counts as nothing read.
            const std::int32_t got =
                reader_.readAt(reader_.context, at, into, std::min<std::uint32_t>(ask, INT32_MAX));
            return got > 0 && std::uint32_t(got) <= ask ? std::uint32_t(got) : 0;
        }
        case Kind::Memory:
            std::memcpy(into, data_ + at, ask);
            return ask;
        case Kind::None:
            break;
    }
    return 0;
}

bool ArchiveSource::locate() {
    std::uint8_t magic[4];
    if (!readRaw(0, magic, sizeof magic)) return false;
    if (std::memcmp(magic, kArchiveMagic, sizeof magic) == 0) return true;

    // Not at the start: the trailer at the very end gives the digest
    // record's size, the record its own offset in the archive, and so the
    // archive's first byte, which must hold the magic.
    if (sourceSize_ < kDigestTrailerSize + kDigestRecordMinSize) return false;
    std::uint8_t trailer[kDigestTrailerSize];
    if (!readRaw(sourceSize_ - kDigestTrailerSize, trailer, sizeof trailer) ||
        std::memcmp(trailer + 4, kDigestTrailerMagic, 4) != 0)
        return false;
    const std::uint64_t recordSize = loadLe32(trailer);
    if (recordSize < kDigestRecordMinSize || recordSize > sourceSize_ - kDigestTrailerSize)
        return false;
    const std::uint64_t recordAt = sourceSize_ - kDigestTrailerSize - recordSize;
    std::uint8_t record[kDigestRecordCoveredAt + 4];
    if (!readRaw(recordAt, record, sizeof record) ||
        std::memcmp(record, kDigestRecordMagic, 4) != 0)
        return false;
    const std::uint64_t covered = loadLe32(record + kDigestRecordCoveredAt);
    if (covered < 4 + kArchiveHeaderSize || covered > recordAt) return false;
    const std::uint64_t start = recordAt - covered;
    if (!readRaw(start, magic, sizeof magic) ||
        std::memcmp(magic, kArchiveMagic, sizeof magic) != 0)
        return false;
    base_ = start;
    size_ = sourceSize_ - start;
    return true;
}

bool ArchiveSource::fileTime(std::uint64_t& time) const {
    return kind_ == Kind::File && platform::io().lastWriteTime(handle_, &time);
}

}  // namespace zem
