// Reading loose files: the window rules, long reads straight into the
// caller's buffer, seeks, and failures that leave the handle as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/state.h"
#include "support/fault_injection.h"
#include "support/temp_dir.h"
#include "zem.h"

namespace zem {
namespace {

using test::FaultInjector;
using test::Op;

class DiskReadTest : public ::testing::Test {
protected:
    // Opens a fresh file of `size` pattern bytes; the handle is closed at the
    // end of the test.
    std::int32_t openFile(std::size_t size) {
        bytes = test::patternBytes(size);
        std::string name = dir.write("data.bin", bytes);
        std::int32_t h = zemOpen(name.c_str(), false);
        EXPECT_GE(h, 0);
        handles.push_back(h);
        return h;
    }
    void TearDown() override {
        for (auto h : handles) zemClose(h);
    }
    const FileSlot& slot(std::int32_t h) { return state().handles[h]; }
    // Reads n bytes and checks them against the file's bytes at `from`.
    void expectRead(std::int32_t h, std::uint32_t n, std::size_t from) {
        std::vector<std::uint8_t> got(n + 1);
        ASSERT_EQ(zemRead(h, got.data(), n), std::int32_t(n));
        ASSERT_EQ(0, std::memcmp(got.data(), bytes.data() + from, n)) << "at " << from;
    }

