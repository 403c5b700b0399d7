// Write slots: opening a loose file for writing, writing it, and closing a
// slot, which for a temporary-file write is the commit.
//
// A write handle owns its file handle and works on the operating system's
// file position: writes land where the previous write or zemSeek left it.
// With WRITE_VIA_TEMP the handle writes "<target>.tmp" and the target stays
// untouched until the close, which flushes the temporary file to the device
// and then moves it over the target in one atomic step.  At every moment the
// target is either wholly old or wholly new; if the move fails, the old
// target stays and the new content waits under the ".tmp" name.
//
// Every file operation goes through platform::io() and every owned block
// through zem::allocate.  The open runs under the global lock; writes and the
// close run under the handle's own lock (core/state.h).
#include "write/write_file.h"

#include <cstdint>
#include <cstring>

#include "core/state.h"
#include "platform/platform.h"
#include "zem.h"  // the WRITE_* flags

namespace zem {
namespace {

constexpr char kTempSuffix[] = ".tmp";
constexpr std::size_t kSuffixLength = sizeof kTempSuffix - 1;
// The temporary name and the target name derived from it at close are built
// in buffers of this size, terminator included.
constexpr std::size_t kNameBuffer = 512;
constexpr std::size_t kLongestTempTarget = kNameBuffer - kSuffixLength - 1;  // 507

// Attributes with the read-only bit cleared.  An empty set would mean
// "nothing" to SetFileAttributes, so it becomes the normal attribute.
std::uint32_t withoutReadOnly(std::uint32_t attributes) {
    std::uint32_t cleared = attributes & ~platform::kAttrReadOnly;
    return cleared ? cleared : platform::kAttrNormal;
}

// Opens `file` for writing.  With `clearReadOnly`, a failed open of a file
// that exists is tried once more after its read-only attribute is cleared.
platform::FileHandle openForWriting(const char* file, bool truncate, bool hidden,
                                    bool clearReadOnly) {
    const platform::Io& io = platform::io();
    platform::FileHandle handle = io.openWrite(file, truncate, hidden);
    if (handle != platform::kInvalidFile || !clearReadOnly) return handle;
    std::uint32_t attributes = io.getAttributes(file);
    if (attributes == platform::kNoFile) return platform::kInvalidFile;
    io.setAttributes(file, withoutReadOnly(attributes));
    return io.openWrite(file, truncate, hidden);
}

}  // namespace

std::int32_t openWrite(const char* name, std::uint32_t flags) {
    const platform::Io& io = platform::io();
    const bool viaTemp = flags & WRITE_VIA_TEMP;
    const bool truncate = flags & WRITE_TRUNCATE;

    // The temporary name must fit its buffer; a longer name is refused before
    // anything happens on disk.
    char tempName[kNameBuffer];
    std::size_t tempLength = 0;
    if (viaTemp) {
        std::size_t nameLength = std::strlen(name);
        if (nameLength > kLongestTempTarget) return -1;
        std::memcpy(tempName, name, nameLength);
        std::memcpy(tempName + nameLength, kTempSuffix, kSuffixLength + 1);
        tempLength = nameLength + kSuffixLength;
        // Start from nothing, or from a copy of the target.  Neither result
        // matters: without a target, whatever temporary file exists is used.
        if (truncate)
            io.remove(tempName);
        else
            io.copy(name, tempName);
    }

    platform::FileHandle file = openForWriting(viaTemp ? tempName : name, truncate,
                                               flags & WRITE_HIDDEN, flags & WRITE_CLEAR_READONLY);
    if (file == platform::kInvalidFile) return -1;

    OpeningSlot opening(true);
    FileSlot& slot = opening.slot;
    slot.handle = file;
    slot.flags = SLOT_DISK | SLOT_WRITE | (viaTemp ? SLOT_TEMP : 0);
    slot.blockCount = 1;
    slot.windowFill = kBlockSize;
    if (viaTemp) {
        slot.tempName = static_cast<char*>(allocate(tempLength + 1));
        if (!slot.tempName) return -1;
        std::memcpy(slot.tempName, tempName, tempLength + 1);
    }
    return opening.allocateWindow() ? opening.place() : -1;
}

static bool flushBeforeClose(const FileSlot& slot) {
    if ((slot.flags & SLOT_TEMP) == 0 || (slot.flags & SLOT_WRITE_FAILED)) return true;
    return platform::io().flush(slot.handle);
}

static bool commitTempFile(const FileSlot& slot) {
    const platform::Io& io = platform::io();
    if (slot.flags & SLOT_WRITE_FAILED) {
        io.remove(slot.tempName);
        return true;
    }

    // The target is the temporary name without its suffix.
    std::size_t tempLength = std::strlen(slot.tempName);
    if (tempLength < kSuffixLength || tempLength >= kNameBuffer) return false;
    char target[kNameBuffer];
    std::memcpy(target, slot.tempName, tempLength - kSuffixLength);
    target[tempLength - kSuffixLength] = '\0';

    // A read-only target cannot be replaced on Windows; it loses the
    // attribute first, and gets it back if the replacement fails.
    std::uint32_t attributes = io.getAttributes(target);
    bool readOnly = attributes != platform::kNoFile && (attributes & platform::kAttrReadOnly);
    if (readOnly) io.setAttributes(target, withoutReadOnly(attributes));
    if (io.replace(slot.tempName, target)) return true;
    if (readOnly) io.setAttributes(target, attributes);
    return false;
}

std::int32_t writeSlot(FileSlot& slot, const void* buffer, std::uint32_t length) {
    // A count above INT32_MAX could not be reported, so such a write is
    // refused like a failed one rather than done and answered with a
    // negative number.
    if (buffer && length <= std::uint32_t(INT32_MAX) &&
        platform::io().write(slot.handle, buffer, length))
        return std::int32_t(length);
    // A temporary-file write that missed bytes (or was abandoned with a null
    // buffer) must not replace its target.
    if (slot.flags & SLOT_TEMP) slot.flags |= SLOT_WRITE_FAILED;
    return -1;
}

bool closeSlot(FileSlot& slot) {
    bool committed = true;
    if (slot.flags & SLOT_DISK) {
        bool flushed = flushBeforeClose(slot);
        if (!platform::io().close(slot.handle)) return false;
        if (slot.flags & SLOT_TEMP) committed = flushed && commitTempFile(slot);
    }
    HandleTable::release(slot);
    return committed;
}

}  // namespace zem
