// A bounded pool of library handles for a mount's reads.
//
// Opening an entry costs a lookup and a few reads of the archive; a read
// of a file is mostly followed by the next read of the same file.  So a
// handle stays open on its entry after a read and the next read of that
// entry takes it again; when every slot is taken, the handle idle the
// longest is closed and opened on the entry asked for.  A handle is used by
// one thread at a time (the library runs calls on one handle one after the
// other); a thread that finds every handle busy waits for one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zem::cli::mount {

class HandlePool {
public:
    explicit HandlePool(std::size_t capacity);
    ~HandlePool();  // closes every handle
    HandlePool(const HandlePool&) = delete;
    HandlePool& operator=(const HandlePool&) = delete;

    // A handle open on one file, given back to the pool when it ends.
    class Lease {
    public:
        Lease(Lease&& other) noexcept : pool_(other.pool_), slot_(other.slot_) {
            other.pool_ = nullptr;
        }
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        // The library handle; -1 when the entry could not be opened.
        std::int32_t handle() const;

    private:
        friend class HandlePool;
        Lease(HandlePool* pool, std::size_t slot) : pool_(pool), slot_(slot) {}
        HandlePool* pool_;
        std::size_t slot_;
    };

    // A handle on file `node`, which zemOpen finds as `name`.
    Lease acquire(std::uint32_t node, const std::string& name);

private:
    struct Slot {
        std::uint32_t node = 0;
        std::int32_t handle = -1;  // -1: nothing open
        bool busy = false;
        std::uint64_t lastUse = 0;
    };
    void release(std::size_t slot);

    std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<Slot> slots_;
    std::uint64_t clock_ = 0;
};

}  // namespace zem::cli::mount