    test::TempDir dir;
    std::vector<std::uint8_t> bytes;
    std::vector<std::int32_t> handles;
};

TEST_F(DiskReadTest, SmallReadLoadsTheFirstWindow) {
    auto h = openFile(100000);
    expectRead(h, 10, 0);
    EXPECT_EQ(slot(h).windowPos, 10u);
    EXPECT_TRUE(slot(h).windowValid);
    EXPECT_EQ(slot(h).blockOffset, 0u);

    // The rest of the window uses it up; the next read loads the next one.
    expectRead(h, 32758, 10);
    EXPECT_EQ(slot(h).blockOffset, 32768u);
    EXPECT_FALSE(slot(h).windowValid);
    EXPECT_EQ(slot(h).position, 32768u);
    expectRead(h, 5, 32768);
}

TEST_F(DiskReadTest, LongReadGoesStraightToTheCaller) {
    auto h = openFile(100000);
    FaultInjector faults;
    expectRead(h, 100000, 0);
    EXPECT_EQ(faults.calls(Op::ReadAt), 1);  // no window: all of it in one read
    EXPECT_EQ(slot(h).position, 100000u);
    EXPECT_EQ(slot(h).blockOffset, 32768u);
    EXPECT_EQ(slot(h).windowFill, 32768u);
    EXPECT_EQ(slot(h).windowPos, 0u);
    EXPECT_FALSE(slot(h).windowValid);
    char c;
    EXPECT_EQ(zemRead(h, &c, 1), 0);
}

TEST_F(DiskReadTest, ReadEndingInsideTheSecondWindow) {
    auto h = openFile(100000);
    expectRead(h, 40000, 0);
    EXPECT_EQ(slot(h).windowPos, 7232u);
    EXPECT_TRUE(slot(h).windowValid);
    expectRead(h, 100, 40000);
}

TEST_F(DiskReadTest, SeeksAreReconciledByTheNextRead) {
    auto h = openFile(100000);
    expectRead(h, 10, 0);
    ASSERT_EQ(zemSeek(h, 32768, 0), 32768);
    expectRead(h, 5, 32768);  // not the bytes at 0..4

    ASSERT_EQ(zemSeek(h, 50, 0), 50);
    FaultInjector faults;
    expectRead(h, 20, 50);  // the first window is loaded again, once
    EXPECT_EQ(faults.calls(Op::ReadAt), 1);
    ASSERT_EQ(zemSeek(h, 60, 0), 60);
    expectRead(h, 20, 60);  // inside the valid window: no file access
    EXPECT_EQ(faults.calls(Op::ReadAt), 1);
    EXPECT_EQ(faults.calls(Op::Read) + faults.calls(Op::Seek), 0);
}

TEST_F(DiskReadTest, TheLastWindowServesTheEndWithoutFileAccess) {
    auto h = openFile(100000);
    ASSERT_EQ(zemSeek(h, 100000 - 1696, 0), 100000 - 1696);
    expectRead(h, 1696, 100000 - 1696);
    EXPECT_TRUE(slot(h).windowValid);
    EXPECT_EQ(slot(h).windowPos, slot(h).windowFill);
    FaultInjector faults;
    char c[4];
    EXPECT_EQ(zemRead(h, c, 4), 0);
    EXPECT_EQ(zemRead(h, c, 4), 0);
    EXPECT_EQ(faults.calls(Op::ReadAt) + faults.calls(Op::Read) + faults.calls(Op::Seek), 0);
}

TEST_F(DiskReadTest, TwoWholeWindows) {
    auto h = openFile(65536);
    expectRead(h, 65536, 0);
    char c;
    EXPECT_EQ(zemRead(h, &c, 1), 0);
    EXPECT_TRUE(slot(h).windowValid);  // the empty window at 65,536
    EXPECT_EQ(slot(h).windowFill, 0u);
}

TEST_F(DiskReadTest, EmptyFile) {
    auto h = openFile(0);
    EXPECT_EQ(slot(h).windowFill, 0u);
    char c;
    EXPECT_EQ(zemRead(h, &c, 1), 0);
    EXPECT_EQ(zemRead(h, &c, 1), 0);
}

TEST_F(DiskReadTest, RequestsLongerThanTheRestAreClamped) {
    auto h = openFile(1000);
    ASSERT_EQ(zemSeek(h, 990, 0), 990);
    std::vector<std::uint8_t> got(100);
    EXPECT_EQ(zemRead(h, got.data(), 100), 10);
    EXPECT_EQ(0, std::memcmp(got.data(), bytes.data() + 990, 10));
}

// Every read size and start crossing window boundaries, against the file.
TEST_F(DiskReadTest, ReadsOfManySizesFromManyPlaces) {
    auto h = openFile(3 * 32768 + 777);
    for (std::uint32_t start : {0u, 1u, 32767u, 32768u, 40000u, 65535u, 98000u}) {
        for (std::uint32_t n : {1u, 100u, 32767u, 32768u, 32769u, 65536u, 70000u}) {
            ASSERT_EQ(zemSeek(h, std::int32_t(start), 0), std::int32_t(start));
            std::uint32_t expected =
                std::min<std::uint32_t>(n, std::uint32_t(bytes.size()) - start);
            std::vector<std::uint8_t> got(n);
            ASSERT_EQ(zemRead(h, got.data(), n), std::int32_t(expected)) << start << "+" << n;
            ASSERT_EQ(0, std::memcmp(got.data(), bytes.data() + start, expected))
                << start << "+" << n;
        }
    }
}

// A failure anywhere in a read leaves the position as it was, and the same
// read repeated delivers the right bytes.
TEST_F(DiskReadTest, FailedReadsCanBeRepeated) {
    struct Case {
        const char* name;
        std::uint32_t start, length;
        int nth;         // which read fails
        bool shortRead;  // it delivers part of its bytes instead of none
        bool warm;       // the first window is loaded before the read
    } cases[] = {
        {"window load", 0, 10, 1, false, false},
        {"window load short", 0, 10, 1, true, false},
        {"straight", 10, 90000, 1, false, false},
        {"straight short", 10, 90000, 1, true, false},
        {"rest after the window", 10, 90000, 1, false, true},
        {"next window", 32760, 100, 2, false, false},
        {"next window short", 32760, 100, 2, true, false},
    };
    auto h = openFile(100000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state().handles[h].windowValid = false;
        if (c.warm) {
            ASSERT_EQ(zemSeek(h, 0, 0), 0);
            expectRead(h, 1, 0);
        }
        ASSERT_EQ(zemSeek(h, std::int32_t(c.start), 0), std::int32_t(c.start));
        std::vector<std::uint8_t> got(c.length);
        {
            FaultInjector faults;
            if (c.shortRead)
                faults.shortReadNth(c.nth);
            else
                faults.failNth(Op::ReadAt, c.nth);
            ASSERT_EQ(zemRead(h, got.data(), c.length), -1);
        }
        EXPECT_EQ(slot(h).position, c.start);
        ASSERT_EQ(zemRead(h, got.data(), c.length), std::int32_t(c.length));
        EXPECT_EQ(0, std::memcmp(got.data(), bytes.data() + c.start, c.length));
    }
}

}  // namespace
}  // namespace zem
