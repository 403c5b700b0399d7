// The hold on an archive's output: one holder at a time, the lock file gone
// when the hold ends, a waiter served once the holder lets go, and a link
// planted at the lock file's name refused without touching what it points
// to.
#if defined(ZEM_HAVE_WRITER)

#include "writer/output_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/temp_dir.h"

namespace zem::test {
namespace {

namespace fs = std::filesystem;
using writer::OutputLock;

TEST(OutputLockTest, OneHolderAtATimeAndNothingLeftBehind) {
    TempDir dir;
    const std::string out = dir.file("set.zem");
    {
        OutputLock first(out, false);
        ASSERT_EQ(first.outcome(), OutputLock::Outcome::held) << first.error();
        EXPECT_TRUE(fs::exists(first.path()));
        OutputLock second(out, false);
        EXPECT_EQ(second.outcome(), OutputLock::Outcome::busy);
        EXPECT_NE(second.error().find("being written by another run"), std::string::npos)
            << second.error();
        // Another output in the same folder is not held.
        OutputLock other(dir.file("other.zem"), false);
        EXPECT_EQ(other.outcome(), OutputLock::Outcome::held) << other.error();
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
    // A lock file left unlocked (by a run that crashed) is taken over.
    dir.write("set.zem.lock", {});
    {
        OutputLock again(out, false);
        EXPECT_EQ(again.outcome(), OutputLock::Outcome::held) << again.error();
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

#ifndef _WIN32
TEST(OutputLockTest, ALinkAtTheLockFileIsNotFollowed) {
    TempDir dir;
    const std::string victim = dir.write("victim", {'k', 'e', 'e', 'p'});
    fs::create_symlink(victim, dir.path() / "set.zem.lock");
    OutputLock lock(dir.file("set.zem"), false);
    EXPECT_EQ(lock.outcome(), OutputLock::Outcome::failed);
    EXPECT_NE(lock.error().find("set.zem.lock"), std::string::npos) << lock.error();
    EXPECT_EQ(readFile(victim), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "set.zem.lock"));
}
#endif

// Holders in turn: each of several threads takes the hold with `wait`,
// checks that it is alone, and lets go; none is refused.
TEST(OutputLockThreadedTest, WaitersTakeTheHoldInTurn) {
    TempDir dir;
    const std::string out = dir.file("set.zem");
    std::atomic<int> inside{0}, most{0}, served{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 10; ++round) {
                OutputLock lock(out, true);
                if (lock.outcome() != OutputLock::Outcome::held) continue;
                const int now = inside.fetch_add(1) + 1;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                inside.fetch_sub(1);
                served.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(served.load(), 40);
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zem::test

#endif
