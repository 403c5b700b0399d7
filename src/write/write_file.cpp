// Write slots: opening a loose file for writing, writing it, and closing a
// slot, which for a temporary-file write is the commit.
//
// A write handle owns its file handle and works on the operating system's
// file position: writes land where the previous write or zemSeek left it.
// With ZEM_WRITE_VIA_TEMP the handle writes "<target>.tmp" and the target stays
// untouched until the close, which flushes the temporary file to the device
// and then moves it over the target in one atomic step.  At every moment the
// target is either wholly old or wholly new; if the move fails, the old
// target stays and the new content waits under the ".tmp" name.  The
// temporary file is always made afresh (exclusively, never through a link)
// with the target's permissions, so neither a file planted at its name nor
// one left by an earlier crash can end up in the target.
//
// One writer per target: from the start of its open to the end of its
// close, a write handle holds a claim (core/write_claims.h) on the place of
// its target (the folder's identity and the last component, and the
// temporary file's beside it) and on the files it writes or replaces, and
// an open that meets a claim fails before it changes anything.  The commit replaces the target only
// when the
// ".tmp" name still holds the very file this handle wrote, so no other
// writer's file can take its place.
//
// Every file operation goes through platform::io() and every owned block
// through zem::allocate.  The open runs without any lock but for the claim
// and the placing of its slot, which take the global lock for a moment;
// writes and the close run under the handle's own lock (core/state.h).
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

// Opens `file` itself for writing.  With `clearReadOnly`, a failed open of a
// file that exists is tried once more after its read-only attribute is
// cleared.
platform::FileHandle openForWriting(const char* file, platform::WriteOpen how, bool hidden,
                                    bool clearReadOnly) {
    const platform::Io& io = platform::io();
    platform::FileHandle handle = io.openWrite(file, how, hidden, nullptr);
    if (handle != platform::kInvalidFile || !clearReadOnly) return handle;
    std::uint32_t attributes = io.getAttributes(file);
    if (attributes == platform::kNoFile) return platform::kInvalidFile;
    io.setAttributes(file, withoutReadOnly(attributes));
    return io.openWrite(file, how, hidden, nullptr);
}

// The last component of a name: what follows its last separator (or a
// drive's "C:").
const char* lastComponent(const char* name) {
    const char* leaf = name;
    for (const char* p = name; *p; ++p)
        if (*p == '/' || *p == '\\' || (platform::kDriveSeparator && p == name + 1 && *p == ':'))
            leaf = p + 1;
    return leaf;
}

// The claim of one write handle being opened; it ends with this object
// unless keep() hands it to the placed slot.  It is taken on the target's
// place, learnt before the lock: a folder that cannot be found fails the
// open, which could not create the file there either.
class WriteClaim {
public:
    WriteClaim(const char* name, bool viaTemp) {
        platform::FileId folder;
        if (!platform::io().folderId(name, &folder)) return;
        const char* leaf = lastComponent(name);
        LockGuard lock;
        token_ = state().writeClaims.claim(folder, leaf, std::strlen(leaf), viaTemp);
    }
    ~WriteClaim() {
        if (!token_) return;
        LockGuard lock;
        state().writeClaims.drop(token_);
    }
    WriteClaim(const WriteClaim&) = delete;
    WriteClaim& operator=(const WriteClaim&) = delete;

    explicit operator bool() const { return token_ != 0; }
    std::uint64_t token() const { return token_; }
    // Claims the file that stands at `name`, when anything does.  False
    // when another handle holds it.
    bool addName(const char* name) {
        platform::FileId id;
        return !platform::io().nameId(name, &id) || addFile(id);
    }
    bool addFile(const platform::FileId& id) {
        LockGuard lock;
        return state().writeClaims.addFile(token_, id);
    }
    // Whether another handle holds the file that stands at `name`.
    bool othersHold(const char* name) {
        platform::FileId id;
        return platform::io().nameId(name, &id) && othersHold(id);
    }
    // Whether something stands at `name` that no handle holds.
    bool unheldFileAt(const char* name) {
        platform::FileId id;
        return platform::io().nameId(name, &id) && !othersHold(id);
    }
    void keep() { token_ = 0; }

private:
    bool othersHold(const platform::FileId& id) {
        LockGuard lock;
        return state().writeClaims.othersHold(token_, id);
    }

