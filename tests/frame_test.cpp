// The handle table and the exported file interface on loose files: handle
// numbering, closing, seeking, file times, deletion, failures through the
// platform seam, and several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/state.h"
#include "support/fault_injection.h"
#include "support/temp_dir.h"
#include "zem.h"

namespace zem {
namespace {

using test::FaultInjector;
using test::Op;

// Drives the exported zem calls against real files written to a temporary directory, then looks at
// the returned values and, where those say too little, at the handle table behind state(). That
// table outlives each test, so tests that expect handle 0 depend on the previous test having
// emptied it. Failures and call counts come from a FaultInjector, whose place in a test decides
// which calls it sees. The threaded test stands outside the fixture and closes its own handles.
class FrameTest : public ::testing::Test {
protected:
    std::string makeFile(const std::string& leaf, std::size_t size) {
        return dir.write(leaf, test::patternBytes(size));
    }
    // Closing a slot that is already free succeeds, so the sweep can cover the whole table without
    // asking which slots are in use. It runs before dir is destroyed, so no file is still open by
    // then.
    void TearDown() override {
        // Leave no handle open for the next test.
        for (std::size_t i = 0; i < state().handles.length(); ++i) zemClose(std::int32_t(i));
    }
    test::TempDir dir;
};

TEST_F(FrameTest, OpenFindsDiskFilesInBothModes) {
    auto name = makeFile("a.bin", 10);
    for (bool archiveFirst : {false, true}) {
        EXPECT_EQ(zemOpen(dir.file("missing").c_str(), archiveFirst), -1);
        std::int32_t h = zemOpen(name.c_str(), archiveFirst);
        // The second pass gets 0 again only because the first pass closed its handle and the
        // failed open took no slot.
        EXPECT_EQ(h, 0);
        EXPECT_TRUE(zemClose(h));
    }
    EXPECT_EQ(zemOpen(nullptr, false), -1);
    EXPECT_EQ(zemOpen(dir.path().string().c_str(), false), -1);  // a directory
}

TEST_F(FrameTest, BackslashesSeparateFolders) {
    std::filesystem::create_directory(dir.path() / "sub");
    dir.write("sub/x.txt", {1, 2, 3});
    std::string name = dir.path().string() + "\\sub\\x.txt";
    std::int32_t h = zemOpen(name.c_str(), false);
    ASSERT_GE(h, 0);
    std::uint8_t got[3];
    EXPECT_EQ(zemRead(h, got, 3), 3);
    EXPECT_EQ(got[2], 3);
}

TEST_F(FrameTest, HandlesAreReusedLowestFirst) {
    auto name = makeFile("a.bin", 10);
    std::int32_t h[3];
    for (auto& x : h) x = zemOpen(name.c_str(), false);
    EXPECT_EQ(h[0], 0);
    EXPECT_EQ(h[1], 1);
    EXPECT_EQ(h[2], 2);
    EXPECT_TRUE(zemClose(1));
    EXPECT_TRUE(zemClose(0));
    EXPECT_EQ(zemOpen(name.c_str(), false), 0);
    EXPECT_EQ(zemOpen(name.c_str(), false), 1);
    // Slot 2 was never closed, so once 0 and 1 are taken again the lowest free number is 3.
    EXPECT_EQ(zemOpen(name.c_str(), false), 3);
}

TEST_F(FrameTest, CloseResults) {
    auto name = makeFile("a.bin", 10);
    std::int32_t h = zemOpen(name.c_str(), false);
    EXPECT_TRUE(zemClose(h));
    EXPECT_TRUE(zemClose(h));  // already free
    EXPECT_FALSE(zemClose(-1));
    // The table's length is the first index past its end, the tightest out-of-range value.
    EXPECT_FALSE(zemClose(std::int32_t(state().handles.length())));
    EXPECT_FALSE(zemClose(INT32_MIN));
}

// A failed close keeps the handle where the file stays open (Windows); where
// the failed close released it all the same (POSIX), the handle is freed.
TEST_F(FrameTest, FailedCloseKeepsTheHandleOnlyWhileTheFileIsOpen) {
    auto name = makeFile("a.bin", 10);
    std::int32_t h = zemOpen(name.c_str(), false);
    {
        FaultInjector faults;
        faults.failNth(Op::Close, 1);
        EXPECT_FALSE(zemClose(h));
    }
    std::uint8_t b;
    if (platform::kFailedCloseReleases) {
        EXPECT_EQ(zemRead(h, &b, 1), -1);
        EXPECT_TRUE(state().handles[h].isFree());
    } else {
        EXPECT_EQ(zemRead(h, &b, 1), 1);
    }
    // True on both branches: either the slot is already free, which counts as success, or this is
    // a real close that no longer meets the injected failure.
    EXPECT_TRUE(zemClose(h));
}

TEST_F(FrameTest, ReadRefusals) {
    auto name = makeFile("a.bin", 10);
    std::int32_t h = zemOpen(name.c_str(), false);
    std::uint8_t b[4];
    EXPECT_EQ(zemRead(h, nullptr, 1), -1);
    EXPECT_EQ(zemRead(-1, b, 1), -1);
    EXPECT_EQ(zemRead(std::int32_t(state().handles.length()), b, 1), -1);
    // A refused read must not move the position.
    EXPECT_EQ(state().handles[h].position, 0u);
    zemClose(h);
    EXPECT_EQ(zemRead(h, b, 1), -1);
}

TEST_F(FrameTest, SeekOnAReadHandle) {
    auto name = makeFile("a.bin", 1000);
    std::int32_t h = zemOpen(name.c_str(), false);
    // The order of the rows matters, because origin 1 counts from wherever the last successful row
    // left the handle. {10, 0} moves to 10, {5, 1} to 15, {-16, 1} would reach -1 and is refused,
    // and {-15, 1} lands on 0. Position 1000, the end of the file, is allowed; 1001 is not. The
    // INT32 extremes check that the sum does not wrap into the valid range.
    struct Case {
        std::int32_t distance, origin, result;
    } cases[] = {
        {1000, 0, 1000}, {1001, 0, -1},      {-1, 0, -1},        {0, 2, 1000},
        {1, 2, -1},      {-1000, 2, 0},      {-1001, 2, -1},     {10, 0, 10},
        {5, 1, 15},      {-16, 1, -1},       {-15, 1, 0},        {0, 3, -1},
        {0, -1, -1},     {INT32_MAX, 1, -1}, {INT32_MIN, 1, -1}, {INT32_MIN, 2, -1},
    };
    for (const Case& c : cases) {
        std::uint32_t before = state().handles[h].position;
        std::int32_t got = zemSeek(h, c.distance, c.origin);
        EXPECT_EQ(got, c.result) << c.distance << " from " << c.origin;
        EXPECT_EQ(state().handles[h].position, got < 0 ? before : std::uint32_t(got));
    }
    EXPECT_EQ(zemSeek(std::int32_t(state().handles.length()), 0, 0), -1);
}

TEST_F(FrameTest, SeekingNeverTouchesTheFile) {
    auto name = makeFile("a.bin", 100000);
    std::int32_t h = zemOpen(name.c_str(), false);
    // Created after the open, so that the open's own calls are not counted.
    FaultInjector faults;
    EXPECT_EQ(zemSeek(h, 50000, 0), 50000);
    EXPECT_EQ(zemSeek(h, -2, 2), 99998);
    EXPECT_EQ(faults.calls(Op::Seek) + faults.calls(Op::Read) + faults.calls(Op::ReadAt), 0);
    // The position within the 32768-byte window follows the seek even though nothing was read:
    // 99998 - 3 * 32768 = 1694.
    EXPECT_EQ(state().handles[h].windowPos, 99998u % 32768u);
}

TEST_F(FrameTest, TimeOfADiskFile) {
    auto name = makeFile("a.bin", 10);
    auto when = std::filesystem::file_time_type::clock::now();
    std::filesystem::last_write_time(name, when);
    std::int32_t h = zemOpen(name.c_str(), false);
    ZemFileTime time{};
    ASSERT_TRUE(zemGetTime(h, &time, false));
    // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    std::uint64_t ticks = std::uint64_t(time.highDateTime) << 32 | time.lowDateTime;
    // Convert the FILETIME count back to seconds since the Unix epoch.
    auto seconds = std::int64_t(ticks / 10000000) - 11644473600LL;
    auto expected = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::file_clock::to_sys(when).time_since_epoch())
                        .count();
    // Both sides are cut to whole seconds and a file system may store times more coarsely, hence
    // the tolerance.
    EXPECT_NEAR(double(seconds), double(expected), 2.0);
    ZemFileTime forced{};
    ASSERT_TRUE(zemGetTime(h, &forced, true));
    EXPECT_EQ(forced.lowDateTime, time.lowDateTime);

