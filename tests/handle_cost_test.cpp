// What an open handle costs, counted at the platform seam, through which
// the library takes every block it keeps: an entry holds its window and its
// payload buffer (64 KiB) between reads, whatever it read; a read across
// blocks borrows a run buffer of at most 256 KiB and gives it back before
// it returns.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "core/slot.h"
#include "platform/platform.h"
#include "support/archive_fixture.h"
#include "zem.h"

namespace zem {
namespace {

// Counts the bytes allocated through the seam and not released, and their
// peak, while it exists.
class SeamBytes {
public:
    SeamBytes() {
        active_ = this;
        savedAllocate_ = platform::io().allocate;
        savedRelease_ = platform::io().release;
        platform::io().allocate = &allocate;
        platform::io().release = &release;
    }
    ~SeamBytes() {
        platform::io().allocate = savedAllocate_;
        platform::io().release = savedRelease_;
        active_ = nullptr;
    }
    SeamBytes(const SeamBytes&) = delete;
    SeamBytes& operator=(const SeamBytes&) = delete;

    std::size_t live() {
        std::lock_guard<std::mutex> hold(mutex_);
        return live_;
    }
    std::size_t peak() {
        std::lock_guard<std::mutex> hold(mutex_);
        return peak_;
    }
    void resetPeak() {
        std::lock_guard<std::mutex> hold(mutex_);
        peak_ = live_;
    }

private:
    static void* allocate(std::size_t bytes) noexcept {
        void* block = active_->savedAllocate_(bytes);
        if (block) {
            std::lock_guard<std::mutex> hold(active_->mutex_);
            try {
                active_->sizes_[block] = bytes;
            } catch (...) {
            }
            active_->live_ += bytes;
            active_->peak_ = std::max(active_->peak_, active_->live_);
        }
        return block;
    }
    static void release(void* block) noexcept {
        {
            std::lock_guard<std::mutex> hold(active_->mutex_);
            auto it = active_->sizes_.find(block);
            if (it != active_->sizes_.end()) {
                active_->live_ -= it->second;
                active_->sizes_.erase(it);
            }
        }
        active_->savedRelease_(block);
    }

    static inline SeamBytes* active_ = nullptr;
    void* (*savedAllocate_)(std::size_t) noexcept = nullptr;
    void (*savedRelease_)(void*) noexcept = nullptr;
    std::mutex mutex_;
    std::map<void*, std::size_t> sizes_;
    std::size_t live_ = 0, peak_ = 0;
};

// The blocks an open entry keeps: its window and its payload buffer, and a
// few hundred bytes for its record in the handle table.
constexpr std::size_t kEntryHandleBytes = kBlockSize + kPayloadBufferSize + 512;
constexpr std::size_t kRunBufferBytes = 256 * 1024 + 16;
constexpr std::uint32_t kEntrySize = 3000000;

class HandleCostTest : public ::testing::TestWithParam<test::Source> {
protected:
    void SetUp() override {
        path = test::writeArchive(
            dir, "a.zem", {test::entry("big.bin", kEntrySize), test::entry("small.bin", 70000)});
    }
    test::TempDir dir;
    std::string path;
};

TEST_P(HandleCostTest, AnEntryHoldsItsWindowAndPayloadBetweenReads) {
    test::KeyedArchive archive(path, true, GetParam());
    std::vector<std::uint8_t> buffer(kEntrySize);
    struct Case {
        const char* reads;
        std::function<void(std::int32_t)> run;
    };
    const Case cases[] = {
        {"one byte", [&](std::int32_t h) { EXPECT_EQ(zemRead(h, buffer.data(), 1), 1); }},
        {"the whole entry in one read",
         [&](std::int32_t h) {
             EXPECT_EQ(zemRead(h, buffer.data(), kEntrySize), std::int32_t(kEntrySize));
         }},
        {"64 KiB requests to the end",
         [&](std::int32_t h) {
             std::uint32_t total = 0;
             for (std::int32_t got; (got = zemRead(h, buffer.data() + total, 65536)) > 0;)
                 total += std::uint32_t(got);
             EXPECT_EQ(total, kEntrySize);
         }},
        {"a seek into the middle and 100,000 bytes",
         [&](std::int32_t h) {
             EXPECT_EQ(zemSeek(h, 1234567, 0), 1234567);
             EXPECT_EQ(zemRead(h, buffer.data(), 100000), 100000);
         }},
    };
    const std::vector<std::uint8_t> expected = test::entry("big.bin", kEntrySize).bytes;
    for (const Case& c : cases) {
        SeamBytes seam;
        const std::int32_t h = zemOpen("big.bin", true);
        ASSERT_GE(h, 0);
        const std::size_t opened = seam.live();
        EXPECT_LE(opened, kEntryHandleBytes) << c.reads;
        seam.resetPeak();
        c.run(h);
        EXPECT_EQ(seam.live(), opened) << c.reads << ": kept after the reads";
        EXPECT_LE(seam.peak() - opened, kRunBufferBytes) << c.reads << ": borrowed while reading";
        EXPECT_TRUE(zemClose(h));
    }
    // The reads above delivered the right bytes (the last one, checked).
    EXPECT_EQ(std::memcmp(buffer.data(), expected.data() + 1234567, 100000), 0);
}

// Many idle handles after a small read each: each holds what one open entry
// holds, not a run buffer besides.
TEST_P(HandleCostTest, ManyHandlesAfterASmallReadEach) {
    test::KeyedArchive archive(path, true, GetParam());
    constexpr int kHandles = 200;
    SeamBytes seam;
    std::vector<std::int32_t> handles;
    for (int i = 0; i < kHandles; ++i) {
        const std::int32_t h = zemOpen(i % 2 ? "big.bin" : "small.bin", true);
        ASSERT_GE(h, 0);
        std::uint8_t byte;
        ASSERT_EQ(zemRead(h, &byte, 1), 1);
        handles.push_back(h);
    }
    EXPECT_LE(seam.live() / kHandles, kEntryHandleBytes);
    for (std::int32_t h : handles) EXPECT_TRUE(zemClose(h));
}

INSTANTIATE_TEST_SUITE_P(Sources, HandleCostTest,
                         ::testing::Values(test::Source::File, test::Source::Memory,
                                           test::Source::Reader),
                         [](const auto& info) {
                             return std::string(test::sourceName(info.param));
                         });

}  // namespace
}  // namespace zem
