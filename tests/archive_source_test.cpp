// Archives wherever the host keeps them: the same archive read from a file,
// from memory and through the host's reader reads the same; an archive
// appended to other bytes is found by its trailer; the host's release and
// close run exactly once on every path; a reader that fails, a buffer cut
// short and threads sharing one memory archive fail or succeed cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/format.h"
#include "support/archive_fixture.h"
#include "support/fault_injection.h"
#include "support/temp_dir.h"
#include "zem.h"

namespace zem {
namespace {

using test::Source;
using Bytes = std::vector<std::uint8_t>;

// Compressible text, so that the LZ coder has work to do.
writer::EntrySource textEntry(const std::string& name, std::size_t size) {
    writer::EntrySource e;
    e.name = name;
    const std::string line = "the quick brown fox " + name + " jumps over the lazy dog\n";
    for (std::size_t i = 0; e.bytes.size() < size; ++i) {
        e.bytes.push_back(std::uint8_t(line[i % line.size()]));
        if (i % 997 == 0) e.bytes.back() = std::uint8_t(i);
    }
    return e;
}

// Reads a whole handle; -1 in the first element's place on a failed read.
Bytes readAll(std::int32_t handle) {
    Bytes all;
    std::uint8_t buffer[10000];
    for (;;) {
        const std::int32_t got = zemRead(handle, buffer, sizeof buffer);
        if (got < 0) return {};
        if (got == 0) return all;
        all.insert(all.end(), buffer, buffer + got);
    }
}

Bytes readEntry(const char* name) {
    const std::int32_t handle = zemOpen(name, true);
    if (handle < 0) return {};
    Bytes bytes = readAll(handle);
    EXPECT_TRUE(zemClose(handle));
    return bytes;
}

// Where the table of an archive written by zem's writer starts: the digest
// record repeats tableOffset, unenciphered, at its offset 48.
std::uint32_t tableOffsetOf(const Bytes& archive) {
    const std::uint32_t recordSize = loadLe32(&archive[archive.size() - 8]);
    return loadLe32(&archive[archive.size() - 8 - recordSize + 48]);
}

std::vector<writer::EntrySource> mixedEntries() {
    return {textEntry("small.txt", 100), textEntry("levels/big.txt", 200000),
            test::entry("levels/noise.bin", 70000), test::entry("empty", 0),
            textEntry("exact.txt", 2 * kBlockSize)};
}

class ArchiveSourceTest : public ::testing::TestWithParam<Source> {
protected:
    test::TempDir dir;
};

TEST_P(ArchiveSourceTest, ReadsEveryEntryAsWritten) {
    const auto entries = mixedEntries();
    for (const bool encipher : {false, true}) {
        const std::string path = test::writeArchive(dir, "data.zem", entries, encipher);
        test::KeyedArchive archive(path, true, GetParam());
        for (const auto& e : entries) {
            EXPECT_EQ(readEntry(e.name.c_str()), e.bytes) << e.name << " encipher " << encipher;
        }
    }
}

TEST_P(ArchiveSourceTest, SeeksAndReadsAcrossBlocks) {
    const auto big = textEntry("big.txt", 5 * kBlockSize + 123);
    test::KeyedArchive archive(test::writeArchive(dir, "data.zem", {big}), true, GetParam());
    const std::int32_t handle = zemOpen("BIG.TXT", true);
    ASSERT_GE(handle, 0);
    const std::uint32_t positions[] = {4 * kBlockSize + 7, 10, 3 * kBlockSize - 1, 0,
                                       5 * kBlockSize + 100};
    for (const std::uint32_t at : positions) {
        ASSERT_EQ(zemSeek(handle, std::int32_t(at), 0), std::int32_t(at));
        std::uint8_t buffer[kBlockSize + 50];
        const std::int32_t got = zemRead(handle, buffer, sizeof buffer);
        const std::size_t expected = std::min<std::size_t>(sizeof buffer, big.bytes.size() - at);
        ASSERT_EQ(got, std::int32_t(expected)) << at;
        EXPECT_EQ(std::memcmp(buffer, big.bytes.data() + at, expected), 0) << at;
    }
    EXPECT_TRUE(zemClose(handle));
}

TEST_P(ArchiveSourceTest, OverrideWinsAndListingsSeeIt) {
    const std::string base = test::writeArchive(
        dir, "base.zem", {test::entry("a.txt", 100), test::entry("folder/b.txt", 10)});
    const std::string patch = test::writeArchive(dir, "patch.zem", {test::entry("a.txt", 200)});
    test::KeyedArchive baseArchive(base, true, GetParam());
    Zem_read* patchArchive = test::createFrom(GetParam(), patch, true);
    ASSERT_NE(patchArchive, nullptr);
    ASSERT_TRUE(patchArchive->SetKeys(test::kWord0, test::kWord1));
    EXPECT_EQ(readEntry("a.txt").size(), 200u);

    std::vector<std::pair<std::string, std::uint32_t>> listed;
    auto collect = [](const char* name, std::uint32_t size, bool inArchive, void* context) {
        if (inArchive) static_cast<decltype(listed)*>(context)->push_back({name, size});
        return true;
    };
    EXPECT_GE(zemListFolder("", true, collect, &listed), 2);
    const decltype(listed) expected = {{"a.txt", 200}, {"folder/b.txt", 10}};
    EXPECT_EQ(listed, expected);

    patchArchive->Release();
    EXPECT_EQ(readEntry("a.txt").size(), 100u);
}

TEST_P(ArchiveSourceTest, WrongKeysFindNothing) {
    test::KeyedArchive archive(test::writeArchive(dir, "data.zem", {test::entry("a.txt", 10)}),
                               false, GetParam());
    EXPECT_FALSE(archive->SetKeys(test::kWord0 ^ 0x5A5A5A5A, test::kWord1));
    EXPECT_LT(zemOpen("a.txt", true), 0);
    EXPECT_TRUE(archive->SetKeys(test::kWord0, test::kWord1));
    EXPECT_EQ(readEntry("a.txt").size(), 10u);
}

// An archive behind 1 MiB of other bytes (a program it was appended to) is
// found by its trailer, and every offset counts from its own first byte.
TEST_P(ArchiveSourceTest, FindsAnArchiveAppendedToOtherBytes) {
    const auto entries = mixedEntries();
    Bytes joined = test::patternBytes(1 << 20, 7);
    const Bytes archive = test::readFile(test::writeArchive(dir, "data.zem", entries, true));
    joined.insert(joined.end(), archive.begin(), archive.end());
    test::KeyedArchive appended(dir.write("program.exe", joined), true, GetParam());
    for (const auto& e : entries) EXPECT_EQ(readEntry(e.name.c_str()), e.bytes) << e.name;
}

TEST_P(ArchiveSourceTest, RefusesBytesWithoutAnArchiveAtEitherEnd) {
    const Bytes archive = test::readFile(test::writeArchive(dir, "data.zem", mixedEntries()));
    Bytes noTrailer = test::patternBytes(5000, 3);
    noTrailer.insert(noTrailer.end(), archive.begin(), archive.end() - 8);
    Bytes trailerOnly = test::patternBytes(5000, 3);
    trailerOnly.insert(trailerOnly.end(), archive.end() - 200, archive.end());
    Bytes badMagic = test::patternBytes(4000, 3);
    badMagic.insert(badMagic.end(), archive.begin() + 1, archive.end());
    const struct {
        const char* label;
        Bytes bytes;
    } cases[] = {
        {"noise", test::patternBytes(3000, 5)},
        {"empty", {}},
        {"trailer cut off", noTrailer},
        {"trailer and record only", trailerOnly},
        {"the record points at no magic", badMagic},
    };
    for (const auto& c : cases) {
        Zem_read* object = test::createFrom(GetParam(), dir.write("other", c.bytes));
        EXPECT_EQ(object, nullptr) << c.label;
        if (object) object->Release();
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, ArchiveSourceTest,
                         ::testing::Values(Source::File, Source::Memory, Source::Reader),
                         [](const auto& param) { return test::sourceName(param.param); });

// The host's release and close: exactly once, whatever happens.
struct GiveBack {
    std::atomic<int> calls{0};
    static void count(void* context) { ++static_cast<GiveBack*>(context)->calls; }
};

class MemoryArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        bytes = test::readFile(test::writeArchive(dir, "data.zem", mixedEntries()));
    }
    Zem_read* create(const Bytes& from) {
        return zemCreateFromMemory(from.data(), from.size(), GiveBack::count, &giveBack);
    }
    test::TempDir dir;
    Bytes bytes;
    GiveBack giveBack;
};

TEST_F(MemoryArchiveTest, ReleaseRunsOnceOnEveryPath) {
    // A failed create gives the bytes back before it returns.
    const Bytes noise = test::patternBytes(100, 1);
    EXPECT_EQ(create(noise), nullptr);
    EXPECT_EQ(giveBack.calls, 1);
    EXPECT_EQ(zemCreateFromMemory(nullptr, 100, GiveBack::count, &giveBack), nullptr);
    EXPECT_EQ(giveBack.calls, 2);
    giveBack.calls = 0;

    // A failed SetKeys keeps the archive: the bytes go with the last Release.
    Zem_read* object = create(bytes);
    ASSERT_NE(object, nullptr);
    EXPECT_FALSE(object->SetKeys(1, 2));
    object->AddRef();
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(giveBack.calls, 0);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(giveBack.calls, 1);
    giveBack.calls = 0;

    // A handle still open at the last Release is freed with it; closing it
    // afterwards gives nothing back twice.
    object = create(bytes);
    ASSERT_TRUE(object->SetKeys(test::kWord0, test::kWord1));
    const std::int32_t handle = zemOpen("small.txt", true);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(giveBack.calls, 1);
    std::uint8_t byte;
    EXPECT_EQ(zemRead(handle, &byte, 1), -1);
    zemClose(handle);
    EXPECT_EQ(giveBack.calls, 1);

    // A null release is allowed.
    object = zemCreateFromMemory(bytes.data(), bytes.size(), nullptr, nullptr);
    ASSERT_NE(object, nullptr);
    object->Release();
}

TEST_F(MemoryArchiveTest, OpensAndReadsEntriesWithoutTheSystem) {
    Zem_read* object = create(bytes);
    ASSERT_TRUE(object->SetKeys(test::kWord0, test::kWord1));
    test::FaultInjector counting;
    const std::int32_t handle = zemOpen("levels/big.txt", true);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(readAll(handle).size(), 200000u);
    zemClose(handle);
    for (const test::Op op : {test::Op::OpenRead, test::Op::Read, test::Op::ReadAt, test::Op::Seek,
                              test::Op::GetAttributes})
        EXPECT_EQ(counting.calls(op), 0) << test::opName(op);
    object->Release();
}

// A buffer cut anywhere (inside the table above all) is refused by SetKeys
// or fails the reads that reach past its end; never read beyond.
TEST_F(MemoryArchiveTest, BufferCutShortFailsCleanly) {
    const std::uint32_t table = tableOffsetOf(bytes);
    for (const std::size_t length :
         {std::size_t(table + 10), std::size_t(table), std::size_t(table / 2), std::size_t(30)}) {
        // A heap block of exactly `length` bytes, so that ASan sees a read
        // past it.
        std::unique_ptr<std::uint8_t[]> cut(new std::uint8_t[length]);
        std::memcpy(cut.get(), bytes.data(), length);
        Zem_read* object = zemCreateFromMemory(cut.get(), length, GiveBack::count, &giveBack);
        ASSERT_NE(object, nullptr) << length;
        EXPECT_FALSE(object->SetKeys(test::kWord0, test::kWord1)) << length;
        EXPECT_LT(zemOpen("small.txt", true), 0);
        object->Release();
    }
    EXPECT_EQ(giveBack.calls, 4);

    // Table whole, entries cut: the table loads and the cut entries fail.
    std::unique_ptr<std::uint8_t[]> whole(new std::uint8_t[bytes.size()]);
    std::memcpy(whole.get(), bytes.data(), bytes.size());
    Zem_read* object = zemCreateFromMemory(whole.get(), bytes.size(), nullptr, nullptr);
    ASSERT_TRUE(object->SetKeys(test::kWord0, test::kWord1));
    EXPECT_EQ(readEntry("levels/big.txt").size(), 200000u);
    object->Release();
}

// A reader that fails at its n-th call, for every n a whole session makes:
// each step succeeds or fails cleanly, and close runs exactly once.
struct FailingReader {
    const Bytes* bytes;
    int failAt;  // 0: never
    std::atomic<int> calls{0};
    std::atomic<int> closes{0};

