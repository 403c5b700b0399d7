// ArchiveSource: the bytes of one archive, wherever the host keeps them.
//
// An archive is read from an open file (zemCreate), from the host's memory
// (zemCreateFromMemory) or through the host's own reader
// (zemCreateFromReader).  Everything above reads it through readAt, with
// offsets counted from the archive's magic: an archive appended to another
// file (locate finds it by the digest record's trailer) reads exactly like
// one on its own.  A memory archive also lends its bytes in place (inPlace),
// so an entry read can decode straight from them, with no copy and no
// system call.
//
// readAt may run on several threads at once: file reads name their offset,
// memory is only read, and the host's reader is documented to allow it.
// The source owns what it reads: its destructor closes the file, or calls
// the host's release or close, exactly once.  A moved-from source owns
// nothing.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace zem {

// The host's reader, as zemCreateFromReader takes it (ZemArchiveReader).
struct HostReader {
    void* context;
    std::uint64_t size;
    std::int32_t (*readAt)(void* context, std::uint64_t offset, void* buffer, std::uint32_t length);
    void (*close)(void* context);
};

class ArchiveSource {
public:
    // Each takes ownership at once, so a create that fails later still gives
    // the bytes back exactly once, when the source goes.
    static ArchiveSource file(platform::FileHandle handle);
    static ArchiveSource memory(const void* data, std::uint64_t size, void (*release)(void*),
                                void* context);
    static ArchiveSource reader(const HostReader& reader);

    ArchiveSource(ArchiveSource&& other) noexcept;
    ArchiveSource& operator=(ArchiveSource&&) = delete;
    ArchiveSource(const ArchiveSource&) = delete;
    ArchiveSource& operator=(const ArchiveSource&) = delete;
    ~ArchiveSource();

    // Finds the archive: at the first byte, or else ending at the last byte
    // (an archive appended to a program or any other file), found through
    // the trailer and the digest record that zem's writer puts at its end.
    // False when neither holds an archive magic.  From then on offsets count
    // from the archive's first byte and size() is the archive's length.
    bool locate();

    // Reads exactly n bytes at `offset`; false when any of them lies beyond
    // the archive's end or the read fails.  n == 0 always succeeds.
    bool readAt(std::uint64_t offset, void* into, std::uint32_t n) const;

    // Reads at most n (n > 0) bytes at `offset`, as many as the archive
    // holds there and the source gives in one go, and returns the count; 0
    // when not even the first byte can be read.  For reading ahead.
    std::uint32_t readAtMost(std::uint64_t offset, void* into, std::uint32_t n) const;

    // The n bytes at `offset` where they lie, for a memory archive; null
    // for the other sources or a range beyond the end.
    const std::uint8_t* inPlace(std::uint64_t offset, std::uint32_t n) const {
        return kind_ == Kind::Memory && withinArchive(offset, n) ? data_ + base_ + offset : nullptr;
    }

    // The archive's length in bytes.
    std::uint64_t size() const { return size_; }

    // The file read, or kInvalidFile for a source that is no file.
    platform::FileHandle fileHandle() const { return handle_; }

    // The file's last-write time (FILETIME count); false for a source that
    // is no file.
    bool fileTime(std::uint64_t& time) const;

private:
    enum class Kind { None, File, Memory, Reader };
    ArchiveSource() = default;

    bool withinArchive(std::uint64_t offset, std::uint32_t n) const {
        return offset <= size_ && n <= size_ - offset;
    }
    // Reads from the whole source, ignoring where the archive starts.
    bool readRaw(std::uint64_t offset, void* into, std::uint32_t n) const;

    Kind kind_ = Kind::None;
    std::uint64_t base_ = 0;        // the archive's first byte in the source
    std::uint64_t size_ = 0;        // the archive's length (the source's, until locate)
    std::uint64_t sourceSize_ = 0;  // the whole source's length
    platform::FileHandle handle_ = platform::kInvalidFile;
    const std::uint8_t* data_ = nullptr;
    void (*release_)(void*) = nullptr;  // memory
    void* context_ = nullptr;           // memory
    HostReader reader_{};
};

}  // namespace zem
