// Calls from several threads: reads of different handles run side by side
// and never wait for another handle's file input; calls on one handle run
// one after the other; Release, zemClose and SetKeys racing reads leave no
// freed memory in use and no torn state, and every racing call either
// completes or fails with -1.  The stress test at the end mixes all of it
// and runs under ThreadSanitizer in the test command.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/state.h"
#include "platform/platform.h"
#include "support/archive_fixture.h"
#include "zem.h"

namespace zem {
namespace {

using namespace std::chrono_literals;

// Holds every positioned read of one file handle at a gate until the test
// opens it, so a read can be caught in the middle of its file input.  Other
// files pass straight through.  Installed before the test's threads start
// and removed after they end.
class ReadGate {
public:
    explicit ReadGate(platform::FileHandle file) {
        std::lock_guard<std::mutex> hold(mutex_);
        file_ = file;
        active_ = this;
        saved_ = platform::io().readAt;
        savedAtMost_ = platform::io().readAtMost;
        platform::io().readAt = &gatedReadAt;
        platform::io().readAtMost = &gatedReadAtMost;
    }
    ~ReadGate() {
        open();
        platform::io().readAt = saved_;
        platform::io().readAtMost = savedAtMost_;
        active_ = nullptr;
    }
    // Waits until `n` reads have reached the gate; false after a second.
    bool waitForReader(int n = 1) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, 1s, [this, n] { return waiting_ >= n; });
    }
    void open() {
        std::lock_guard<std::mutex> hold(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    static void wait(platform::FileHandle file) {
        ReadGate* gate = active_;
        if (file == gate->file_) {
            std::unique_lock<std::mutex> hold(gate->mutex_);
            ++gate->waiting_;
            gate->changed_.notify_all();
            gate->changed_.wait(hold, [gate] { return gate->open_; });
        }
    }
    static bool gatedReadAt(platform::FileHandle file, std::uint32_t offset, void* buffer,
                            std::uint32_t n) noexcept {
        wait(file);
        return active_->saved_(file, offset, buffer, n);
    }
    static std::uint32_t gatedReadAtMost(platform::FileHandle file, std::uint32_t offset,
                                         void* buffer, std::uint32_t n) noexcept {
        wait(file);
        return active_->savedAtMost_(file, offset, buffer, n);
    }

    static inline ReadGate* active_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    platform::FileHandle file_;
    bool (*saved_)(platform::FileHandle, std::uint32_t, void*, std::uint32_t) noexcept = nullptr;
    std::uint32_t (*savedAtMost_)(platform::FileHandle, std::uint32_t, void*,
                                  std::uint32_t) noexcept = nullptr;
    int waiting_ = 0;
    bool open_ = false;
};

constexpr std::size_t kEntrySize = 100000;

class ThreadedReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = test::writeArchive(
            dir, "a.kvr", {test::entry("one.bin", kEntrySize), test::entry("two.bin", 5000)});
        loose = dir.write("loose.bin", test::patternBytes(70000, 3));
    }
    void TearDown() override {
        for (std::size_t i = 0; i < state().handles.length(); ++i) zemClose(std::int32_t(i));
    }
    static platform::FileHandle archiveFile() {
        return state().archives.back().file->source.fileHandle();
    }
    // Runs `call` on a thread of its own and says whether it is still running
    // a moment later (stuck at the gate or behind a lock) or has ended.
    template <class F>
    static std::thread start(F call, std::atomic<bool>& done) {
        return std::thread([call, &done] {
            call();
            done = true;
        });
    }

    test::TempDir dir;
    std::string path, loose;
    const std::vector<std::uint8_t> expected = test::entry("one.bin", kEntrySize).bytes;
};

// While one thread waits for an archive read, every other handle goes on:
// loose reads, seeks, opens, closes, lookups in the same archive and reads
// of another entry of it.
TEST_F(ThreadedReadTest, ReadsOfOtherHandlesDoNotWaitForASlowRead) {
    test::KeyedArchive archive(path);
    std::int32_t slow = zemOpen("one.bin", true);
    std::int32_t other = zemOpen("two.bin", true);
    std::int32_t file = zemOpen(loose.c_str(), false);
    ASSERT_GE(slow, 0);
    ASSERT_GE(other, 0);
    ASSERT_GE(file, 0);
    std::vector<std::uint8_t> got(kEntrySize);
    std::int32_t slowResult = 0;
    std::atomic<bool> done{false};
    {
        ReadGate gate(archiveFile());
        std::thread reader =
            start([&] { slowResult = zemRead(slow, got.data(), std::uint32_t(got.size())); }, done);
        ASSERT_TRUE(gate.waitForReader());

        std::uint8_t bytes[4096];
        EXPECT_EQ(zemRead(file, bytes, sizeof bytes), 4096);
        EXPECT_EQ(zemSeek(file, 40000, 0), 40000);
        EXPECT_EQ(zemRead(file, bytes, sizeof bytes), 4096);
        std::int32_t more = zemOpen(loose.c_str(), false);
        EXPECT_GE(more, 0);
        EXPECT_TRUE(zemClose(more));
        EXPECT_EQ(zemSeek(other, 0, 2), 5000);
        EXPECT_FALSE(done.load());  // the slow read is still held

        gate.open();
        reader.join();
    }
    EXPECT_EQ(slowResult, std::int32_t(kEntrySize));
    EXPECT_EQ(got, expected);
}

