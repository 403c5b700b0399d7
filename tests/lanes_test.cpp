// The work lanes of zem extract (tools/zem/lanes.h): results in the
// producer's order whatever order the lanes finish in, nothing run after a
// stopping result, a job's exception in its place, and the bound on queued
// work.
#if __has_include("tools/zem/lanes.h")

#include "tools/zem/lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zem::test {
namespace {

using cli::Lanes;

struct Job {
    int number = -1;
};
struct Result {
    int number = -1;
    bool stop = false;
    bool stops() const { return stop; }
};

// Jobs of lane 0 are slow, so lane 1 finishes later numbers first.
void slowOnLaneZero(const Job& job) {
    if (job.number % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

TEST(LanesThreaded, ResultsComeInTheProducersOrder) {
    Lanes<Job, Result> lanes(2, 1 << 20, 8, [](Job& job) {
        slowOnLaneZero(job);
        return Result{job.number};
    });
    std::vector<int> order;
    for (int n = 0; n < 300; ++n) {
        if (n % 5 == 4)
            lanes.put(std::size_t(n), Result{n});  // settled by the producer itself
        else
            lanes.push(unsigned(n % 2), std::size_t(n), Job{n}, 100);
        for (const Result& r : lanes.takeReady()) order.push_back(r.number);
    }
    lanes.waitIdle();
    for (const Result& r : lanes.takeReady()) order.push_back(r.number);
    ASSERT_EQ(order.size(), 300u);
    for (int n = 0; n < 300; ++n) EXPECT_EQ(order[std::size_t(n)], n);
}

TEST(LanesThreaded, NothingNumberedAfterAStoppingResultRuns) {
    std::atomic<bool> release{false};
    std::atomic<int> laterRuns{0};
    Lanes<Job, Result> lanes(2, 1 << 20, 1000, [&](Job& job) {
        // Job 0 holds lane 0 until job 1, on lane 1, has stopped the work.
        while (job.number == 0 && !release) std::this_thread::yield();
        if (job.number > 1) ++laterRuns;
        return Result{job.number, job.number == 1};
    });
    for (int n = 0; n < 400; ++n) lanes.push(unsigned(n % 2), std::size_t(n), Job{n}, 10);
    while (!lanes.stopping()) std::this_thread::yield();
    release = true;
    lanes.waitIdle();
    const std::vector<Result> ready = lanes.takeReady();
    ASSERT_EQ(ready.size(), 2u);
    EXPECT_TRUE(ready.back().stop);
    EXPECT_EQ(laterRuns.load(), 0);
}

TEST(LanesThreaded, AJobsExceptionComesInItsPlace) {
    Lanes<Job, Result> lanes(2, 1 << 20, 16, [](Job& job) {
        slowOnLaneZero(job);
        if (job.number == 7) throw std::runtime_error("job 7");
        return Result{job.number};
    });
    for (int n = 0; n < 12; ++n) lanes.push(unsigned(n % 2), std::size_t(n), Job{n}, 10);
    lanes.waitIdle();
    EXPECT_EQ(lanes.takeReady().size(), 7u);
    EXPECT_THROW(lanes.takeReady(), std::runtime_error);
    EXPECT_EQ(lanes.takeReady().size(), 4u);
}

TEST(LanesThreaded, QueuedWorkStaysWithinItsBounds) {
    std::atomic<int> outstanding{0}, most{0};
    constexpr int kMaxJobs = 6;
    Lanes<Job, Result> lanes(2, 1000, kMaxJobs, [&](Job& job) {
        slowOnLaneZero(job);
        --outstanding;
        return Result{job.number};
    });
    for (int n = 0; n < 200; ++n) {
        // Jobs of 300 bytes: the byte bound (3 jobs) binds before the count.
        const std::size_t bytes = n < 100 ? 300 : 1;
        lanes.push(unsigned(n % 2), std::size_t(n), Job{n}, bytes);
        const int now = ++outstanding;
        if (n < 100) {
            EXPECT_LE(now, 3 + 1) << n;  // +1: a job may end before the count
        }
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    }
    lanes.waitIdle();
    EXPECT_LE(most.load(), kMaxJobs + 1);
    EXPECT_EQ(lanes.takeReady().size(), 200u);
}

}  // namespace
}  // namespace zem::test

#endif