    std::uint64_t token_ = 0;
};

// Claims the file just opened as the one the handle writes, and stores its
// identity in `id`.
bool claimOpened(platform::FileHandle file, WriteClaim& claim, platform::FileId& id) {
    return platform::io().fileId(file, &id) && claim.addFile(id);
}

// Opens `name` itself for writing.  A truncating open first makes sure that
// no other handle writes the file, since opening it empties it.
platform::FileHandle openTarget(const char* name, std::uint32_t flags, WriteClaim& claim,
                                platform::FileId& id) {
    const bool truncate = flags & ZEM_WRITE_TRUNCATE;
    if (truncate && claim.othersHold(name)) return platform::kInvalidFile;
    const platform::WriteOpen how =
        truncate ? platform::WriteOpen::Truncate : platform::WriteOpen::Overlay;
    platform::FileHandle file =
        openForWriting(name, how, flags & ZEM_WRITE_HIDDEN, flags & ZEM_WRITE_CLEAR_READONLY);
    if (file == platform::kInvalidFile || claimOpened(file, claim, id)) return file;
    platform::closeForGood(file);
    return platform::kInvalidFile;
}

// Makes the temporary file of `target` afresh and opens it.  Whatever stands
// at the temporary name is removed, never opened or followed, unless another
// handle writes it: then the open fails and leaves it.  The new file is
// created exclusively with the target's permissions and starts as a copy of
// the target, or empty with `truncate` or without a target.  A copy that
// stops part way fails the open.  On failure nothing of the temporary file
// is left and the target is untouched.
platform::FileHandle openTempFile(const char* target, const char* tempName, bool truncate,
                                  bool hidden, WriteClaim& claim, platform::FileId& id) {
    const platform::Io& io = platform::io();
    if (!claim.addName(target)) return platform::kInvalidFile;  // written directly
    platform::FileHandle file =
        io.openWrite(tempName, platform::WriteOpen::CreateNew, hidden, target);
    if (file == platform::kInvalidFile) {
        // Only something standing at the name is worth a second try: a file
        // left by a crash or planted there, but not another handle's.
        if (!claim.unheldFileAt(tempName)) return platform::kInvalidFile;
        io.remove(tempName);  // when it fails, the exclusive create below fails too
        file = io.openWrite(tempName, platform::WriteOpen::CreateNew, hidden, target);
        if (file == platform::kInvalidFile) return file;
    }
    if (claimOpened(file, claim, id) &&
        (truncate || io.copy(target, file) != platform::CopyResult::Failed))
        return file;
    platform::closeForGood(file);  // an open file could not be removed on Windows
    io.remove(tempName);
    return platform::kInvalidFile;
}

// Removes the temporary file an open made unless the open succeeds.  It is
// declared before the OpeningSlot, so the file is closed before it goes.
class TempFileGuard {
public:
    explicit TempFileGuard(const char* tempName) : tempName_(tempName) {}
    ~TempFileGuard() {
        if (tempName_) platform::io().remove(tempName_);
    }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    void keep() { tempName_ = nullptr; }

private:
    const char* tempName_;
};

bool flushBeforeClose(const FileSlot& slot) {
    if ((slot.flags & SLOT_TEMP) == 0 || (slot.flags & SLOT_WRITE_FAILED)) return true;
    return platform::io().flush(slot.handle);
}

// Whether the temporary name still holds the file this handle wrote.
bool holdsOwnFile(const FileSlot& slot) {
    platform::FileId standing;
    return platform::io().nameId(slot.tempName, &standing) && standing == slot.fileId;
}

// Ends the write claim of a slot that is closed.
void dropClaim(FileSlot& slot) {
    if (!slot.writeClaim) return;
    LockGuard lock;
    state().writeClaims.drop(slot.writeClaim);
    slot.writeClaim = 0;
}