// The cases where a call ends a handle or replaces a table that another
// call is using.  The held call completes with the right bytes; the other
// call takes effect at once and the handle number is free again at once.
TEST_F(ThreadedReadTest, EndingAHandleWhileItIsRead) {
    enum class Ender { Release, Close };
    for (Ender ender : {Ender::Release, Ender::Close}) {
        SCOPED_TRACE(ender == Ender::Release ? "Release" : "zemClose");
        test::KeyedArchive archive(path);
        std::int32_t h = zemOpen("one.bin", true);
        ASSERT_GE(h, 0);
        platform::FileHandle archiveHandle = archiveFile();
        std::vector<std::uint8_t> got(kEntrySize);
        std::int32_t readResult = 0;
        bool closed = false;
        std::atomic<bool> readDone{false}, closeDone{false};
        {
            ReadGate gate(archiveHandle);
            std::thread reader = start(
                [&] { readResult = zemRead(h, got.data(), std::uint32_t(got.size())); }, readDone);
            ASSERT_TRUE(gate.waitForReader());
            std::thread closer;
            if (ender == Ender::Release) {
                // Release does not wait for the read; the handle is free at once.
                EXPECT_EQ(archive.release(), 0u);
                EXPECT_EQ(zemSeek(h, 0, 0), -1);
                std::int32_t reused = zemOpen(loose.c_str(), false);
                EXPECT_EQ(reused, h);
                EXPECT_TRUE(zemClose(reused));
            } else {
                // A close of the same handle waits for the read on it, and
                // nothing else waits for either.
                closer = start([&] { closed = zemClose(h); }, closeDone);
                std::this_thread::sleep_for(20ms);
                EXPECT_FALSE(closeDone.load());
                std::int32_t file = zemOpen(loose.c_str(), false);
                std::uint8_t byte;
                EXPECT_EQ(zemRead(file, &byte, 1), 1);
                EXPECT_TRUE(zemClose(file));
            }
            EXPECT_FALSE(readDone.load());
            gate.open();
            reader.join();
            if (closer.joinable()) closer.join();
        }
        EXPECT_EQ(readResult, std::int32_t(kEntrySize));
        EXPECT_EQ(got, expected);
        if (ender == Ender::Close) {
            EXPECT_TRUE(closed);
        }
        std::uint8_t byte;
        EXPECT_EQ(zemRead(h, &byte, 1), -1);
    }
}

// SetKeys held in the middle of loading the table: lookups go on with the
// table in force, and see the new one once it is published.
TEST_F(ThreadedReadTest, LookupsRunWhileSetKeysLoads) {
    test::KeyedArchive archive(path);
    std::atomic<bool> done{false};
    {
        ReadGate gate(archiveFile());
        std::thread keyer = start([&] { archive->SetKeys(test::kWord0 + 1, test::kWord1); }, done);
        ASSERT_TRUE(gate.waitForReader());
        // A lookup started now searches the table in force; it reaches the
        // gate with its candidate read, so it has chosen its table by then.
        std::atomic<std::int32_t> found{-2};
        std::atomic<bool> lookupDone{false};
        std::thread lookup = start([&] { found = zemOpen("two.bin", true); }, lookupDone);
        ASSERT_TRUE(gate.waitForReader(2));
        gate.open();
        keyer.join();
        lookup.join();
        EXPECT_GE(found.load(), 0);  // found in the table that was in force
        EXPECT_EQ(zemSeek(found.load(), 0, 2), 5000);
    }
    EXPECT_EQ(zemOpen("two.bin", true), -1);  // the new keys found nothing
    ASSERT_TRUE(archive->SetKeys(test::kWord0, test::kWord1));
    EXPECT_GE(zemOpen("two.bin", true), 0);
}

