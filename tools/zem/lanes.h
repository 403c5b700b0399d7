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
// `maxBytes` bytes (one job alone may exceed it) or number `maxJobs`.
//
// A result whose stops() is true ends the work: jobs numbered above the
// lowest such result are not run (their results never appear), and
// stopping() tells the producer to queue no more.  An exception thrown by a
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
        : work_(std::move(work)), queues_(lanes), maxBytes_(maxBytes), maxJobs_(maxJobs) {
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

    unsigned lanes() const { return unsigned(queues_.size()); }

    // Queues `job`, holding `bytes` of memory, as number `number` on `lane`.
    void push(unsigned lane, std::size_t number, Job job, std::size_t bytes) {
        std::unique_lock lock(mutex_);
        roomFreed_.wait(lock, [&] {
            return pending_ == 0 || (pending_ < maxJobs_ && pendingBytes_ + bytes <= maxBytes_);
        });
        ++pending_;
        pendingBytes_ += bytes;
        queues_[lane].push_back({number, bytes, std::move(job)});
        jobQueued_.notify_all();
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
        roomFreed_.wait(lock, [&] { return pending_ == 0; });
    }

    // The results that follow the last one taken, in order, up to the first
    // gap or the first job that threw; that job's exception is rethrown when
    // it comes first.
    std::vector<Result> takeReady() {
        std::vector<Result> ready;
        std::exception_ptr error;
        {
            std::lock_guard lock(mutex_);
            for (auto it = done_.find(next_); it != done_.end(); it = done_.find(next_)) {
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
    static constexpr std::size_t kNone = ~std::size_t(0);
    struct Queued {
        std::size_t number, bytes;
        Job job;
    };
    struct Done {
        Result result;
        std::exception_ptr error;
    };

    void run(unsigned lane) {
        for (;;) {
            std::unique_lock lock(mutex_);
            jobQueued_.wait(lock, [&] { return closing_ || !queues_[lane].empty(); });
            if (closing_) return;
            Queued item = std::move(queues_[lane].front());
            queues_[lane].pop_front();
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
            roomFreed_.notify_all();
        }
    }

    void shutDown() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        jobQueued_.notify_all();
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
        threads_.clear();
    }

    std::function<Result(Job&)> work_;
    std::mutex mutex_;
    std::condition_variable jobQueued_, roomFreed_;
    std::vector<std::deque<Queued>> queues_;
    std::map<std::size_t, Done> done_;
    std::size_t next_ = 0, stopAt_ = kNone;
    std::size_t pending_ = 0, pendingBytes_ = 0;
    const std::size_t maxBytes_, maxJobs_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zem::cli
