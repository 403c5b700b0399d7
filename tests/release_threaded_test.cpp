// The last Release of an archive ends every use of its bytes: while other
// threads look names up, stat them, open them and list folders, the main
// thread registers an archive held by the host, releases it and gives its
// bytes back at once, round after round.  Once zemArchiveRelease returned
// 0, no lookup may read the host's memory (AddressSanitizer reports a read
// of the freed buffer), call the host's reader, or still have the host's
// release or close callback to run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/archive_fixture.h"
#include "zem.h"

namespace zem {
namespace {

// How the host hands its archive over, and what it checks after the last
// Release returned.
enum class Handover {
    MemoryNoCallback,  // frees the buffer right after Release (nothing else tells it)
    MemoryCallback,    // frees it in the release callback
    Reader,            // its reader's close callback ends the reads
};

const char* handoverName(Handover h) {
    switch (h) {
        case Handover::MemoryNoCallback:
            return "MemoryNoCallback";
        case Handover::MemoryCallback:
            return "MemoryCallback";
        case Handover::Reader:
            return "Reader";
    }
    return "";
}

// One round's archive as the host keeps it.  `released` is set by the main
// thread once zemArchiveRelease returned 0; every callback that comes after
// it counts as late.
struct HostArchive {
    const std::vector<std::uint8_t>* image = nullptr;
    std::uint8_t* buffer = nullptr;
    std::atomic<bool> released{false};
    std::atomic<bool> givenBack{false};
    std::atomic<int> lateCalls{0};

    static void releaseBuffer(void* context) {
        auto* host = static_cast<HostArchive*>(context);
        if (host->released) ++host->lateCalls;
        std::free(host->buffer);
        host->buffer = nullptr;
        host->givenBack = true;
    }
    static std::int32_t readAt(void* context, std::uint64_t offset, void* into,
                               std::uint32_t length) {
        auto* host = static_cast<HostArchive*>(context);
        if (host->released || host->givenBack) ++host->lateCalls;
        std::memcpy(into, host->image->data() + offset, length);
        return std::int32_t(length);
    }
    static void closeReader(void* context) {
        auto* host = static_cast<HostArchive*>(context);
        if (host->released) ++host->lateCalls;
        host->givenBack = true;
    }
};

class ReleaseThreadedTest : public ::testing::TestWithParam<Handover> {};

TEST_P(ReleaseThreadedTest, NoUseOfTheHostsBytesOutlivesTheLastRelease) {
    test::TempDir dir;
    // Enough names that a listing reads records for a while.
    std::vector<writer::EntrySource> entries = {test::entry("a.txt", 3000),
                                                test::entry("data/b.bin", 70000)};
    for (int i = 0; i < 300; ++i) entries.push_back(test::entry("many/" + std::to_string(i), 10));
    const std::string path = test::writeArchive(dir, "a.zem", entries);
    const std::vector<std::uint8_t> image = test::readFile(path);
    ASSERT_FALSE(image.empty());

    // The lookers run until the main thread is done: stat, open and a
    // recursive listing, of names the archive holds.
    std::atomic<bool> stop{false};
    auto stat = [&] {
        ZemStat st;
        while (!stop) zemStat("a.txt", true, &st);
    };
    // The handles opened are left to the Release, which frees them: a call
    // running on one of them (a zemClose) would rightly keep the bytes
    // until it ends.
    auto open = [&] {
        while (!stop) zemOpen("data/b.bin", true);
    };
    auto list = [&] {
        while (!stop)
            zemListFolder(
                "", true, [](const char*, std::uint32_t, bool, void*) { return true; }, nullptr);
    };
    std::vector<std::thread> lookers;
    lookers.emplace_back(stat);
    lookers.emplace_back(open);
    lookers.emplace_back(list);

    const Handover handover = GetParam();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int rounds = 0, late = 0, notGivenBack = 0;
    std::vector<std::unique_ptr<HostArchive>> hosts;
    while (std::chrono::steady_clock::now() < end || rounds < 50) {
        ++rounds;
        // Kept until the lookers ended: a late callback finds it still there.
        HostArchive& host = *hosts.emplace_back(std::make_unique<HostArchive>());
        host.image = &image;
        Zem_read* archive = nullptr;
        if (handover == Handover::Reader) {
            const ZemArchiveReader reader{&host, image.size(), HostArchive::readAt,
                                          HostArchive::closeReader};
            archive = zemCreateFromReader(&reader);
        } else {
            host.buffer = static_cast<std::uint8_t*>(std::malloc(image.size()));
            std::memcpy(host.buffer, image.data(), image.size());
            archive = handover == Handover::MemoryCallback
                          ? zemCreateFromMemory(host.buffer, image.size(),
                                                HostArchive::releaseBuffer, &host)
                          : zemCreateFromMemory(host.buffer, image.size(), nullptr, nullptr);
        }
        ASSERT_NE(archive, nullptr);
        ASSERT_TRUE(zemArchiveSetKeys(archive, test::kWord0, test::kWord1));
        ASSERT_EQ(zemArchiveRelease(archive), 0u);
        host.released = true;
        if (handover == Handover::MemoryNoCallback) {
            std::free(host.buffer);  // any later read of it is a use after free
        } else if (!host.givenBack) {
            ++notGivenBack;
        }
        // A callback still to come would use `host` after this round ends.
        late += host.lateCalls;
        if (late > 0 || notGivenBack > 0) break;
    }
    stop = true;
    for (std::thread& t : lookers) t.join();
    EXPECT_EQ(late, 0) << "callbacks after the last Release returned, in " << rounds << " rounds";
    EXPECT_EQ(notGivenBack, 0) << "Release returned before the bytes were given back";
}

INSTANTIATE_TEST_SUITE_P(Handovers, ReleaseThreadedTest,
                         ::testing::Values(Handover::MemoryNoCallback, Handover::MemoryCallback,
                                           Handover::Reader),
                         [](const auto& info) { return std::string(handoverName(info.param)); });

}  // namespace
}  // namespace zem
