// Reading loose disk files through the slot's window.
//
// The window holds the aligned 32,768 bytes of the file that contain the
// position (windows start at multiples of 32,768; only the last one can be
// shorter).  Small reads are served from it; the part of a long read that
// covers at least a whole window goes from the file straight into the
// caller's buffer in one read.  Every load starts with an absolute seek, so
// the operating system's file position is never relied on.
#include <algorithm>
#include <cstring>

#include "frame/platform.h"
#include "stream/read.h"

namespace zem {
namespace {

constexpr std::uint32_t kWindowMask = ~(kWindowSize - 1);

bool seekTo(const FileSlot& slot, std::uint32_t offset) {
    std::uint32_t reached;
    return platform::io().seek(slot.handle, std::int32_t(offset), platform::SeekOrigin::Begin,
                               &reached);
}

// Loads the window that starts at `start`.  The window is marked invalid
// before its buffer is touched, so a failed load can never leave a buffer
// that is half new while the slot still calls it valid.
bool loadWindow(FileSlot& slot, ReadState& st, std::uint32_t start) {
    if (!seekTo(slot, start)) return false;
    slot.windowValid = false;
    std::uint32_t fill = std::min(kWindowSize, slot.size - start);
    if (fill != 0 && !platform::io().read(slot.handle, slot.window, fill)) return false;
    st.blockOffset = start;
    st.windowFill = fill;
    slot.windowValid = true;
    return true;
}

}  // namespace

std::int32_t readDiskFile(FileSlot& slot, ReadState& st, std::uint8_t* dst, std::uint32_t len) {
    // Reuse the loaded window when it covers the position (its end included),
    // else load the window that holds the position.
    if (slot.windowValid && st.blockOffset <= st.position &&
        st.position - st.blockOffset <= st.windowFill) {
        st.windowPos = st.position - st.blockOffset;
    } else {
        std::uint32_t start = st.position & kWindowMask;
        if (!loadWindow(slot, st, start)) return -1;
        st.windowPos = st.position - start;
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
    std::uint32_t delivered = available;
    slot.windowValid = false;
    std::uint32_t next = st.blockOffset + st.windowFill;
    st.position += available;
    st.windowPos = 0;
    st.blockOffset = next;
    std::uint32_t remaining = len - available;
    if (!seekTo(slot, next)) return -1;
    st.windowFill = std::min(kWindowSize, slot.size - next);

    if (remaining >= st.windowFill) {
        // The rest covers the whole following window: straight to the caller.
        if (!platform::io().read(slot.handle, dst + delivered, remaining)) return -1;
        st.position += remaining;
    } else {
        if (!platform::io().read(slot.handle, slot.window, st.windowFill)) return -1;
        std::memcpy(dst + delivered, slot.window, remaining);
        st.windowPos = remaining;
        st.position += remaining;
        slot.windowValid = true;
    }
    return std::int32_t(len);
}

}  // namespace zem
