// The pool of library handles (see handle_pool.h).
#include "mount/handle_pool.h"

#include "zem.h"

namespace zem::cli::mount {

HandlePool::HandlePool(std::size_t capacity) : slots_(capacity) {}

HandlePool::~HandlePool() {
    for (const Slot& slot : slots_)
        if (slot.handle >= 0) zemClose(slot.handle);
}

HandlePool::Lease::~Lease() {
    if (pool_) pool_->release(slot_);
}

std::int32_t HandlePool::Lease::handle() const { return pool_->slots_[slot_].handle; }

HandlePool::Lease HandlePool::acquire(std::uint32_t node, const std::string& name) {
    std::unique_lock lock(mutex_);
    std::size_t chosen = slots_.size();
    for (;;) {
        // The file's own idle handle, else a free slot, else the handle
        // idle the longest.
        auto sooner = [](const Slot& a, const Slot& b) {
            if ((a.handle < 0) != (b.handle < 0)) return a.handle < 0;
            return a.lastUse < b.lastUse;
        };
        std::size_t oldest = slots_.size();
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            const Slot& s = slots_[i];
            if (s.busy) continue;
            if (s.handle >= 0 && s.node == node) {
                chosen = i;
                break;
            }
            if (oldest == slots_.size() || sooner(s, slots_[oldest])) oldest = i;
        }
        if (chosen == slots_.size()) chosen = oldest;
        if (chosen < slots_.size()) break;
        idle_.wait(lock);
    }
    Slot& slot = slots_[chosen];
    slot.busy = true;
    if (slot.handle >= 0 && slot.node == node) return Lease(this, chosen);
    // The slot is ours alone now: the library's work is done without the
    // pool's lock.
    const std::int32_t old = slot.handle;
    slot.handle = -1;
    slot.node = node;
    lock.unlock();
    if (old >= 0) zemClose(old);
    const std::int32_t opened = zemOpen(name.c_str(), true);
    lock.lock();
    slot.handle = opened;
    return Lease(this, chosen);
}

void HandlePool::release(std::size_t index) {
    {
        std::lock_guard lock(mutex_);
        Slot& slot = slots_[index];
        slot.busy = false;
        slot.lastUse = ++clock_;
    }
    idle_.notify_one();
}

}  // namespace zem::cli::mount
