// One writer per target: a second open of a file that a handle writes fails
// and changes nothing, whatever name reaches the file; the commit replaces
// the target only with the file its handle wrote; two threads writing one
// name never see a close whose result disagrees with the target; and a
// write open's copy holds no lock that a read of another handle waits for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "platform/platform.h"
#include "support/write_fixture.h"
#include "zem.h"

namespace zem {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::bytesOf;

using WriteClaimTest = test::WriteFixture;

std::set<fs::path> namesIn(const test::TempDir& dir) {
    std::set<fs::path> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir.path()))
        names.insert(e.path().filename());
    return names;
}

// The first handle holds the target; the second open, by whatever name and
// mode, is refused with nothing changed, and the first commits its bytes.
TEST_F(WriteClaimTest, SecondWriterOfATargetIsRefused) {
    const std::string other = (dir.path() / "." / "target.bin").string();
    const std::uint32_t fresh = ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE;
    const struct {
        const char* what;
        std::uint32_t first;
        std::string second;
        std::uint32_t secondFlags;
    } cases[] = {
        {"temporary file twice", fresh, target, fresh},
        {"temporary file, then overlay", ZEM_WRITE_VIA_TEMP, target, ZEM_WRITE_VIA_TEMP},
        {"temporary file, then direct", fresh, target, ZEM_WRITE_TRUNCATE},
        {"direct, then temporary file", ZEM_WRITE_TRUNCATE, target, fresh},
        {"direct twice", 0, target, ZEM_WRITE_TRUNCATE},
        {"temporary file, then its name directly", fresh, temp, ZEM_WRITE_TRUNCATE},
        {"temporary file, then another spelling", fresh, other, fresh},
        {"direct, then another spelling", 0, other, ZEM_WRITE_TRUNCATE},
        {"direct, then another spelling overlaid", 0, other, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("target.bin", bytesOf("old content"));
        const std::int32_t first = zemOpenWrite(target.c_str(), c.first);
        ASSERT_GE(first, 0);
        ASSERT_EQ(zemWrite(first, "first", 5), 5);
        const Bytes before = (c.first & ZEM_WRITE_VIA_TEMP) ? tempBytes() : targetBytes();
        const std::set<fs::path> namesBefore = namesIn(dir);

        EXPECT_EQ(zemOpenWrite(c.second.c_str(), c.secondFlags), -1);
        EXPECT_EQ((c.first & ZEM_WRITE_VIA_TEMP) ? tempBytes() : targetBytes(), before)
            << "the refused open changed the file being written";
        EXPECT_EQ(namesIn(dir), namesBefore) << "the refused open made or removed a file";

        EXPECT_TRUE(zemClose(first));
        const Bytes expected =
            (c.first & ZEM_WRITE_TRUNCATE) ? bytesOf("first") : bytesOf("firstontent");
        EXPECT_EQ(targetBytes(), expected);
        EXPECT_FALSE(tempExists());

        // The claim ends with the close.
        EXPECT_EQ(test::writeAndClose(c.second, c.secondFlags, "second"), 1);
        fs::remove(target);
        fs::remove(temp);
    }
}

// A file that does not exist yet is claimed by its place (its folder and
// its last component as the system compares names), so a second open under
// another spelling is refused before either open touches the disk.
TEST_F(WriteClaimTest, SecondWriterOfANewFileUnderAnotherSpellingIsRefused) {
    fs::create_directory(dir.path() / "sub");
    const std::uint32_t fresh = ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE;
    const struct {
        const char* first;
        std::uint32_t firstFlags;
        const char* second;
        std::uint32_t secondFlags;
    } cases[] = {
        {"save.dat", fresh, "./save.dat", ZEM_WRITE_TRUNCATE},
        {"save.dat", ZEM_WRITE_TRUNCATE, "sub/../save.dat", fresh},
        {"save.dat", fresh, "sub/.././save.dat.tmp", ZEM_WRITE_TRUNCATE},
        {"save.dat.tmp", 0, "./save.dat", fresh},
        {"slot.sav", fresh, "SLOT.SAV", fresh},  // letter case: folded on POSIX by default
        {"slot.sav", ZEM_WRITE_TRUNCATE, "Slot.Sav", 0},
        {"slot.sav", fresh, "SLOT.SAV.TMP", ZEM_WRITE_TRUNCATE},
        {"SLOT.SAV.tmp", ZEM_WRITE_TRUNCATE, "slot.sav", fresh},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        const std::string first = dir.file(c.first), second = dir.file(c.second);
        const std::int32_t h = zemOpenWrite(first.c_str(), c.firstFlags);
        ASSERT_GE(h, 0);
        ASSERT_EQ(zemWrite(h, "first", 5), 5);
        const std::set<fs::path> namesBefore = namesIn(dir);

        const std::int32_t refused = zemOpenWrite(second.c_str(), c.secondFlags);
        EXPECT_EQ(refused, -1);
        if (refused >= 0) zemClose(refused);
        EXPECT_EQ(namesIn(dir), namesBefore) << "the refused open made or removed a file";

        EXPECT_TRUE(zemClose(h));
        EXPECT_EQ(test::readFile(first), bytesOf("first"));
        for (const fs::directory_entry& e : fs::directory_iterator(dir.path()))
            if (e.is_regular_file()) fs::remove(e.path());
    }
}

// The place is learnt before anything happens on disk: when the folder
// cannot be examined, the open fails and makes nothing.
TEST_F(WriteClaimTest, UnknownFolderRefusesTheOpen) {
    for (std::uint32_t flags : {ZEM_WRITE_TRUNCATE, ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE}) {
        test::FaultInjector faults;
        faults.failNth(test::Op::FolderId, 1);
        EXPECT_EQ(zemOpenWrite(target.c_str(), flags), -1) << flags;
        EXPECT_EQ(faults.calls(test::Op::OpenWrite), 0) << flags;
        EXPECT_TRUE(namesIn(dir).empty()) << flags;
    }
    EXPECT_EQ(zemOpenWrite(dir.file("missing/target.bin").c_str(), ZEM_WRITE_TRUNCATE), -1);
}

#ifndef _WIN32
// Without the case folding, names that differ in case are different files
// on POSIX, and each has its own writer.
TEST_F(WriteClaimTest, WithoutCaseFoldingOtherCaseIsAnotherFile) {
    struct FoldingOff {
        FoldingOff() { zemSetLooseCaseFold(false); }
        ~FoldingOff() { zemSetLooseCaseFold(true); }
    } off;
    const std::string lower = dir.file("slot.sav"), upper = dir.file("SLOT.SAV");
    const std::int32_t a = zemOpenWrite(lower.c_str(), ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE);
    const std::int32_t b = zemOpenWrite(upper.c_str(), ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(zemWrite(a, "a", 1), 1);
    EXPECT_EQ(zemWrite(b, "b", 1), 1);
    EXPECT_TRUE(zemClose(a));
    EXPECT_TRUE(zemClose(b));
    EXPECT_EQ(test::readFile(lower), bytesOf("a"));
    EXPECT_EQ(test::readFile(upper), bytesOf("b"));
}
#endif

// A file put at the temporary name from outside (another process, say)
// while the handle writes is not committed: the target keeps its content,
// the close says so, and the stranger's file is left alone.
TEST_F(WriteClaimTest, CommitRefusesAnotherFileAtTheTemporaryName) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows holds an open handle's temporary file: nothing can replace it";
#endif
    dir.write("target.bin", bytesOf("old"));
    const std::int32_t h = zemOpenWrite(target.c_str(), ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE);
    ASSERT_GE(h, 0);
    ASSERT_EQ(zemWrite(h, "new", 3), 3);
    fs::remove(temp);
    dir.write("target.bin.tmp", bytesOf("stranger"));

    EXPECT_FALSE(zemClose(h));
    EXPECT_EQ(targetBytes(), bytesOf("old"));
    EXPECT_EQ(tempBytes(), bytesOf("stranger"));
}

// A temporary file left by a crash is no handle's: it is replaced.
TEST_F(WriteClaimTest, LeftoverTemporaryFileIsNoClaim) {
    dir.write("target.bin", bytesOf("old"));
    dir.write("target.bin.tmp", bytesOf("left by a crash"));
    EXPECT_EQ(test::writeAndClose(target, ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE, "new"), 1);
    EXPECT_EQ(targetBytes(), bytesOf("new"));
    EXPECT_FALSE(tempExists());
}

// Two threads open, write and close one name over and over.  Whatever the
// interleaving, an open either fails or gets a handle whose close commits;
// the target then holds, whole, the bytes of a handle whose close said so.
TEST(WriteClaimThreaded, TwoWritersOfOneNameAgreeWithTheTarget) {
    test::TempDir dir;
    const std::string target = dir.file("save.dat");
    dir.write("save.dat", bytesOf("old"));
    constexpr int kRounds = 400;
    constexpr std::uint32_t kChunk = 2048, kChunks = 3;

    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> ready{0};
        bool opened[2] = {}, closed[2] = {};
        auto writer = [&](int id) {
            const Bytes chunk(kChunk, std::uint8_t(round * 2 + id));
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
            const std::int32_t h =
                zemOpenWrite(target.c_str(), ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE);
            if (h < 0) return;
            opened[id] = true;
            for (std::uint32_t i = 0; i < kChunks; ++i) zemWrite(h, chunk.data(), kChunk);
            closed[id] = zemClose(h);
        };
        std::thread a(writer, 0), b(writer, 1);
        a.join();
        b.join();

        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(opened[0] || opened[1]);
        for (int id : {0, 1}) ASSERT_EQ(closed[id], opened[id]) << "an open handle's commit failed";
        const Bytes got = test::readFile(target);
        ASSERT_EQ(got.size(), std::size_t(kChunk) * kChunks);
        const std::uint8_t fill = got[0];
        const int owner = fill == std::uint8_t(round * 2)       ? 0
                          : fill == std::uint8_t(round * 2 + 1) ? 1
                                                                : -1;
        ASSERT_TRUE(owner >= 0 && closed[owner]) << "the target holds no committed handle's bytes";
        ASSERT_EQ(got, Bytes(got.size(), fill)) << "the target mixes two writers";
        ASSERT_FALSE(fs::exists(target + ".tmp"));
    }
}

