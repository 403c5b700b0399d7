// The frame of a read, a seek and a file-time query on one slot: clamping,
// the working copy of the read state, and the branch by kind of slot.
#include <cstdint>

#include "platform/platform.h"
#include "stream/read.h"

namespace zem {

std::int32_t readSlot(FileSlot& slot, void* buffer, std::uint32_t length) {
    if (!buffer || (slot.flags & SLOT_WRITE)) return -1;
    std::uint32_t len = length;
    if (len > slot.size - slot.position) len = slot.size - slot.position;
    // A count above INT32_MAX cannot be reported, so a longer request is
    // trimmed to it and the caller reads on for the rest: a loose file may
    // be up to 4 GiB long, and reads carry the position past 2^31 (only a
    // seek stops at INT32_MAX, as it reports the position it reached).
    if (len > std::uint32_t(INT32_MAX)) len = std::uint32_t(INT32_MAX);

    ReadState st = ReadState::of(slot);
    auto* dst = static_cast<std::uint8_t*>(buffer);
    std::int32_t got = (slot.flags & SLOT_DISK) ? readDiskFile(slot, st, dst, len)
                                                : readArchiveEntry(slot, st, dst, len);
    if (got >= 0) st.storeInto(slot);
    return got;
}

std::int32_t seekSlot(FileSlot& slot, std::int32_t distance, std::int32_t origin) {
    if (origin < 0 || origin > 2) return -1;
    if (slot.flags & SLOT_WRITE) {
        // The system refuses a place beyond what the result can report
        // before it moves the position.
        std::uint32_t reached;
        if (!platform::io().seek(slot.handle, distance, platform::SeekOrigin(origin),
                                 std::uint32_t(INT32_MAX), &reached))
            return -1;
        slot.position = reached;
        slot.windowPos = reached % kBlockSize;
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
    slot.windowPos = slot.position % kBlockSize;
    return std::int32_t(target);
}

bool slotTime(const FileSlot& slot, bool forceSystem, std::uint64_t& fileTime) {
    if (slot.flags & SLOT_DISK) return platform::io().lastWriteTime(slot.handle, &fileTime);
    // An entry's system time is its archive file's; an archive held in
    // memory or read by the host has none.
    if (forceSystem) return slot.source->fileTime(fileTime);
    fileTime = std::uint64_t(slot.timeHigh) << 32 | slot.timeLow;
    return true;
}

}  // namespace zem
