// A work pool: jobs handed by one producing thread to worker threads, and
// their results handed back in the producer's order.
//
// The producer numbers everything it decides, 0, 1, 2, ... without gaps: a
// number is either pushed as a job or settled at once with put().  A job
// goes to any free thread, or to a lane of the producer's choice: jobs that
// must not overlap go to the same lane, which one thread runs in the order
// pushed.  takeReady() returns the results that follow the last one taken
// without a gap, and takeNext() waits for the next one, so the producer
// handles them in its own order whatever order the threads finish in.
//
// Memory stays bounded: push() waits while the jobs queued or running hold
// `maxBytes` bytes (one job alone may exceed it) or number `maxJobs`, and
// then until they are down to three quarters of that.  A thread that ran
// out of work sleeps until `wakeBatch` jobs wait for it, or the producer
// itself waits: for many small jobs, waking a thread for each would cost
// more than the job.
//
// A result whose stops() is true (for result types that have one) ends the
// work: jobs numbered above the lowest such result are not started once it
// is known, the results of any that were running are dropped, and
// stopping() tells the producer to push no more.  An exception thrown by a
// job is kept and rethrown to the producer in its place, once the results
// before it are taken.
//
// Threads are started through a starter (std::thread unless a test gives
// another).  When one cannot be started the pool runs on those it has; with
// none, or when asked for none, push() runs each job on the producer's
// thread before it returns.  The destructor drops the jobs still queued,
// lets the running ones end and joins every thread, so no path out of the
// producer leaves a thread behind.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace zem::writer {

template <typename Job, typename Result>
class WorkPool {
public:
    using Work = std::function<Result(Job&)>;
    // Starts a thread running its argument; throws when it cannot.
    using Starter = std::function<std::thread(std::function<void()>)>;
    static constexpr unsigned kAnyThread = ~0u;

    struct Limits {
        std::size_t maxBytes = ~std::size_t(0);
        std::size_t maxJobs = ~std::size_t(0);
        std::size_t wakeBatch = 1;
    };

    WorkPool(unsigned threads, Limits limits, Work work, const Starter& start = {})
        : work_(std::move(work)), limits_(limits), queues_(std::max(threads, 1u)) {
        for (unsigned i = 0; i < threads; ++i) {
            try {
                std::function<void()> body = [this, i] { run(i); };
                threads_.push_back(start ? start(std::move(body)) : std::thread(std::move(body)));
            } catch (...) {
                break;  // the pool runs on the threads it has
            }
        }
    }
    ~WorkPool() { shutDown(); }
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Threads running jobs; 0 when jobs run on the producer's thread.
    unsigned threads() const { return unsigned(threads_.size()); }

    // Queues `job`, holding `bytes` of memory, as number `number`: on
    // `lane` (any value; jobs of one lane run in order on one thread), or
    // on any thread.
    void push(std::size_t number, Job job, std::size_t bytes, unsigned lane = kAnyThread) {
        std::unique_lock lock(mutex_);
        if (threads_.empty()) {
            Done done = runJob(number, job, lock);
            if (number <= stopAt_) settle(number, std::move(done));
            return;
        }
        const Limits& l = limits_;
        if (pending_ > 0 && (pending_ >= l.maxJobs || pendingBytes_ + bytes > l.maxBytes)) {
            const std::size_t jobs = l.maxJobs / 4 * 3, total = l.maxBytes / 4 * 3;
            waitFor(lock, [&] {
                return pending_ == 0 || (pending_ <= jobs && pendingBytes_ + bytes <= total);
            });
        }
        ++pending_;
        pendingBytes_ += bytes;
        Queued item{number, bytes, std::move(job)};
        if (lane == kAnyThread) {
            shared_.push_back(std::move(item));
            if (shared_.size() >= l.wakeBatch) {
                for (Queue& q : queues_)
                    if (q.asleep) {
                        wake(q);
                        break;
                    }
            }
        } else {
            Queue& target = queues_[lane % threads_.size()];
            target.jobs.push_back(std::move(item));
            if (target.asleep && target.jobs.size() >= l.wakeBatch) wake(target);
        }
    }

    // Settles number `number` with a result the producer found itself.
    void put(std::size_t number, Result result) {
        std::lock_guard lock(mutex_);
        settle(number, Done{std::move(result), nullptr});
    }

    // True once a result stopped the work.
    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopAt_ != kNone;
    }

    // Waits until no job is queued or running.
    void waitIdle() {
        std::unique_lock lock(mutex_);
        waitFor(lock, [&] { return pending_ == 0; });
    }

    // The results that follow the last one taken, in order, up to the first
    // gap or the first job that threw; that job's exception is rethrown when
    // it comes first.
    std::vector<Result> takeReady() {
        std::vector<Result> ready;
        std::unique_lock lock(mutex_);
        while (std::optional<Result> next = takeLocked(lock, ready.empty())) {
            ready.push_back(std::move(*next));
        }
        return ready;
    }

    // The result that follows the last one taken, waiting up to `timeout`
    // for it; nullopt when it is not there by then (or when a stopping
    // result came before it).  Rethrows the job's exception in its place.
    std::optional<Result> takeNext(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!done_.count(next_)) {
            waitFor(
                lock, [&] { return done_.count(next_) != 0; }, timeout);
        }
        return takeLocked(lock, true);
    }

