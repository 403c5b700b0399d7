// The work pool (writer/work_pool.h) the writer and the tool run their
// threads with: results in the producer's order whatever order the threads
// finish in, nothing run after a stopping result, a job's exception in its
// place, the bound on queued work, and a pool that cannot start all its
// threads running on those it has (or on the producer's) and joining them.
#include "writer/work_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace zem::test {
namespace {

using writer::WorkPool;

struct Job {
    int number = -1;
};
struct Result {
    int number = -1;
    bool stop = false;
    bool stops() const { return stop; }
};
using Pool = WorkPool<Job, Result>;

Pool::Limits limits(std::size_t maxBytes, std::size_t maxJobs, std::size_t wakeBatch = 32) {
    return {maxBytes, maxJobs, wakeBatch};
}

// Jobs of lane 0 are slow, so lane 1 finishes later numbers first.
void slowOnLaneZero(const Job& job) {
    if (job.number % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// A starter that starts `working` threads and then fails, as the system
// does when it has no room for another.
Pool::Starter failingAfter(int working, std::atomic<int>& started) {
    return [working, &started](std::function<void()> body) {
        if (started.load() >= working)
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        ++started;
        return std::thread(std::move(body));
    };
}

// Numbers 0..299 pushed on two lanes (every fifth settled by the producer)
// come back in order.
void expectProducersOrder(Pool& pool) {
    std::vector<int> order;
    for (int n = 0; n < 300; ++n) {
        if (n % 5 == 4)
            pool.put(std::size_t(n), Result{n});  // settled by the producer itself
        else
            pool.push(std::size_t(n), Job{n}, 100, unsigned(n % 2));
        for (const Result& r : pool.takeReady()) order.push_back(r.number);
    }
    pool.waitIdle();
    for (const Result& r : pool.takeReady()) order.push_back(r.number);
    ASSERT_EQ(order.size(), 300u);
    for (int n = 0; n < 300; ++n) EXPECT_EQ(order[std::size_t(n)], n);
}

Result echoSlowly(Job& job) {
    slowOnLaneZero(job);
    return Result{job.number};
}

TEST(WorkPoolThreaded, ResultsComeInTheProducersOrder) {
    Pool pool(2, limits(1 << 20, 8), echoSlowly);
    EXPECT_EQ(pool.threads(), 2u);
    expectProducersOrder(pool);
}

TEST(WorkPoolThreaded, JobsForAnyThreadComeBackInOrderThroughTakeNext) {
    std::atomic<int> runs{0};
    Pool pool(3, limits(1 << 20, 16, 1), [&](Job& job) {
        ++runs;
        return echoSlowly(job);
    });
    constexpr int kJobs = 200;
    int taken = 0;
    for (int n = 0; n < kJobs; ++n) {
        pool.push(std::size_t(n), Job{n}, 10);
        if (n % 7 == 6) {
            const std::optional<Result> r = pool.takeNext(std::chrono::seconds(10));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->number, taken++);
        }
    }
    while (taken < kJobs) {
        const std::optional<Result> r = pool.takeNext(std::chrono::seconds(10));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->number, taken++);
    }
    EXPECT_EQ(runs.load(), kJobs);
    EXPECT_FALSE(pool.takeNext(std::chrono::milliseconds(1)));  // nothing more to come
}

TEST(WorkPoolThreaded, NothingNumberedAfterAStoppingResultRuns) {
    std::atomic<bool> release{false};
    std::atomic<int> laterRuns{0};
    Pool pool(2, limits(1 << 20, 1000), [&](Job& job) {
        // Job 0 holds lane 0 until job 1, on lane 1, has stopped the work.
        while (job.number == 0 && !release) std::this_thread::yield();
        if (job.number > 1) ++laterRuns;
        return Result{job.number, job.number == 1};
    });
    for (int n = 0; n < 400; ++n) pool.push(std::size_t(n), Job{n}, 10, unsigned(n % 2));
    while (!pool.stopping()) std::this_thread::yield();
    release = true;
    pool.waitIdle();
    const std::vector<Result> ready = pool.takeReady();
    ASSERT_EQ(ready.size(), 2u);
    EXPECT_TRUE(ready.back().stop);
    EXPECT_EQ(laterRuns.load(), 0);
}

TEST(WorkPoolThreaded, AJobsExceptionComesInItsPlace) {
    auto throwOnSeven = [](Job& job) {
        slowOnLaneZero(job);
        if (job.number == 7) throw std::runtime_error("job 7");
        return Result{job.number};
    };
    // On two threads, and on the producer's own (no thread).
    for (unsigned threads : {2u, 0u}) {
        SCOPED_TRACE(threads);
        Pool pool(threads, limits(1 << 20, 16), throwOnSeven);
        for (int n = 0; n < 12; ++n) pool.push(std::size_t(n), Job{n}, 10, unsigned(n % 2));
        pool.waitIdle();
        EXPECT_EQ(pool.takeReady().size(), 7u);
        EXPECT_THROW(pool.takeReady(), std::runtime_error);
        EXPECT_EQ(pool.takeReady().size(), 4u);
    }
}

TEST(WorkPoolThreaded, QueuedWorkStaysWithinItsBounds) {
    std::atomic<int> outstanding{0}, most{0};
    constexpr int kMaxJobs = 6;
    Pool pool(2, limits(1000, kMaxJobs), [&](Job& job) {
        slowOnLaneZero(job);
        --outstanding;
        return Result{job.number};
    });
    for (int n = 0; n < 200; ++n) {
        // Jobs of 300 bytes: the byte bound (3 jobs) binds before the count.
        const std::size_t bytes = n < 100 ? 300 : 1;
        pool.push(std::size_t(n), Job{n}, bytes, unsigned(n % 2));
        const int now = ++outstanding;
        if (n < 100) {
            EXPECT_LE(now, 3 + 1) << n;  // +1: a job may end before the count
        }
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    }
    pool.waitIdle();
    EXPECT_LE(most.load(), kMaxJobs + 1);
    EXPECT_EQ(pool.takeReady().size(), 200u);
}

TEST(WorkPoolThreaded, AThreadThatCannotStartLeavesThePoolOnTheOthers) {
    std::atomic<int> started{0};
    Pool pool(4, limits(1 << 20, 8), echoSlowly, failingAfter(1, started));
    EXPECT_EQ(pool.threads(), 1u);
    // Lanes 0 and 1 share the one thread; the order still holds.
    expectProducersOrder(pool);
}

TEST(WorkPoolThreaded, NoThreadAtAllRunsTheJobsOnTheProducersThread) {
    std::atomic<int> started{0};
    const std::thread::id producer = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    Pool pool(
        2, limits(1 << 20, 8),
        [&](Job& job) {
            if (std::this_thread::get_id() != producer) ++elsewhere;
            return Result{job.number};
        },
        failingAfter(0, started));
    EXPECT_EQ(pool.threads(), 0u);
    expectProducersOrder(pool);
    EXPECT_EQ(elsewhere.load(), 0);
}

TEST(WorkPoolThreaded, LeavingWithJobsQueuedJoinsEveryThread) {
    std::atomic<int> runs{0};
    {
        Pool pool(2, limits(1 << 20, 1000), [&](Job& job) {
            ++runs;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return Result{job.number};
        });
        for (int n = 0; n < 500; ++n) pool.push(std::size_t(n), Job{n}, 10, unsigned(n % 2));
    }  // the destructor drops what is queued and joins
    EXPECT_LT(runs.load(), 500);
}

TEST(WorkPoolThreaded, ForEachIndexRunsEveryIndexAndPassesOnTheLowestException) {
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        std::vector<int> seen(1000, 0);
        writer::forEachIndex(seen.size(), threads, [&](std::size_t i) { seen[i] += 1; });
        EXPECT_EQ(std::accumulate(seen.begin(), seen.end(), 0), 1000);
        EXPECT_EQ(*std::min_element(seen.begin(), seen.end()), 1);

        try {
            writer::forEachIndex(100, threads, [](std::size_t i) {
                if (i == 40 || i == 70) throw std::runtime_error(std::to_string(i));
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "40");
        }
    }
}

}  // namespace
}  // namespace zem::test