// Every kind of call at once, on a fixed amount of work: readers of their
// own handles checking every byte, a thread reading and seeking handles that
// another opens and closes under it, SetKeys again and again (with wrong
// words in between), and a second archive created and released while its
// entries are read.  A reader's handle on the archive that is never released
// must read every byte right; every other call must give a result in range.
TEST(ThreadedStressTest, MixedCallsKeepEveryResultWhole) {
    test::TempDir dir;
    const std::vector<writer::EntrySource> entries = {
        test::entry("e0.bin", 40000), test::entry("e1.bin", 70000), test::entry("e2.bin", 5000),
        test::entry("e3.bin", 100000)};
    const std::string kept = test::writeArchive(dir, "kept.kvr", entries, true);
    const std::string churned =
        test::writeArchive(dir, "churned.kvr", {test::entry("c.bin", 50000)});
    const auto churnedBytes = test::entry("c.bin", 50000).bytes;
    test::KeyedArchive archive(kept);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<std::int32_t> shared{-1};

    // Reads the entries of the kept archive through handles of its own, in
    // steps of varying size, seeking now and then, and checks every byte.
    // The handles stay open throughout, so their numbers are never given
    // to another thread.
    auto reader = [&](const std::vector<std::int32_t>& handles, unsigned seed) {
        std::vector<std::uint8_t> buffer(40000);
        for (int round = 0; round < 40; ++round) {
            seed = seed * 1103515245u + 12345u;
            const std::size_t which = (seed >> 8) % entries.size();
            const auto& bytes = entries[which].bytes;
            const std::int32_t h = handles[which];
            std::uint32_t at = 0;
            if (zemSeek(h, 0, 0) != 0) ++failures;
            while (at < bytes.size()) {
                seed = seed * 1103515245u + 12345u;
                std::uint32_t n = 1 + (seed >> 10) % 40000;
                if ((seed & 7) == 0) {
                    at = (seed >> 4) % std::uint32_t(bytes.size());
                    if (zemSeek(h, std::int32_t(at), 0) != std::int32_t(at)) ++failures;
                }
                std::int32_t got = zemRead(h, buffer.data(), n);
                std::uint32_t want = std::min<std::uint32_t>(n, std::uint32_t(bytes.size()) - at);
                if (got != std::int32_t(want) ||
                    std::memcmp(buffer.data(), bytes.data() + at, want) != 0) {
                    ++failures;
                    break;
                }
                at += want;
            }
        }
    };
    std::vector<std::int32_t> own[2];
    for (auto& handles : own) {
        for (const auto& e : entries) {
            handles.push_back(zemOpen(e.name.c_str(), true));
            ASSERT_GE(handles.back(), 0);
        }
    }
    // Opens and closes the handle the prober uses.
    auto opener = [&] {
        for (int round = 0; round < 300; ++round) {
            std::int32_t h = zemOpen(round % 2 ? "e1.bin" : "e2.bin", true);
            shared = h;
            std::this_thread::yield();
            if (h >= 0 && !zemClose(h)) ++failures;
        }
        stop = true;
    };
    auto prober = [&] {
        std::vector<std::uint8_t> buffer(9000);
        while (!stop) {
            std::int32_t h = shared;
            std::int32_t got = zemRead(h, buffer.data(), 9000);
            std::int32_t moved = zemSeek(h, 100, 1);
            ZemFileTime t;
            zemGetTime(h, &t, true);
            if (got < -1 || got > 9000 || moved < -1) ++failures;
        }
    };
    auto keyer = [&] {
        for (int round = 0; round < 40; ++round) {
            if (!archive->SetKeys(test::kWord0, test::kWord1)) ++failures;
            if (round % 8 == 0) archive->SetKeys(test::kWord0 + 1, test::kWord1);
        }
        archive->SetKeys(test::kWord0, test::kWord1);
    };
    // Creates the churned archive, reads its entry on another thread and
    // releases the archive while that read may be running.
    auto churner = [&] {
        for (int round = 0; round < 40; ++round) {
            Zem_read* object = zemCreate(churned.c_str());
            if (!object || !object->SetKeys(test::kWord0, test::kWord1)) {
                ++failures;
                if (object) object->Release();
                continue;
            }
            std::int32_t h = zemOpen("c.bin", true);
            // Once released, the number may go to another thread's open,
            // so only the range of the result is checked here (the bytes of
            // a read that outlives a Release are checked above).
            std::thread late([h, &failures, &churnedBytes] {
                std::vector<std::uint8_t> buffer(churnedBytes.size());
                std::int32_t got = zemRead(h, buffer.data(), std::uint32_t(buffer.size()));
                if (got < -1 || got > std::int32_t(buffer.size())) ++failures;
            });
            object->Release();
            late.join();
        }
    };

    std::vector<std::thread> threads;
    threads.emplace_back(reader, own[0], 1u);
    threads.emplace_back(reader, own[1], 2u);
    threads.emplace_back(opener);
    threads.emplace_back(prober);
    threads.emplace_back(keyer);
    threads.emplace_back(churner);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (std::size_t i = 0; i < state().handles.length(); ++i) zemClose(std::int32_t(i));
}

}  // namespace
}  // namespace zem
