// The process-wide state and the handle table.
//
// The state is one global object, constructed when the library is loaded
// (before any export can be called) and destroyed when it is unloaded.
#include "core/state.h"

#include <new>

namespace zem {

namespace {
LibraryState g_state;
}

std::atomic<bool> firstForce{false};
thread_local int lockDepth = 0;

LibraryState& state() { return g_state; }

LibraryState::~LibraryState() {
    // The report runs while the lock still exists; it does not take it, as
    // no call into the library can be running during unload.  Slots and
    // archive objects the host left open are not closed: their memory and
    // file handles go with the process.
    showLeakReport(leaks);
}

FileSlot* HandleTable::occupied(std::int32_t handle) {
    if (!inRange(handle)) return nullptr;
    FileSlot& slot = slots_[std::size_t(handle)];
    return slot.isFree() ? nullptr : &slot;
}

std::int32_t HandleTable::place(const FileSlot& slot) {
    ZEM_ASSERT_LOCKED();
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].isFree()) {
            slots_[i] = slot;
            return std::int32_t(i);
        }
    }
    if (slots_.size() >= std::size_t(INT32_MAX)) return -1;
    try {
        slots_.push_back(slot);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return std::int32_t(slots_.size() - 1);
}

void HandleTable::release(FileSlot& slot) {
    zem::release(slot.tempName);
    zem::release(slot.window);
    zem::release(slot.waveHeader);
    slot.tempName = nullptr;
    slot.window = nullptr;
    slot.waveHeader = nullptr;
    slot.windowValid = false;
    slot.handle = platform::kInvalidFile;
}

OpeningSlot::~OpeningSlot() {
    if (placed_) return;
    if (ownsFile_ && slot.handle != platform::kInvalidFile) platform::io().close(slot.handle);
    HandleTable::release(slot);
}

bool OpeningSlot::allocateWindow() {
    slot.window = static_cast<std::uint8_t*>(allocate(kBlockSize));
    return slot.window != nullptr;
}

std::int32_t OpeningSlot::place() {
    const std::int32_t handle = state().handles.place(slot);
    placed_ = handle >= 0;
    return handle;
}

}  // namespace zem
