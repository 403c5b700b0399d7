// Work lanes: jobs handed by one producing thread to worker threads, one
// thread per lane, and their results handed back in the producer's order.
//
// The producer numbers everything it decides, 0, 1, 2, ... without gaps: a
// number is either queued as a job on a lane of the producer's choice (jobs
// that must not overlap go to the same lane, which runs them in the order
// queued) or settled at once with put().  takeReady() returns the results
// that follow the last one taken without a gap, so the producer reports
// them in its own order whatever order the lanes finish in.
//
// Memory stays bounded: push() waits while the jobs queued or running hold
// `maxBytes` bytes (one job alone may exceed it) or number `maxJobs`, and
// then until they are down to three quarters of that.  A lane that ran out
// of work sleeps until kWakeBatch jobs wait for it, or the producer itself
// waits: waking a thread for every small job would cost more than the job.
//
// A result whose stops() is true ends the work: jobs numbered above the
// lowest such result are not started once it is known, the results of any
// that were running are dropped, and stopping() tells the producer to queue
// no more.  An exception thrown by a
// job is kept and rethrown by takeReady() in its place, once the results
// before it are taken.  The destructor
// drops the jobs still queued, lets the running ones end and joins every
// thread, so no path out of the producer leaves a thread behind.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zem::cli {

template <typename Job, typename Result>
class Lanes {
public:
    Lanes(unsigned lanes, std::size_t maxBytes, std::size_t maxJobs,
          std::function<Result(Job&)> work)
        : work_(std::move(work)), lanes_(lanes), maxBytes_(maxBytes), maxJobs_(maxJobs) {
        try {
            for (unsigned i = 0; i < lanes; ++i) threads_.emplace_back([this, i] { run(i); });
        } catch (...) {
            shutDown();
            throw;
        }
    }
    ~Lanes() { shutDown(); }
    Lanes(const Lanes&) = delete;
    Lanes& operator=(const Lanes&) = delete;

    // Queues `job`, holding `bytes` of memory, as number `number` on `lane`.
    void push(unsigned lane, std::size_t number, Job job, std::size_t bytes) {
        std::unique_lock lock(mutex_);
        if (pending_ > 0 && (pending_ >= maxJobs_ || pendingBytes_ + bytes > maxBytes_)) {
            const std::size_t jobs = maxJobs_ / 4 * 3, total = maxBytes_ / 4 * 3;
            waitForRoom(lock, [&] {
                return pending_ == 0 || (pending_ <= jobs && pendingBytes_ + bytes <= total);
            });
        }
        ++pending_;
        pendingBytes_ += bytes;
        Lane& target = lanes_[lane];
        target.jobs.push_back({number, bytes, std::move(job)});
        if (target.asleep && target.jobs.size() >= kWakeBatch) target.wake.notify_one();
    }

    // Settles number `number` with a result the producer found itself.
    void put(std::size_t number, Result result) {
        std::lock_guard lock(mutex_);
        if (result.stops() && number < stopAt_) stopAt_ = number;
        done_.emplace(number, Done{std::move(result), nullptr});
    }

    // True once a result stopped the work.
    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopAt_ != kNone;
    }

    // Waits until no job is queued or running.
    void waitIdle() {
        std::unique_lock lock(mutex_);
        waitForRoom(lock, [&] { return pending_ == 0; });
    }

    // The results that follow the last one taken, in order, up to the first
    // gap or the first job that threw; that job's exception is rethrown when
    // it comes first.
    std::vector<Result> takeReady() {
        std::vector<Result> ready;
        std::exception_ptr error;
        {
            std::lock_guard lock(mutex_);
            for (auto it = done_.find(next_); it != done_.end() && next_ <= stopAt_;
                 it = done_.find(next_)) {
                if (it->second.error) {
                    if (ready.empty()) {
                        error = it->second.error;
                        done_.erase(it);
                        ++next_;
                    }
                    break;
                }
                ready.push_back(std::move(it->second.result));
                done_.erase(it);
                ++next_;
            }
        }
        if (error) std::rethrow_exception(error);
        return ready;
    }

private:
    static constexpr std::size_t kNone = ~std::size_t(0), kWakeBatch = 32;
    struct Queued {
        std::size_t number, bytes;
        Job job;
    };
    struct Done {
        Result result;
        std::exception_ptr error;
    };
    struct Lane {
        std::deque<Queued> jobs;
        std::condition_variable wake;
        bool asleep = false;
    };

    // Wakes every lane that has work, then waits (the producer) until
    // `ready`, which the lanes check after each job.
    template <typename Ready>
    void waitForRoom(std::unique_lock<std::mutex>& lock, Ready ready) {
        for (Lane& lane : lanes_)
            if (lane.asleep && !lane.jobs.empty()) lane.wake.notify_one();
        roomReady_ = ready;
        roomFreed_.wait(lock, ready);
        roomReady_ = nullptr;
    }

    void run(unsigned lane) {
        for (;;) {
            std::unique_lock lock(mutex_);
            Lane& mine = lanes_[lane];
            while (!closing_ && mine.jobs.empty()) {
                mine.asleep = true;
                mine.wake.wait(lock);
                mine.asleep = false;
            }
            if (closing_) return;
            Queued item = std::move(mine.jobs.front());
            mine.jobs.pop_front();
            const bool skip = item.number > stopAt_;
            lock.unlock();
            Done done{Result{}, nullptr};
            if (!skip) {
                try {
                    done.result = work_(item.job);
                } catch (...) {
                    done.error = std::current_exception();
                }
            }
            item.job = Job{};  // its memory goes before the room is freed
            lock.lock();
            if (!skip) {
                if (!done.error && done.result.stops() && item.number < stopAt_)
                    stopAt_ = item.number;
                done_.emplace(item.number, std::move(done));
            }
            --pending_;
            pendingBytes_ -= item.bytes;
            if (roomReady_ && roomReady_()) roomFreed_.notify_one();
        }
    }

    void shutDown() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        for (Lane& lane : lanes_) lane.wake.notify_one();
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
        threads_.clear();
    }

    std::function<Result(Job&)> work_;
    std::mutex mutex_;
    std::vector<Lane> lanes_;
    std::condition_variable roomFreed_;
    std::function<bool()> roomReady_;  // what the waiting producer waits for
    std::map<std::size_t, Done> done_;
    std::size_t next_ = 0, stopAt_ = kNone;
    std::size_t pending_ = 0, pendingBytes_ = 0;
    const std::size_t maxBytes_, maxJobs_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zem::cli