    // The sevens are a marker: a failed call must leave the caller's structure as it was.
    ZemFileTime untouched{7, 7};
    EXPECT_FALSE(zemGetTime(std::int32_t(state().handles.length()), &untouched, false));
    EXPECT_EQ(untouched.lowDateTime, 7u);
    EXPECT_FALSE(zemGetTime(h, nullptr, false));
    FaultInjector faults;
    // Two queries on this handle have already succeeded, so this failure shows that the time is
    // asked of the platform again and not remembered.
    faults.failNth(Op::LastWriteTime, 1);
    EXPECT_FALSE(zemGetTime(h, &time, false));
}

TEST_F(FrameTest, Delete) {
    auto name = makeFile("a.bin", 10);
    EXPECT_TRUE(zemDelete(name.c_str()));
    EXPECT_FALSE(std::filesystem::exists(name));
    EXPECT_FALSE(zemDelete(name.c_str()));
    EXPECT_FALSE(zemDelete(nullptr));
}

// A loose open learns the size from the open itself: open and close are one
// call each through the seam, and nothing else touches the file.  The size
// it learnt is the file's.
TEST_F(FrameTest, OpenAndCloseAreOneCallEach) {
    auto name = makeFile("a.bin", 70001);
    FaultInjector faults;
    std::int32_t h = zemOpen(name.c_str(), false);
    ASSERT_GE(h, 0);
    // The end is found without a Seek call, as the counts below confirm, so the size must already
    // be known to the handle.
    EXPECT_EQ(zemSeek(h, 0, 2), 70001);
    EXPECT_TRUE(zemClose(h));
    for (std::size_t i = 0; i < std::size_t(Op::Count); ++i) {
        const Op op = Op(i);
        const int expected = op == Op::OpenRead || op == Op::Close ? 1 : 0;
        // Memory calls are left out of the count; the claim is about file operations only.
        if (op != Op::Allocate && op != Op::New) {
            EXPECT_EQ(faults.calls(op), expected) << test::opName(op);
        }
    }
}

// Every failure of a disk open closes what it opened and places no slot.
TEST_F(FrameTest, FailedOpensLeaveNothingBehind) {
    auto name = makeFile("a.bin", 10);
    for (Op op : {Op::OpenRead, Op::Allocate}) {
        // A fresh injector for each operation starts the counts, and the failure, anew.
        FaultInjector faults;
        faults.failNth(op, 1);
        EXPECT_EQ(zemOpen(name.c_str(), false), -1);
        // A failed OpenRead is counted but opened nothing, so it is subtracted: 1 - 1 = 0 closes
        // are due. When the allocation fails instead, each successful open must be matched by one
        // close.
        EXPECT_EQ(faults.calls(Op::OpenRead) - (op == Op::OpenRead ? 1 : 0),
                  faults.calls(Op::Close));
    }
    EXPECT_EQ(zemOpen(name.c_str(), false), 0);
}

// Several threads open, read, seek and close loose files at once; every byte
// they receive must be right.
TEST(FrameThreaded, ConcurrentReadersSeeTheirOwnBytes) {
    test::TempDir dir;
    constexpr int kThreads = 4;
    std::vector<std::vector<std::uint8_t>> contents;
    std::vector<std::string> names;
    for (int t = 0; t < kThreads; ++t) {
        // Each file has its own length and pattern seed, so bytes delivered from another thread's
        // file would show up as a mismatch.
        contents.push_back(test::patternBytes(70000 + 1000 * t, std::uint32_t(t + 7)));
        names.push_back(dir.write("f" + std::to_string(t), contents.back()));
    }
    // Threads count their errors here and the main thread asserts once, since gtest assertions are
    // not thread-safe on every platform.
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it; the rest is captured by reference
        // and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            const auto& want = contents[std::size_t(t)];
            std::vector<std::uint8_t> got(want.size());
            for (int round = 0; round < 30; ++round) {
                std::int32_t h = zemOpen(names[std::size_t(t)].c_str(), false);
                if (h < 0) {
                    ++errors;
                    continue;
                }
                // The multipliers scatter offsets and lengths over the file, and some reads run
                // past the end. For thread 0 in round 8, at is 63352 and n is 32793, but only
                // 70000 - 63352 = 6648 bytes remain, so that is the expected result. n never
                // exceeds 40000, so it fits in got.
                std::uint32_t at = std::uint32_t((round * 7919) % want.size());
                std::uint32_t n = std::uint32_t(1 + (round * 4099) % 40000);
                if (zemSeek(h, std::int32_t(at), 0) != std::int32_t(at)) ++errors;
                std::int32_t r = zemRead(h, got.data(), n);
                std::uint32_t expected =
                    std::min<std::uint32_t>(n, std::uint32_t(want.size()) - at);
                if (r != std::int32_t(expected) ||
                    std::memcmp(got.data(), want.data() + at, expected))
                    ++errors;
                if (!zemClose(h)) ++errors;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(errors.load(), 0);
}

}  // namespace
}  // namespace zem
