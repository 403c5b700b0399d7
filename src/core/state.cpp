// The process-wide state, the handle table and the use of one handle.
//
// The state is one global object, constructed when the library is loaded
// (before any export can be called) and destroyed when it is unloaded.
#include "core/state.h"

#include <new>
#include <utility>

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

std::shared_ptr<OpenSlot> HandleTable::find(std::int32_t handle) const {
    ZEM_ASSERT_LOCKED();
    return inRange(handle) ? slots_[std::size_t(handle)] : nullptr;
}

FileSlot& HandleTable::operator[](std::int32_t handle) {
    static FileSlot freeSlot;
    const std::shared_ptr<OpenSlot>& open = slots_[std::size_t(handle)];
    if (open) return open->slot;
    freeSlot = FileSlot();
    return freeSlot;
}

std::int32_t HandleTable::place(FileSlot&& slot, std::shared_ptr<ArchiveFile> archive) {
    ZEM_ASSERT_LOCKED();
    std::shared_ptr<OpenSlot> open;
    try {
        open = std::allocate_shared<OpenSlot>(SeamAllocator<OpenSlot>());
        std::size_t i = 0;
        while (i < slots_.size() && slots_[i]) ++i;
        if (i == slots_.size()) {
            if (slots_.size() >= std::size_t(INT32_MAX)) return -1;
            slots_.emplace_back();
        }
        open->slot = std::move(slot);
        open->archive = std::move(archive);
        slots_[i] = std::move(open);
        return std::int32_t(i);
    } catch (const std::bad_alloc&) {
        return -1;  // the new OpenSlot holds nothing yet: the caller keeps it all
    }
}

bool HandleTable::releaseStorageWhenFree() {
    ZEM_ASSERT_LOCKED();
    for (const std::shared_ptr<OpenSlot>& open : slots_)
        if (open) return false;
    SeamVector<std::shared_ptr<OpenSlot>>().swap(slots_);
    return true;
}

void HandleTable::vacate(std::int32_t handle, const OpenSlot* open) {
    ZEM_ASSERT_LOCKED();
    if (inRange(handle) && slots_[std::size_t(handle)].get() == open)
        slots_[std::size_t(handle)].reset();
}

void HandleTable::detachArchive(const ArchiveFile* file) {
    ZEM_ASSERT_LOCKED();
    for (std::shared_ptr<OpenSlot>& open : slots_) {
        if (open && open->archive.get() == file) {
            open->detached.store(true);
            open.reset();
        }
    }
}

void FileSlot::release() noexcept {
    zem::release(tempName);
    zem::release(window);
    zem::release(waveHeader);
    zem::release(payload);
    zem::release(scratch);
    tempName = nullptr;
    window = nullptr;
    waveHeader = nullptr;
    payload = nullptr;
    scratch = nullptr;
    windowValid = false;
    handle = platform::kInvalidFile;
    source = nullptr;
}

// A file handle still in the slot was never placed: it is this one's to
// close.  The slot's blocks go with the slot.
OpeningSlot::~OpeningSlot() {
    if (slot.handle != platform::kInvalidFile) platform::closeForGood(slot.handle);
}

bool OpeningSlot::allocateWindow() {
    slot.window = static_cast<std::uint8_t*>(allocate(kBlockSize));
    return slot.window != nullptr;
}

bool OpeningSlot::allocatePayload() {
    slot.payload = static_cast<std::uint8_t*>(allocate(kPayloadBufferSize));
    return slot.payload != nullptr;
}

std::int32_t OpeningSlot::place() {
    LockGuard lock;
    return state().handles.place(std::move(slot), archive);
}

SlotUse::SlotUse(std::int32_t handle) : handle_(handle) {
    {
        LockGuard lock;
        HandleTable& handles = state().handles;
        inRange_ = handles.inRange(handle);
        open_ = handles.find(handle);
    }
    if (open_) hold_ = std::unique_lock<std::mutex>(open_->mutex);
}

FileSlot* SlotUse::slot() const {
    if (!open_ || open_->detached.load() || open_->slot.isFree()) return nullptr;
    return &open_->slot;
}

void SlotUse::vacate() {
    LockGuard lock;
    state().handles.vacate(handle_, open_.get());
}

}  // namespace zem