private:
    static constexpr std::size_t kNone = ~std::size_t(0);
    struct Queued {
        std::size_t number, bytes;
        Job job;
    };
    struct Done {
        Result result;
        std::exception_ptr error;
    };
    struct Queue {
        std::deque<Queued> jobs;
        std::condition_variable wake;
        bool asleep = false;
    };

    // Marked awake at once, so that the next job wakes another thread.
    static void wake(Queue& q) {
        q.asleep = false;
        q.wake.notify_one();
    }

    static bool stops(const Result& result) {
        if constexpr (requires { result.stops(); })
            return result.stops();
        else
            return false;
    }

    // Runs `job` with the lock released; its result, or the exception it
    // threw.
    Done runJob(std::size_t number, Job& job, std::unique_lock<std::mutex>& lock) {
        Done done{Result{}, nullptr};
        if (number > stopAt_) return done;
        lock.unlock();
        try {
            done.result = work_(job);
        } catch (...) {
            done.error = std::current_exception();
        }
        job = Job{};  // its memory goes before the room is freed
        lock.lock();
        return done;
    }

    void settle(std::size_t number, Done done) {
        if (!done.error && stops(done.result) && number < stopAt_) stopAt_ = number;
        done_.emplace(number, std::move(done));
    }

    // The next result when it is there (rethrowing its exception when
    // `mayThrow`, else leaving it); called with the lock held.
    std::optional<Result> takeLocked(std::unique_lock<std::mutex>& lock, bool mayThrow) {
        auto it = done_.find(next_);
        if (it == done_.end() || next_ > stopAt_) return std::nullopt;
        if (it->second.error) {
            if (!mayThrow) return std::nullopt;
            const std::exception_ptr error = it->second.error;
            done_.erase(it);
            ++next_;
            lock.unlock();
            std::rethrow_exception(error);
        }
        Result result = std::move(it->second.result);
        done_.erase(it);
        ++next_;
        return result;
    }

    // Wakes every thread that has work, then waits (the producer) until
    // `ready`, which the threads check after each job, or until `timeout`.
    template <typename Ready>
    void waitFor(std::unique_lock<std::mutex>& lock, Ready ready,
                 std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
        for (Queue& q : queues_)
            if (q.asleep && (!q.jobs.empty() || !shared_.empty())) wake(q);
        waitingFor_ = ready;
        if (timeout)
            progressed_.wait_for(lock, *timeout, ready);
        else
            progressed_.wait(lock, ready);
        waitingFor_ = nullptr;
    }

    void run(unsigned thread) {
        std::unique_lock lock(mutex_);
        for (;;) {
            Queue& mine = queues_[thread];
            while (!closing_ && mine.jobs.empty() && shared_.empty()) {
                mine.asleep = true;
                mine.wake.wait(lock);
                mine.asleep = false;
            }
            if (closing_) return;
            std::deque<Queued>& from = mine.jobs.empty() ? shared_ : mine.jobs;
            Queued item = std::move(from.front());
            from.pop_front();
            // A job numbered after a stopping result is dropped, run or not.
            Done done = runJob(item.number, item.job, lock);
            if (item.number <= stopAt_) settle(item.number, std::move(done));
            --pending_;
            pendingBytes_ -= item.bytes;
            if (waitingFor_ && waitingFor_()) progressed_.notify_one();
        }
    }

    void shutDown() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        for (Queue& q : queues_) q.wake.notify_one();
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
        threads_.clear();
    }

    Work work_;
    const Limits limits_;
    std::mutex mutex_;
    std::vector<Queue> queues_;  // one per thread asked for: the jobs of its lanes
    std::deque<Queued> shared_;  // jobs for any thread
    std::condition_variable progressed_;
    std::function<bool()> waitingFor_;  // what the waiting producer waits for
    std::map<std::size_t, Done> done_;
    std::size_t next_ = 0, stopAt_ = kNone;
    std::size_t pending_ = 0, pendingBytes_ = 0;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

// Runs work(i) for every i below `count` on up to `threads` threads (none:
// on the caller's).  The exception of the lowest i that threw is passed on
// once every job has ended.
template <typename Work>
void forEachIndex(std::size_t count, unsigned threads, Work&& work) {
    struct Nothing {};
    WorkPool<std::size_t, Nothing> pool(
        threads > 1 && count > 1 ? unsigned(std::min<std::size_t>(threads, count)) : 0u,
        {.maxJobs = std::size_t(threads) * 4 + 4}, [&work](std::size_t& i) {
            work(i);
            return Nothing{};
        });
    for (std::size_t i = 0; i < count; ++i) pool.push(i, i, 0);
    pool.waitIdle();
    while (!pool.takeReady().empty()) {
    }
}

}  // namespace zem::writer