// Two threads open one new file at once under two spellings, round after
// round, and each waits until the other has tried before it writes: exactly
// one open succeeds, its close says true, and the folder then holds that
// writer's bytes under its spelling and nothing else.
TEST(WriteClaimThreaded, TwoSpellingsOfOneNewFileGetOneWriter) {
    test::TempDir dir;
#ifdef _WIN32
    const char* const spellings[][2] = {{"save.dat", "./save.dat"}, {"slot.sav", "SLOT.SAV"}};
#else
    const char* const spellings[][2] = {
        {"save.dat", "./save.dat"}, {"slot.sav", "SLOT.SAV"}, {"save.dat", "sub/../save.dat"}};
    fs::create_directory(dir.path() / "sub");
#endif
    const std::uint32_t modes[][2] = {
        {ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE, ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE},
        {ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE, ZEM_WRITE_TRUNCATE},
    };
    constexpr int kRounds = 300;
    constexpr std::uint32_t kChunk = 4096;

    for (int round = 0; round < kRounds; ++round) {
        const auto& names = spellings[round % std::size(spellings)];
        const auto& flags = modes[(round / std::size(spellings)) % std::size(modes)];
        std::atomic<int> ready{0}, tried{0};
        bool opened[2] = {}, closed[2] = {};
        auto writer = [&](int id) {
            const std::string name = dir.file(names[id]);
            const Bytes chunk(kChunk, std::uint8_t('a' + id));
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
            const std::int32_t h = zemOpenWrite(name.c_str(), flags[id]);
            tried.fetch_add(1);
            while (tried.load() < 2) std::this_thread::yield();
            if (h < 0) return;
            opened[id] = true;
            const bool wrote = zemWrite(h, chunk.data(), kChunk) == std::int32_t(kChunk);
            closed[id] = zemClose(h) && wrote;
        };
        std::thread a(writer, 0), b(writer, 1);
        a.join();
        b.join();

        SCOPED_TRACE("round " + std::to_string(round) + ": " + names[0] + ", " + names[1]);
        ASSERT_NE(opened[0], opened[1]) << "not exactly one writer";
        const int winner = opened[0] ? 0 : 1;
        ASSERT_TRUE(closed[winner]);
        std::size_t files = 0;
        for (const fs::directory_entry& e : fs::directory_iterator(dir.path()))
            files += e.is_regular_file();
        ASSERT_EQ(files, 1u) << "a file too many";
        const std::string leaf = fs::path(names[winner]).filename().string();
        ASSERT_EQ(test::readFile(dir.file(leaf)), Bytes(kChunk, std::uint8_t('a' + winner)));
        fs::remove(dir.file(leaf));
    }
}