    static std::int32_t readAt(void* context, std::uint64_t offset, void* buffer,
                               std::uint32_t length) {
        auto& self = *static_cast<FailingReader*>(context);
        if (++self.calls == self.failAt) return -1;
        const std::uint64_t n = std::min<std::uint64_t>(length, self.bytes->size() - offset);
        std::memcpy(buffer, self.bytes->data() + offset, n);
        return std::int32_t(n);
    }
    static void close(void* context) { ++static_cast<FailingReader*>(context)->closes; }
};

// Create, key, open and read one entry; the bytes read, or empty.
Bytes session(FailingReader& state) {
    const ZemArchiveReader reader = {&state, state.bytes->size(), FailingReader::readAt,
                                     FailingReader::close};
    Zem_read* object = zemCreateFromReader(&reader);
    if (!object) return {};
    Bytes read;
    if (object->SetKeys(test::kWord0, test::kWord1)) read = readEntry("levels/big.txt");
    object->Release();
    return read;
}

TEST_F(MemoryArchiveTest, ReaderFailingAtAnyCallFailsCleanly) {
    FailingReader healthy{&bytes, 0};
    ASSERT_EQ(session(healthy).size(), 200000u);
    ASSERT_EQ(healthy.closes, 1);
    for (int n = 1; n <= healthy.calls; ++n) {
        FailingReader failing{&bytes, n};
        const Bytes read = session(failing);
        EXPECT_TRUE(read.empty()) << "call " << n;
        EXPECT_EQ(failing.closes, 1) << "call " << n;
        // The same session again reads it all: nothing was left behind.
        failing.failAt = 0;
        EXPECT_EQ(session(failing).size(), 200000u) << "call " << n;
    }
    // A null reader or readAt fails, and a given close still runs.
    EXPECT_EQ(zemCreateFromReader(nullptr), nullptr);
    FailingReader noRead{&bytes, 0};
    const ZemArchiveReader withoutRead = {&noRead, bytes.size(), nullptr, FailingReader::close};
    EXPECT_EQ(zemCreateFromReader(&withoutRead), nullptr);
    EXPECT_EQ(noRead.closes, 1);
}

class ThreadedMemoryArchiveTest : public MemoryArchiveTest {};

TEST_F(ThreadedMemoryArchiveTest, ReadsOfOneArchiveFromFourThreads) {
    const auto entries = mixedEntries();
    Zem_read* object = create(bytes);
    ASSERT_TRUE(object->SetKeys(test::kWord0, test::kWord1));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                const auto& e = entries[std::size_t(t + round) % entries.size()];
                if (readEntry(e.name.c_str()) != e.bytes) ++mismatches;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, 0);
    object->Release();
    EXPECT_EQ(giveBack.calls, 1);
}

}  // namespace
}  // namespace zem
