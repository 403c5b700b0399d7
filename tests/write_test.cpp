// Writing loose files: direct and temporary-file handles, the flags, the
// commit at close (flushed, atomic, reported when it fails), failures through
// the platform seam, and a writer killed at random moments.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/state.h"
#include "support/write_fixture.h"
#include "zem.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>
#endif

namespace zem {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::bytesOf;
using test::FaultInjector;
using test::Op;
using test::writeAndClose;

// Hosts written against the flag names without the prefix still build.
static_assert(WRITE_HIDDEN == ZEM_WRITE_HIDDEN && WRITE_VIA_TEMP == ZEM_WRITE_VIA_TEMP &&
              WRITE_TRUNCATE == ZEM_WRITE_TRUNCATE &&
              WRITE_CLEAR_READONLY == ZEM_WRITE_CLEAR_READONLY);

void makeReadOnly(const std::string& name) {
    fs::permissions(name, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
}
bool isReadOnly(const std::string& name) {
    return (fs::status(name).permissions() & fs::perms::owner_write) == fs::perms::none;
}

using WriteTest = test::WriteFixture;

// Without ZEM_WRITE_TRUNCATE the writes overlay the old bytes from offset 0,
// on the target itself or on the temporary copy of it.
TEST_F(WriteTest, OverlayWithoutTruncation) {
    for (std::uint32_t flags : {0u, ZEM_WRITE_VIA_TEMP}) {
        dir.write("target.bin", bytesOf("0123456789"));
        std::int32_t h = zemOpenWrite(target.c_str(), flags);
        ASSERT_GE(h, 0);
        EXPECT_EQ(zemWrite(h, "ab", 2), 2);
        if (flags & ZEM_WRITE_VIA_TEMP) {
            EXPECT_EQ(targetBytes(), bytesOf("0123456789"));
        }
        EXPECT_TRUE(zemClose(h));
        EXPECT_EQ(targetBytes(), bytesOf("ab23456789")) << flags;
        EXPECT_FALSE(tempExists());
    }
}

TEST_F(WriteTest, TruncationStartsEmpty) {
    for (std::uint32_t flags : {ZEM_WRITE_TRUNCATE, ZEM_WRITE_TRUNCATE | ZEM_WRITE_VIA_TEMP}) {
        dir.write("target.bin", bytesOf("0123456789"));
        dir.write("target.bin.tmp", bytesOf("OLDTEMPDATA"));
        EXPECT_EQ(writeAndClose(target, flags, "xy"), 1);
        EXPECT_EQ(targetBytes(), bytesOf("xy")) << flags;
        EXPECT_EQ(tempExists(), (flags & ZEM_WRITE_VIA_TEMP) == 0) << flags;
    }
}

// A direct write to a read-only file opens only with ZEM_WRITE_CLEAR_READONLY.
// A temporary-file write opens a fresh temporary file either way; the
// read-only target is replaced at close.  Where the operating system lets
// this process write read-only files anyway (root on POSIX), the refusal of
// the first open is simulated; the attribute handling and the second open
// are real.
TEST_F(WriteTest, ReadOnlyTargetAndClearReadOnly) {
    dir.write("target.bin", bytesOf("0123456789"));
    makeReadOnly(target);
    std::FILE* probe = std::fopen(target.c_str(), "r+b");
    bool osRefuses = probe == nullptr;
    if (probe) std::fclose(probe);
    for (std::uint32_t clear : {0u, ZEM_WRITE_CLEAR_READONLY}) {
        FaultInjector faults;
        if (!osRefuses) faults.failNth(Op::OpenWrite, 1);
        std::int32_t h = zemOpenWrite(target.c_str(), clear);
        if (!clear) {
            EXPECT_EQ(h, -1);
            EXPECT_TRUE(isReadOnly(target));
            continue;
        }
        ASSERT_GE(h, 0);
        EXPECT_FALSE(isReadOnly(target));
        EXPECT_EQ(zemWrite(h, "ab", 2), 2);
        EXPECT_TRUE(zemClose(h));
    }
    EXPECT_EQ(targetBytes(), bytesOf("ab23456789"));

    makeReadOnly(target);
    std::int32_t h = zemOpenWrite(target.c_str(), ZEM_WRITE_VIA_TEMP);
    ASSERT_GE(h, 0);
    EXPECT_EQ(zemWrite(h, "cd", 2), 2);
    EXPECT_TRUE(zemClose(h));
    EXPECT_EQ(targetBytes(), bytesOf("cd23456789"));
    EXPECT_FALSE(tempExists());

    // Missing file: clearing cannot help.
    std::string missing = dir.file("missing/none.bin");
    EXPECT_EQ(zemOpenWrite(missing.c_str(), ZEM_WRITE_CLEAR_READONLY), -1);
}

// A null buffer abandons a temporary-file write: nothing is written, the
// close discards the temporary file without flushing it and returns false,
// as the target keeps its old content.  On a direct handle it only fails.
TEST_F(WriteTest, NullBufferAbandons) {
    for (std::uint32_t flags : {0u, ZEM_WRITE_VIA_TEMP}) {
        dir.write("target.bin", bytesOf("0123456789"));
        std::int32_t h = zemOpenWrite(target.c_str(), flags);
        ASSERT_GE(h, 0);
        EXPECT_EQ(zemWrite(h, "ab", 2), 2);
        EXPECT_EQ(zemWrite(h, nullptr, 2), -1);
        FaultInjector faults;
        EXPECT_EQ(zemClose(h), flags == 0);
        EXPECT_EQ(faults.calls(Op::Flush), 0);
        EXPECT_EQ(targetBytes(), bytesOf(flags ? "0123456789" : "ab23456789")) << flags;
        EXPECT_FALSE(tempExists());
    }
}

TEST_F(WriteTest, FailedThenSuccessfulWriteStillDiscards) {
    dir.write("target.bin", bytesOf("old"));
    std::int32_t h = zemOpenWrite(target.c_str(), ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE);
    ASSERT_GE(h, 0);
    {
        FaultInjector faults;
        faults.failNth(Op::Write, 1);
        EXPECT_EQ(zemWrite(h, "new", 3), -1);
        EXPECT_EQ(zemWrite(h, "new", 3), 3);
        EXPECT_EQ(zemWrite(h, "x", 0), 0);
    }
    EXPECT_FALSE(zemClose(h)) << "the target keeps its old content";
    EXPECT_EQ(targetBytes(), bytesOf("old"));
    EXPECT_FALSE(tempExists());
}

TEST_F(WriteTest, RefusedHandlesAndNames) {
    std::string readable = dir.write("read.bin", bytesOf("abc"));
    std::int32_t reader = zemOpen(readable.c_str(), false);
    ASSERT_GE(reader, 0);
    FileSlot entry;  // an archive entry's slot: no SLOT_DISK, no SLOT_WRITE
    entry.handle = 12345;
    std::int32_t entryHandle;
    {
        LockGuard lock;
        entryHandle = state().handles.place(std::move(entry));
    }
    std::int32_t closed = zemOpenWrite(target.c_str(), 0);
    ASSERT_TRUE(zemClose(closed));

    const struct {
        const char* name;
        std::int32_t handle;
    } refused[] = {{"negative", -1},
                   {"past the table", 1000},
                   {"free slot", closed},
                   {"entry", entryHandle},
                   {"read handle", reader}};
    {
        // Refused before any file is written to, a read handle's file included.
        FaultInjector faults;
        for (const auto& r : refused) EXPECT_EQ(zemWrite(r.handle, "zz", 2), -1) << r.name;
        EXPECT_EQ(faults.calls(Op::Write), 0);
    }
    EXPECT_EQ(test::readFile(readable), bytesOf("abc"));
    EXPECT_TRUE(zemClose(entryHandle));  // an entry slot closes no file

    std::int32_t writer = zemOpenWrite(target.c_str(), 0);
    char c;
    EXPECT_EQ(zemRead(writer, &c, 1), -1);

    FaultInjector faults;
    EXPECT_EQ(zemOpenWrite(nullptr, ZEM_WRITE_VIA_TEMP), -1);
    // 507 characters still fit the temporary name's buffer; 508 do not, and
    // are refused before anything happens on disk.
    std::string base = dir.file("n");
    std::string longest = base + std::string(507 - base.size(), 'x');
    EXPECT_EQ(zemOpenWrite((longest + "x").c_str(), ZEM_WRITE_VIA_TEMP), -1);
    EXPECT_EQ(zemOpenWrite((longest + "x").c_str(), ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE), -1);
    EXPECT_EQ(faults.calls(Op::Copy) + faults.calls(Op::Remove) + faults.calls(Op::OpenWrite), 0);
    zemOpenWrite(longest.c_str(), ZEM_WRITE_VIA_TEMP);  // the system may refuse so long a name
    EXPECT_EQ(faults.calls(Op::OpenWrite), 1);
}

// A write handle seeks in the operating system's file: the next write lands
// where the seek went; a failed seek leaves the position alone, a place past
// INT32_MAX included, which the system is never asked to reach.
TEST_F(WriteTest, SeekMovesTheFilePosition) {
    std::int32_t h = zemOpenWrite(target.c_str(), ZEM_WRITE_TRUNCATE);
    ASSERT_GE(h, 0);
    EXPECT_EQ(zemWrite(h, "0123456789", 10), 10);
    EXPECT_EQ(zemSeek(h, 2, 0), 2);
    EXPECT_EQ(state().handles[h].position, 2u);
    EXPECT_EQ(zemWrite(h, "ab", 2), 2);
    EXPECT_EQ(zemSeek(h, -1, 0), -1);
    EXPECT_EQ(zemSeek(h, 0, 3), -1);
    EXPECT_EQ(zemWrite(h, "c", 1), 1);  // still at 4
    EXPECT_EQ(zemSeek(h, -2, 2), 8);
    EXPECT_EQ(zemSeek(h, -1, 1), 7);
    EXPECT_EQ(zemWrite(h, "d", 1), 1);
    EXPECT_EQ(zemSeek(h, 2, 2), 12);
    EXPECT_EQ(zemWrite(h, "e", 1), 1);
    EXPECT_TRUE(zemClose(h));
    EXPECT_EQ(targetBytes(), bytesOf(std::string("01abc56d89\0\0e", 13)));

    h = zemOpenWrite(target.c_str(), 0);
    ASSERT_GE(h, 0);
    const std::int32_t high = 0x7FFFFFF0;
    ASSERT_EQ(zemSeek(h, high, 0), high);
    EXPECT_EQ(zemSeek(h, 0x20, 1), -1);
    EXPECT_EQ(zemSeek(h, INT32_MAX, 2), -1);
    EXPECT_EQ(zemSeek(h, INT32_MIN, 1), -1);
    EXPECT_EQ(zemSeek(h, 0, 1), high);
    EXPECT_EQ(zemWrite(h, "f", 1), 1);
    EXPECT_TRUE(zemClose(h));
    EXPECT_EQ(fs::file_size(target), std::uintmax_t(high) + 1) << "the write landed elsewhere";
    fs::remove(target);  // a sparse file, but not one to keep
}

// The bytes held through the seam's allocator, block by block, while it
// exists.
class HeldBytes {
public:
    HeldBytes() {
        active_ = this;
        saved_ = platform::io();
        platform::io().allocate = [](std::size_t n) noexcept {
            void* block = active_->saved_.allocate(n);
            if (block) active_->sizes_.push_back({block, n});
            return block;
        };
        platform::io().release = [](void* block) noexcept {
            auto& sizes = active_->sizes_;
            for (auto it = sizes.begin(); it != sizes.end(); ++it)
                if (it->first == block) {
                    sizes.erase(it);
                    break;
                }
            active_->saved_.release(block);
        };
    }
    ~HeldBytes() {
        platform::io().allocate = saved_.allocate;
        platform::io().release = saved_.release;
        active_ = nullptr;
    }
    std::size_t total() const {
        std::size_t sum = 0;
        for (const auto& [block, n] : sizes_) sum += n;
        return sum;
    }

private:
    static inline HeldBytes* active_ = nullptr;
    platform::Io saved_;
    std::vector<std::pair<void*, std::size_t>> sizes_;
};

// A write handle holds what it uses and no read window (zemRead refuses
// it): its claim and, with a temporary file, the temporary name, well below
// the 32 KiB of a read window.
TEST_F(WriteTest, WriteHandleHoldsNoReadWindow) {
    // The handle table grows here, not while bytes are counted.
    for (int i = 0; i < 4; ++i) zemClose(zemOpenWrite(target.c_str(), ZEM_WRITE_TRUNCATE));
    for (std::uint32_t flags : {ZEM_WRITE_TRUNCATE, ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE}) {
        SCOPED_TRACE(flags);
        HeldBytes held;
        const std::int32_t h = zemOpenWrite(target.c_str(), flags);
        ASSERT_GE(h, 0);
        EXPECT_LT(held.total(), 1024u);
        EXPECT_TRUE(zemClose(h));
        EXPECT_EQ(held.total(), 0u);
    }
}

// Every allocation of an open may fail: the write claim's record (a leaf
// name this short needs no block of its own), the temporary name, the
// slot's record and the
// growth of the handle table, which gives its storage back first so that
// the open must grow it.  Each failure closes the file again (if one was
// opened), removes the temporary file the open made, places no slot and
// leaves nothing allocated.
TEST_F(WriteTest, FailedAllocationLeavesNoHandle) {
    auto emptyTable = [] {
        for (std::size_t i = 0; i < state().handles.length(); ++i) zemClose(std::int32_t(i));
        LockGuard lock;
        return state().handles.releaseStorageWhenFree();
    };
    const std::uint32_t flags = ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE;
    ASSERT_TRUE(emptyTable());
    int allocations = 0;
    {
        FaultInjector faults;
        std::int32_t h = zemOpenWrite(target.c_str(), flags);
        ASSERT_GE(h, 0);
        ASSERT_TRUE(zemClose(h));
        allocations = faults.calls(Op::Allocate);
    }
    EXPECT_EQ(allocations, 4);
    for (int nth = 1; nth <= allocations; ++nth) {
        ASSERT_TRUE(emptyTable());
        FaultInjector faults;
        faults.failNth(Op::Allocate, nth);
        EXPECT_EQ(zemOpenWrite(target.c_str(), flags), -1) << nth;
        EXPECT_EQ(faults.calls(Op::Close), faults.calls(Op::OpenWrite)) << nth;
        EXPECT_EQ(state().handles.length(), 0u) << nth;
        EXPECT_FALSE(tempExists()) << nth;
        test::expectNothingLeft(faults);
    }
}

// An open that fails after making its temporary file closes it and removes
// it even when the first close fails: where such a close leaves the handle
// open (Windows), the file is closed once more, or it could not be removed.
TEST_F(WriteTest, FailedOpenClosesItsFileWhenACloseFails) {
    dir.write("target.bin", bytesOf("old"));
    FaultInjector faults;
    faults.failNth(Op::Copy, 1);
    faults.failNth(Op::Close, 1);
    EXPECT_EQ(zemOpenWrite(target.c_str(), ZEM_WRITE_VIA_TEMP), -1);
    EXPECT_EQ(faults.openFiles(), 0u);
    EXPECT_FALSE(tempExists());
    EXPECT_EQ(targetBytes(), bytesOf("old"));
}

// ---------------------------------------------------------------- commit --

TEST_F(WriteTest, ReadOnlyTargetIsReplaced) {
    dir.write("target.bin", bytesOf("old"));
    makeReadOnly(target);
    EXPECT_EQ(writeAndClose(target, ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE, "new"), 1);
    EXPECT_EQ(targetBytes(), bytesOf("new"));
    EXPECT_FALSE(tempExists());
}

// A commit that cannot complete keeps the old target (attribute included)
// and the new content under the temporary name, frees the handle, and makes
// zemClose report it.  The flush comes before the close, so a failed close
// is retried with the data already on the device.
TEST_F(WriteTest, FailedCommitKeepsBothFiles) {
    const struct {
        const char* name;
        Op op;
    } failures[] = {{"replace", Op::Replace}, {"flush", Op::Flush}};
    for (const auto& f : failures) {
        dir.write("target.bin", bytesOf("old"));
        makeReadOnly(target);
        std::int32_t h = zemOpenWrite(target.c_str(), ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE);
        ASSERT_GE(h, 0);
        EXPECT_EQ(zemWrite(h, "new", 3), 3);
        {
            FaultInjector faults;
            faults.failNth(f.op, 1);
            EXPECT_FALSE(zemClose(h)) << f.name;
            EXPECT_EQ(faults.calls(Op::Replace), f.op == Op::Replace ? 1 : 0) << f.name;
        }
        EXPECT_TRUE(state().handles[h].isFree()) << f.name;
        EXPECT_EQ(targetBytes(), bytesOf("old")) << f.name;
        EXPECT_TRUE(isReadOnly(target)) << f.name;
        EXPECT_EQ(tempBytes(), bytesOf("new")) << f.name;
        fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
    }
}

// The flush comes before the close.  A close that fails commits nothing.
// Where the handle stays open (Windows) the slot is kept and a second
// zemClose commits; where the failed close released it (POSIX) the slot is
// freed at once, so that the number is never closed twice, and the new
// content stays in the temporary file.
TEST_F(WriteTest, FailedCloseCommitsNothing) {
    std::int32_t h = zemOpenWrite(target.c_str(), ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE);
    ASSERT_GE(h, 0);
    EXPECT_EQ(zemWrite(h, "new", 3), 3);
    FaultInjector faults;
    faults.failNth(Op::Close, 1);
    EXPECT_FALSE(zemClose(h));
    EXPECT_EQ(faults.calls(Op::Flush), 1);
    EXPECT_FALSE(fs::exists(target));
    if (platform::kFailedCloseReleases) {
        EXPECT_TRUE(state().handles[h].isFree());
        EXPECT_TRUE(zemClose(h));  // already free: nothing is closed again
        EXPECT_EQ(faults.calls(Op::Close), 1);
        EXPECT_EQ(tempBytes(), bytesOf("new"));
        EXPECT_FALSE(fs::exists(target));
    } else {
        EXPECT_FALSE(state().handles[h].isFree());
        EXPECT_TRUE(zemClose(h));
        EXPECT_EQ(faults.calls(Op::Flush), 2);
        EXPECT_EQ(targetBytes(), bytesOf("new"));
    }
}

#ifndef _WIN32

// ------------------------------------------------------------ crash test --
//
// A child process writes complete versions of one file through temporary
// files, one after the other, and is killed at a random moment.  Whatever
// the moment, the target must hold one whole version: header, payload and
// checksum agreeing.

constexpr std::uint32_t kVersionMagic = 0x5245565Au;

std::uint32_t checksum(const std::uint8_t* p, std::size_t n) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

void storeWord(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); }
std::uint32_t loadWord(const Bytes& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
}

// Version k: magic, k, payload length, checksum, then the payload, whose
// length varies from 1 KB to about 300 KB.
Bytes version(std::uint32_t k) {
    std::size_t payload = 1000 + (std::size_t(k) * 7919u) % 300000u;
    Bytes b(16);
    Bytes body = test::patternBytes(payload, k + 1);
    b.insert(b.end(), body.begin(), body.end());
    storeWord(b, 0, kVersionMagic);
    storeWord(b, 4, k);
    storeWord(b, 8, std::uint32_t(payload));
    storeWord(b, 12, checksum(body.data(), body.size()));
    return b;
}

// Returns the version the file holds, or -1 when it is not a whole one.
std::int64_t wholeVersion(const Bytes& file) {
    if (file.size() < 16 || loadWord(file, 0) != kVersionMagic) return -1;
    std::uint32_t k = loadWord(file, 4);
    if (file.size() != 16 + std::size_t(loadWord(file, 8)) ||
        loadWord(file, 12) != checksum(file.data() + 16, file.size() - 16) || file != version(k))
        return -1;
    return k;
}

bool writeVersion(const std::string& target, std::uint32_t k) {
    Bytes b = version(k);
    std::int32_t h = zemOpenWrite(target.c_str(), ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE);
    if (h < 0) return false;
    for (std::size_t at = 0; at < b.size(); at += 65536) {
        std::uint32_t n = std::uint32_t(std::min<std::size_t>(65536, b.size() - at));
        zemWrite(h, b.data() + at, n);
    }
    return zemClose(h);
}

TEST(WriteCrashTest, KilledWriterLeavesOneWholeVersion) {
    test::TempDir dir;
    std::string target = dir.file("saved.dat");
    ASSERT_TRUE(writeVersion(target, 0));
    std::mt19937 rng(7);
    for (std::uint32_t round = 1; round <= 40; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (std::uint32_t k = round * 100000; k < round * 100000 + 10000; ++k)
                if (!writeVersion(target, k)) _exit(2);
            _exit(0);
        }
        // Wait for the child's first commit, so that every kill lands in the
        // middle of its work whatever the machine's load; a reader must see
        // a whole version all along.
        std::int64_t seen = -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (seen / 100000 != round && std::chrono::steady_clock::now() < deadline) {
            seen = wholeVersion(test::readFile(target));
            if (seen < 0) break;
        }
        if (seen / 100000 == round)
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_GE(seen, 0) << "round " << round << ": a reader saw a target that was not whole";
        ASSERT_EQ(seen / 100000, round) << "round " << round << ": the writer made no progress";
        ASSERT_FALSE(WIFEXITED(status)) << "the writer failed or finished: " << status;

        std::int64_t now = wholeVersion(test::readFile(target));
        ASSERT_GE(now, 0) << "round " << round << ": the target is missing or not whole";
        ASSERT_EQ(now / 100000, round) << "round " << round;
    }
}

#endif  // _WIN32

}  // namespace
}  // namespace zem