// Holds a write open's copy until the test lets it go, so that a read of
// another handle can run while the copy is under way.
class CopyGate {
public:
    CopyGate() {
        active_ = this;
        saved_ = platform::io().copy;
        platform::io().copy = &gatedCopy;
    }
    ~CopyGate() {
        release();
        platform::io().copy = saved_;
        active_ = nullptr;
    }
    bool waitForCopy() {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::seconds(5), [this] { return copying_; });
    }
    void release() {
        std::lock_guard<std::mutex> hold(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Whether the copy went on without being released (a read waited for it).
    bool timedOut() {
        std::lock_guard<std::mutex> hold(mutex_);
        return timedOut_;
    }

private:
    static platform::CopyResult gatedCopy(const char* from, platform::FileHandle to) noexcept {
        CopyGate* gate = active_;
        {
            std::unique_lock<std::mutex> hold(gate->mutex_);
            gate->copying_ = true;
            gate->changed_.notify_all();
            gate->timedOut_ = !gate->changed_.wait_for(hold, std::chrono::seconds(3),
                                                       [gate] { return gate->released_; });
        }
        return gate->saved_(from, to);
    }

    static inline CopyGate* active_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    platform::CopyResult (*saved_)(const char*, platform::FileHandle) noexcept = nullptr;
    bool copying_ = false, released_ = false, timedOut_ = false;
};

TEST(WriteClaimThreaded, ReadsOfOtherHandlesGoOnDuringACopy) {
    test::TempDir dir;
    const std::string loose = dir.write("loose.bin", test::patternBytes(8192));
    const std::string target = dir.write("save.dat", test::patternBytes(100000, 2));
    const std::int32_t reader = zemOpen(loose.c_str(), false);
    ASSERT_GE(reader, 0);

    std::int32_t writer = -1;
    {
        CopyGate gate;
        std::thread opening([&] { writer = zemOpenWrite(target.c_str(), ZEM_WRITE_VIA_TEMP); });
        EXPECT_TRUE(gate.waitForCopy());
        char buffer[4096];
        EXPECT_EQ(zemRead(reader, buffer, sizeof buffer), 4096);
        gate.release();
        opening.join();
        EXPECT_FALSE(gate.timedOut()) << "the read waited for another handle's copy";
    }
    ASSERT_GE(writer, 0);
    EXPECT_TRUE(zemClose(writer));
    EXPECT_TRUE(zemClose(reader));
}

}  // namespace
}  // namespace zem
