// A mount's reads of entries (see entry_reads.h).
#include "mount/entry_reads.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "archive_access.h"

namespace zem::cli::mount {

// `states_` gets one slot per node here, so the tree must be complete before this runs and must
// outlive the object, which keeps a reference to it. The digests are borrowed pointers too.
EntryReads::EntryReads(const Tree& tree, std::vector<const ArchiveDigests*> digests,
                       std::uint32_t key0, std::uint32_t key1, bool verify, std::size_t handles)
    : tree_(tree),
      digests_(std::move(digests)),
      key0_(key0),
      key1_(key1),
      verify_(verify),
      pool_(handles),
      states_(new std::atomic<std::uint8_t>[tree.size()]) {
    for (std::size_t i = 0; i < tree.size(); ++i) states_[i].store(Unchecked);
}

long EntryReads::read(std::uint32_t node, std::uint64_t offset, std::size_t size, char* out) {
    const Node& file = tree_.node(node);
    // Tested before the subtraction below, which would wrap around for an offset past the end.
    if (offset >= file.size) return 0;
    const std::size_t want = std::size_t(std::min<std::uint64_t>(size, file.size - offset));
    if (!verify_ || !digests_[file.ref.archive]->present())
        return readRange(node, offset, want, out) ? long(want) : -EIO;

    std::atomic<std::uint8_t>& state = states_[node];
    std::uint8_t seen = state.load(std::memory_order_acquire);
    // Only one thread wins this exchange and does the check. A loser has the current state loaded
    // into `seen` by the failed exchange, so the tests below act on what the winner has set.
    if (seen == Unchecked && state.compare_exchange_strong(seen, Checking)) {
        const bool good = readChecked(node, offset, want, out);
        {
            // Without the lock, the state could change between a waiter's test and its sleep, and
            // the wake-up would be lost.
            std::lock_guard lock(checkMutex_);
            state.store(good ? Good : Bad, std::memory_order_release);
        }
        checked_.notify_all();
        return good ? long(want) : -EIO;
    }
    if (seen == Checking) {
        std::unique_lock lock(checkMutex_);
        // All entries share one condition variable, so a wake-up may concern another entry. No
        // lease is held here, so waiting readers tie up no handles.
        checked_.wait(lock, [&] { return state.load(std::memory_order_acquire) != Checking; });
        seen = state.load(std::memory_order_acquire);
    }
    if (seen != Good) return -EIO;
    return readRange(node, offset, want, out) ? long(want) : -EIO;
}

bool EntryReads::readChecked(std::uint32_t node, std::uint64_t offset, std::size_t size,
                             char* out) {
    const Node& file = tree_.node(node);
    HandlePool::Lease lease = pool_.acquire(node, file.entry);
    const std::int32_t handle = lease.handle();
    // A pooled handle stands wherever its last read left it.
    if (handle < 0 || zemSeek(handle, 0, 0) != 0) return false;
    ContentCheck check(*digests_[file.ref.archive], file.ref.index, file.ref.entryOffset, key0_,
                       key1_);
    const std::uint64_t end = offset + size;
    std::uint64_t at = 0;
    const bool whole = readEntry(handle, file.size, [&](const std::uint8_t* p, std::uint32_t n) {
        check.update(p, n);
        // Overlap of this piece with the range asked for. With offset 100 and size 50, a 64-byte
        // piece at 64 gives 100 to 128: 28 bytes from `p + 36` to `out`.
        const std::uint64_t from = std::max(at, offset), to = std::min(at + n, end);
        if (from < to) std::memcpy(out + (from - offset), p + (from - at), std::size_t(to - from));
        at += n;
    });
    // `out` may already be filled when this is false; the caller then returns -EIO.
    return whole && check.matches();
}

bool EntryReads::readRange(std::uint32_t node, std::uint64_t offset, std::size_t size, char* out) {
    const Node& file = tree_.node(node);
    // The library's positions are signed 32-bit numbers.
    if (offset > std::uint64_t(INT32_MAX)) return false;
    HandlePool::Lease lease = pool_.acquire(node, file.entry);
    const std::int32_t handle = lease.handle();
    if (handle < 0 || zemSeek(handle, std::int32_t(offset), 0) != std::int32_t(offset))
        return false;
    std::size_t done = 0;
    // A read may return fewer bytes than asked for, so it repeats until the range is full.
    while (done < size) {
        const std::int32_t got = zemRead(handle, out + done, std::uint32_t(size - done));
        // An entry that ends before its recorded size is damaged too.
        if (got <= 0) return false;
        done += std::size_t(got);
    }
    return true;
}

}  // namespace zem::cli::mount
