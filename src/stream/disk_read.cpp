// Reading loose disk files through the slot's window.
//
// The window holds the aligned 32,768 bytes of the file that contain the
// position (windows start at multiples of 32,768; only the last one can be
// shorter).  Small reads are served from it; the part of a long read that
// covers at least a whole window goes from the file straight into the
// caller's buffer in one read.  Every file read names its absolute offset,
// so the operating system's file position is never relied on.
//
// A read that finds no usable window and would run past the window of its
// position into the whole of the next one gets nothing out of loading that
// window first: it is read straight into the caller's buffer in one piece,
// and the slot ends in the state the window-first path would leave (next
// window, not loaded).
#include <algorithm>
#include <cstring>

#include "core/loose_files.h"
#include "core/state.h"
#include "platform/platform.h"
#include "stream/read.h"

namespace zem {
namespace {

constexpr std::uint32_t kWindowMask = ~(kBlockSize - 1);

std::uint32_t windowFillAt(const FileSlot& slot, std::uint32_t start) {
    return std::min(kBlockSize, slot.size - start);
}

bool readFile(const FileSlot& slot, std::uint32_t offset, std::uint8_t* into, std::uint32_t n) {
    return n == 0 || platform::io().readAt(slot.handle, offset, into, n);
}

// Loads the window that starts at `start`.  The window is marked invalid
// before its buffer is touched, so a failed load can never leave a buffer
// that is half new while the slot still calls it valid.
bool loadWindow(FileSlot& slot, ReadState& st, std::uint32_t start) {
    slot.windowValid = false;
    std::uint32_t fill = windowFillAt(slot, start);
    if (!readFile(slot, start, slot.window, fill)) return false;
    st.blockOffset = start;
    st.windowFill = fill;
    slot.windowValid = true;
    return true;
}

// Whether a read of len bytes at the position, with `available` bytes of its
// window left, covers the whole window that follows.
bool coversNextWindow(const FileSlot& slot, std::uint32_t windowEnd, std::uint32_t available,
                      std::uint32_t len) {
    return available < len && len - available >= windowFillAt(slot, windowEnd);
}

}  // namespace

std::int32_t openLoose(const char* name) {
    OpeningSlot opening;  // closes the file on every failure below
    FileSlot& slot = opening.slot;
    // The open learns the size: no seek to the end, no file position used.
    LooseCopy copy;
    if (!openLooseCopy(name, copy)) return -1;
    slot.handle = copy.handle;
    slot.flags = SLOT_DISK;
    slot.size = copy.size;
    slot.windowFill = slot.size < kBlockSize ? slot.size : kBlockSize;
    return opening.allocateWindow() ? opening.place() : -1;
}

std::int32_t readDiskFile(FileSlot& slot, ReadState& st, std::uint8_t* dst, std::uint32_t len) {
    if (slot.windowValid && st.blockOffset <= st.position &&
        st.position - st.blockOffset <= st.windowFill) {
        st.windowPos = st.position - st.blockOffset;
    } else {
        std::uint32_t start = st.position & kWindowMask;
        std::uint32_t fill = windowFillAt(slot, start);
        std::uint32_t offset = st.position - start;
        if (coversNextWindow(slot, start + fill, fill - offset, len)) {
            slot.windowValid = false;
            if (!readFile(slot, st.position, dst, len)) return -1;
            st.blockOffset = start + fill;
            st.windowFill = windowFillAt(slot, start + fill);
            st.windowPos = 0;
            st.position += len;
            return std::int32_t(len);
        }
        if (!loadWindow(slot, st, start)) return -1;
        st.windowPos = offset;
    }

    std::uint32_t available = st.windowFill - st.windowPos;
    if (available >= len) {
        std::memcpy(dst, slot.window + st.windowPos, len);
        st.windowPos += len;
        st.position += len;
        if (st.windowPos == st.windowFill && st.position < slot.size) {
            // Used up with more file behind it: the next read loads the next
            // window.  At the end of the file the window stays valid, so
            // reads there return 0 without touching the file.
            st.blockOffset += st.windowFill;
            slot.windowValid = false;
        }
        return std::int32_t(len);
    }

    // Across the window's end.  This only happens with a full window, so the
    // next one starts at a multiple of 32,768 again.
    std::memcpy(dst, slot.window + st.windowPos, available);
    slot.windowValid = false;
    std::uint32_t next = st.blockOffset + st.windowFill;
    std::uint32_t remaining = len - available;
    st.position += available;
    st.windowPos = 0;
    st.blockOffset = next;
    st.windowFill = windowFillAt(slot, next);

    if (remaining >= st.windowFill) {
        // The rest covers the whole following window: straight to the caller.
        if (!readFile(slot, next, dst + available, remaining)) return -1;
        st.position += remaining;
    } else {
        if (!readFile(slot, next, slot.window, st.windowFill)) return -1;
        std::memcpy(dst + available, slot.window, remaining);
        st.windowPos = remaining;
        st.position += remaining;
        slot.windowValid = true;
    }
    return std::int32_t(len);
}

}  // namespace zem
