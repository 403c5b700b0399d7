// The exported file interface: opening by name, closing, reading, seeking,
// file times and deletion.
//
// Every export that touches the handle table holds the global lock for its
// whole run, file input and output included, and never lets an exception
// out: an allocation that fails inside the standard library fails the call.
#include <cstring>
#include <new>

#include "archive/lookup.h"
#include "frame/platform.h"
#include "frame/state.h"
#include "stream/read.h"
#include "write/write_file.h"
#include "zem.h"

namespace zem {
namespace {

// Opens a loose file for reading and places its slot; -1 on any failure,
// with the file closed again.
std::int32_t openDiskFile(const char* name) {
    const platform::Io& io = platform::io();
    platform::FileHandle file = io.openRead(name, false);
    if (file == platform::kInvalidFile) return -1;

    FileSlot slot;
    std::uint32_t size = 0;
    if (!io.seek(file, 0, platform::SeekOrigin::End, &size)) {
        io.close(file);
        return -1;
    }
    slot.handle = file;
    slot.flags = SLOT_DISK;
    slot.size = size;
    slot.windowFill = size < kWindowSize ? size : kWindowSize;
    slot.window = static_cast<std::uint8_t*>(allocate(kWindowSize));
    if (!slot.window) {
        io.close(file);
        return -1;
    }
    std::int32_t handle = state().handles.place(slot);
    if (handle < 0) {
        release(slot.window);
        io.close(file);
    }
    return handle;
}

std::int32_t openByName(const char* name, bool archiveFirst) {
    if (archiveFirst || firstForce.load(std::memory_order_relaxed)) {
        std::int32_t handle = openArchiveEntry(name);
        return handle >= 0 ? handle : openDiskFile(name);
    }
    std::int32_t handle = openDiskFile(name);
    return handle >= 0 ? handle : openArchiveEntry(name);
}

std::int32_t seekSlot(FileSlot& slot, std::int32_t distance, std::int32_t origin) {
    if (origin < 0 || origin > 2) return -1;
    if (slot.flags & SLOT_WRITE) {
        std::uint32_t reached;
        if (!platform::io().seek(slot.handle, distance, platform::SeekOrigin(origin), &reached) ||
            reached > std::uint32_t(INT32_MAX))
            return -1;
        slot.position = reached;
        slot.windowPos = reached % kWindowSize;
        return std::int32_t(reached);
    }
    // Read slots only move the position; the next read reconciles the window.
    // The sum is formed in 64 bits so that no distance can overflow it.
    std::int64_t base = origin == 0   ? 0
                        : origin == 1 ? std::int64_t(slot.position)
                                      : std::int64_t(slot.size);
    std::int64_t target = base + distance;
    if (target < 0 || target > std::int64_t(slot.size) || target > INT32_MAX) return -1;
    slot.position = std::uint32_t(target);
    slot.windowPos = slot.position % kWindowSize;
    return std::int32_t(target);
}

}  // namespace
}  // namespace zem

using namespace zem;

extern "C" {

ZEM_API int32_t zemOpen(const char* name, bool archiveFirst) {
    if (!name) return -1;
    LockGuard lock;
    try {
        return openByName(name, archiveFirst);
    } catch (...) {
        return -1;
    }
}

ZEM_API bool zemClose(int32_t handle) {
    LockGuard lock;
    HandleTable& handles = state().handles;
    if (!handles.inRange(handle)) return false;
    FileSlot& slot = handles[handle];
    if (slot.isFree()) return true;
    bool committed = true;
    if (slot.flags & SLOT_DISK) {
        bool flushed = flushBeforeClose(slot);
        if (!platform::io().close(slot.handle)) return false;
        if (slot.flags & SLOT_TEMP) committed = flushed && commitTempFile(slot);
    }
    HandleTable::release(slot);
    return committed;
}

ZEM_API int32_t zemRead(int32_t handle, void* buffer, uint32_t length) {
    LockGuard lock;
    if (!buffer) return -1;
    FileSlot* slot = state().handles.occupied(handle);
    if (!slot || (slot->flags & SLOT_WRITE)) return -1;

    std::uint32_t len = length;
    if (len > slot->size - slot->position) len = slot->size - slot->position;
    // A count above INT32_MAX cannot be reported; positions stay below 2^31
    // in any case, so this only trims requests that could not be met.
    if (len > std::uint32_t(INT32_MAX)) len = std::uint32_t(INT32_MAX);

    ReadState st = ReadState::of(*slot);
    auto* dst = static_cast<std::uint8_t*>(buffer);
    std::int32_t got = (slot->flags & SLOT_DISK) ? readDiskFile(*slot, st, dst, len)
                                                 : readArchiveEntry(*slot, st, dst, len);
    if (got >= 0) st.storeInto(*slot);
    return got;
}

ZEM_API int32_t zemSeek(int32_t handle, int32_t distance, int32_t origin) {
    LockGuard lock;
    FileSlot* slot = state().handles.occupied(handle);
    return slot ? seekSlot(*slot, distance, origin) : -1;
}

ZEM_API bool zemGetTime(int32_t handle, ZemFileTime* time, bool forceSystem) {
    if (!time) return false;
    LockGuard lock;
    FileSlot* slot = state().handles.occupied(handle);
    if (!slot) return false;
    if ((slot->flags & SLOT_DISK) || forceSystem) {
        std::uint64_t written;
        if (!platform::io().lastWriteTime(slot->handle, &written)) return false;
        time->lowDateTime = std::uint32_t(written);
        time->highDateTime = std::uint32_t(written >> 32);
    } else {
        time->lowDateTime = slot->timeLow;
        time->highDateTime = slot->timeHigh;
    }
    return true;
}

ZEM_API bool zemDelete(const char* name) { return name && platform::io().remove(name); }

ZEM_API void zemSetZemFirstForce(void) { firstForce.store(true); }

}  // extern "C"