// Puts a closed temporary file in place of its target.  True when the
// target now holds the new content; false when it still holds its old
// content: the temporary file then holds the new, or, after a failed write,
// was discarded.
bool commitTempFile(const FileSlot& slot) {
    const platform::Io& io = platform::io();
    if (slot.flags & SLOT_WRITE_FAILED) {
        if (holdsOwnFile(slot)) io.remove(slot.tempName);
        return false;
    }
    // Another file at the temporary name (one put there from outside, since
    // no handle here could) must not become the target.
    if (!holdsOwnFile(slot)) return false;

    // The target is the temporary name without its suffix.
    std::size_t tempLength = std::strlen(slot.tempName);
    if (tempLength < kSuffixLength || tempLength >= kNameBuffer) return false;
    char target[kNameBuffer];
    std::memcpy(target, slot.tempName, tempLength - kSuffixLength);
    target[tempLength - kSuffixLength] = '\0';

    // A read-only target cannot be replaced on Windows; it loses the
    // attribute first, and gets it back only when it keeps its old content.
    // Once the replacement has happened the result is true, even when the
    // folder could not be flushed after it: that flush is best effort.
    std::uint32_t attributes = io.getAttributes(target);
    bool readOnly = attributes != platform::kNoFile && (attributes & platform::kAttrReadOnly);
    if (readOnly) io.setAttributes(target, withoutReadOnly(attributes));
    if (io.replace(slot.tempName, target) != platform::ReplaceResult::Failed) return true;
    if (readOnly) io.setAttributes(target, attributes);
    return false;
}

}  // namespace

std::int32_t openWrite(const char* name, std::uint32_t flags) {
    const bool viaTemp = flags & ZEM_WRITE_VIA_TEMP;
    const bool truncate = flags & ZEM_WRITE_TRUNCATE;
    const bool hidden = flags & ZEM_WRITE_HIDDEN;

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
        // The commit would put a plain file in place of a pipe or a device,
        // and cannot replace a folder: such a target fails here, as it does
        // in the other modes, before anything happens on disk.
        std::uint32_t attributes = platform::io().getAttributes(name);
        if (attributes != platform::kNoFile &&
            (attributes & (platform::kAttrFolder | platform::kAttrDevice)))
            return -1;
    }

    // The claim comes first: an open that meets another handle's fails
    // before it changes anything on disk.
    WriteClaim claim(name, viaTemp);
    if (!claim) return -1;
    platform::FileId id;
    platform::FileHandle file = viaTemp ? openTempFile(name, tempName, truncate, hidden, claim, id)
                                        : openTarget(name, flags, claim, id);
    if (file == platform::kInvalidFile) return -1;

    TempFileGuard made(viaTemp ? tempName : nullptr);
    OpeningSlot opening;
    FileSlot& slot = opening.slot;
    slot.handle = file;
    // A write handle has no read window: zemRead refuses it, and its writes
    // and seeks work on the system's file position.
    slot.flags = SLOT_DISK | SLOT_WRITE | (viaTemp ? SLOT_TEMP : 0);
    slot.writeClaim = claim.token();
    slot.fileId = id;
    if (viaTemp) {
        slot.tempName = static_cast<char*>(allocate(tempLength + 1));
        if (!slot.tempName) return -1;
        std::memcpy(slot.tempName, tempName, tempLength + 1);
    }
    const std::int32_t handle = opening.place();
    if (handle >= 0) {
        made.keep();
        claim.keep();  // the slot ends it when it closes
    }
    return handle;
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
    const platform::Io& io = platform::io();
    bool committed = true;
    if (slot.flags & SLOT_DISK) {
        bool flushed = flushBeforeClose(slot);
        if (!io.close(slot.handle)) {
            // Where a failed close keeps the handle open, the slot keeps it
            // for another try.  Where the handle is gone all the same
            // (POSIX), the slot goes too, so that its number is never closed
            // again; a temporary file is then not committed, as the system
            // did not confirm that it holds every byte.
            if (!platform::kFailedCloseReleases) return false;
            if ((slot.flags & SLOT_WRITE_FAILED) && holdsOwnFile(slot)) io.remove(slot.tempName);
            dropClaim(slot);
            slot.release();
            return false;
        }
        if (slot.flags & SLOT_TEMP) committed = flushed && commitTempFile(slot);
    }
    dropClaim(slot);
    slot.release();
    return committed;
}

}  // namespace zem
