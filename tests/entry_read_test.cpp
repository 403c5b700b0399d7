// Reading archive entries: every read pattern against the bytes put in, the
// chain walk's directions, the block state after the reads that matter,
// failures that leave the handle as it was, malformed chains, and several
// threads sharing one archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "core/state.h"
#include "support/fault_injection.h"
#include "support/temp_dir.h"
#include "writer/archive_writer.h"
#include "zem.h"

namespace zem {
namespace {

using test::FaultInjector;
using test::Op;

// Bytes that LZ compresses well but not trivially: words with variations.
std::vector<std::uint8_t> compressibleBytes(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> noise = test::patternBytes(n, seed);
    static const char* words[] = {"block ", "chain ", "window ", "entry ", "archive\n"};
    std::vector<std::uint8_t> out;
    out.reserve(n);
    for (std::size_t i = 0; out.size() < n; ++i) {
        const char* w = words[noise[i % n] % 5];
        out.insert(out.end(), w, w + std::strlen(w));
        if (noise[(i * 7) % n] < 40) out.push_back(noise[(i * 13) % n]);
    }
    out.resize(n);
    return out;
}

class WrittenArchive {
public:
    WrittenArchive(std::vector<writer::EntrySource> entries, const writer::Options& options)
        : entries_(std::move(entries)), path_(dir_.file("test.kvr")) {
        auto result = writer::writeArchive(path_, entries_, options);
        EXPECT_TRUE(result.ok) << result.error;
        report_ = result.entries;
        words_[0] = options.keys.word0;
        words_[1] = options.keys.word1;
        reopen();
    }
    ~WrittenArchive() { close(); }

    void reopen() {
        close();
        object_ = zemCreate(path_.c_str());
        ASSERT_NE(object_, nullptr);
        ASSERT_TRUE(object_->SetKeys(words_[0], words_[1]));
    }
    void close() {
        if (object_) object_->Release();
        object_ = nullptr;
    }
    std::int32_t open(const std::string& name) { return zemOpen(name.c_str(), true); }
    const std::vector<std::uint8_t>& bytes(std::size_t i) const { return entries_[i].bytes; }
    const std::string& path() const { return path_; }
    const std::vector<writer::EntryReport>& report() const { return report_; }

private:
    test::TempDir dir_;
    std::vector<writer::EntrySource> entries_;
    std::string path_;
    std::vector<writer::EntryReport> report_;
    std::uint32_t words_[2] = {};
    Zem_read* object_ = nullptr;
};

writer::Options optionsFor(writer::Compression compression, bool encipher) {
    writer::Options options;
    options.compression = compression;
    options.encipher = encipher;
    options.keys.word0 = 0x12345678;
    options.keys.word1 = 0x9ABCDEF0;
    return options;
}

const FileSlot& slot(std::int32_t h) { return state().handles[h]; }

// Reads n bytes at the handle's position and checks them against `want`.
::testing::AssertionResult readsAs(std::int32_t h, std::uint32_t n,
                                   const std::vector<std::uint8_t>& want) {
    std::uint32_t at = state().handles[h].position;
    std::uint32_t expected = std::min<std::uint32_t>(n, std::uint32_t(want.size()) - at);
    std::vector<std::uint8_t> got(std::max<std::uint32_t>(n, 1));
    std::int32_t r = zemRead(h, got.data(), n);
    if (r != std::int32_t(expected))
        return ::testing::AssertionFailure() << "read " << n << " at " << at << " gave " << r;
    if (expected != 0 && std::memcmp(got.data(), want.data() + at, expected) != 0)
        return ::testing::AssertionFailure() << "wrong bytes for " << n << " at " << at;
    return ::testing::AssertionSuccess();
}

struct Form {
    const char* name;
    writer::Compression compression;
    bool encipher;
};
const Form kForms[] = {
    {"stored", writer::Compression::Store, false},
    {"stored enciphered", writer::Compression::Store, true},
    {"lz", writer::Compression::Fast, false},
    {"lz enciphered", writer::Compression::Fast, true},
    {"lz best", writer::Compression::Best, true},
};
const std::uint32_t kSizes[] = {0, 1, 32767, 32768, 32769, 65536, 100000, 9 * 32768 + 5};

// Every entry in every block form reads back whole, in pieces of many sizes,
// and after seeks in every direction.
TEST(EntryRead, EveryPatternDeliversTheRightBytes) {
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        std::vector<writer::EntrySource> entries;
        for (std::uint32_t size : kSizes)
            entries.push_back(
                {"dir/e" + std::to_string(size), compressibleBytes(size, size + 1), 0, {}});
        WrittenArchive archive(entries, optionsFor(form.compression, form.encipher));
        if (form.compression != writer::Compression::Store) {
            std::uint32_t lz = 0;
            for (auto& r : archive.report()) lz += r.lzBlocks;
            EXPECT_GT(lz, 0u);
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& want = archive.bytes(i);
            std::int32_t h = archive.open(entries[i].name);
            ASSERT_GE(h, 0);
            EXPECT_EQ(zemSeek(h, 0, 2), std::int32_t(want.size()));
            ASSERT_EQ(zemSeek(h, 0, 0), 0);
            EXPECT_TRUE(readsAs(h, std::uint32_t(want.size()) + 10, want));
            for (std::uint32_t piece : {1u, 1000u, 32768u, 40000u, 70001u}) {
                ASSERT_EQ(zemSeek(h, 0, 0), 0);
                for (int guard = 0; slot(h).position < want.size() && guard < 400000; ++guard)
                    ASSERT_TRUE(readsAs(h, piece, want)) << "piece " << piece;
                std::uint8_t b;
                EXPECT_EQ(zemRead(h, &b, 1), 0);
            }
            // Seeks forward, backward and far back, each followed by a read.
            std::uint32_t size = std::uint32_t(want.size());
            for (std::uint32_t k = 0; k < 24 && size > 0; ++k) {
                std::uint32_t at = std::uint32_t((std::uint64_t(k) * 2654435761u) % size);
                ASSERT_EQ(zemSeek(h, std::int32_t(at), 0), std::int32_t(at));
                ASSERT_TRUE(readsAs(h, 1 + (k * 9973) % 70000, want));
            }
            EXPECT_TRUE(zemClose(h));
        }
    }
}

TEST(EntryRead, BlockStateAfterTheReadsThatMatter) {
    WrittenArchive archive(
        {{"a", compressibleBytes(100000, 3), 0, {}}, {"b", compressibleBytes(65536, 4), 0, {}}},
        optionsFor(writer::Compression::Fast, true));
    std::int32_t a = archive.open("a");
    ASSERT_TRUE(readsAs(a, 100000, archive.bytes(0)));
    EXPECT_EQ(slot(a).blockIndex, 3u);
    EXPECT_EQ(slot(a).windowPos, 1696u);
    EXPECT_EQ(slot(a).position, 100000u);
    EXPECT_TRUE(slot(a).windowValid);

    // A read that uses up block 0 stays on it, its window still loaded.
    ASSERT_EQ(zemSeek(a, 0, 0), 0);
    ASSERT_TRUE(readsAs(a, 32768, archive.bytes(0)));
    EXPECT_EQ(slot(a).blockIndex, 0u);
    EXPECT_EQ(slot(a).windowPos, 32768u);
    EXPECT_TRUE(slot(a).windowValid);

    std::int32_t b = archive.open("b");
    ASSERT_TRUE(readsAs(b, 65536, archive.bytes(1)));
    EXPECT_EQ(slot(b).blockIndex, 1u);
    EXPECT_EQ(slot(b).windowPos, 32768u);
    FaultInjector faults;
    std::uint8_t byte;
    EXPECT_EQ(zemRead(b, &byte, 1), 0);
    ASSERT_EQ(zemSeek(b, 0, 2), 65536);
    EXPECT_EQ(zemRead(b, &byte, 1), 0);
    EXPECT_EQ(faults.calls(Op::Read) + faults.calls(Op::ReadAt) + faults.calls(Op::ReadAtMost) +
                  faults.calls(Op::Seek),
              0);
    zemClose(a);
    zemClose(b);
}

// The walk reads only headers: forward, backward when the target is at least
// half the current index, else again from block 0.  A walk reads no run of
// its own, and no run outlives the read that made it.  Then the block is
// loaded alone: a one-byte read needs no run.
TEST(EntryRead, WalkDirections) {
    WrittenArchive archive({{"long", compressibleBytes(12 * 32768, 5), 0, {}}},
                           optionsFor(writer::Compression::Store, false));
    std::int32_t h = archive.open("long");
    auto readsToReach = [&](std::uint32_t fromBlock, std::uint32_t toBlock) {
        EXPECT_EQ(zemSeek(h, std::int32_t(fromBlock * 32768 + 5), 0),
                  std::int32_t(fromBlock * 32768 + 5));
        EXPECT_TRUE(readsAs(h, 1, archive.bytes(0)));
        EXPECT_EQ(slot(h).blockIndex, fromBlock);
        FaultInjector faults;
        EXPECT_EQ(zemSeek(h, std::int32_t(toBlock * 32768 + 7), 0),
                  std::int32_t(toBlock * 32768 + 7));
        EXPECT_TRUE(readsAs(h, 1, archive.bytes(0)));
        return faults.calls(Op::ReadAt) + faults.calls(Op::ReadAtMost);
    };
    EXPECT_EQ(readsToReach(7, 3), 4 + 1);  // back over four headers
    EXPECT_EQ(readsToReach(7, 2), 3 + 1);  // restart: blocks 0, 1 and 2
    EXPECT_EQ(readsToReach(1, 0), 1 + 1);  // back one
    EXPECT_EQ(readsToReach(2, 9), 7 + 1);  // forward over seven headers
    EXPECT_EQ(readsToReach(4, 4), 0);      // same block, window valid: nothing read
    zemClose(h);
}

// A failure at any positioned read of a long read (a run, or a block read
// alone) returns -1, leaves the position where it was, and the same read
// then succeeds with the same bytes.  A run cut short is no failure: the
// read still delivers the right bytes.
TEST(EntryRead, FailuresAnywhereCanBeRepeated) {
    enum Fault { FailRun, FailRead, ShortRead };
    for (bool encipher : {false, true}) {
        WrittenArchive archive({{"e", compressibleBytes(5 * 32768 + 300, 6), 0, {}}},
                               optionsFor(writer::Compression::Fast, encipher));
        const auto& want = archive.bytes(0);
        int failures = 0;
        for (Fault fault : {FailRun, FailRead, ShortRead}) {
            for (int n = 1;; ++n) {
                // A fresh handle, so that no run is left from the last pass.
                std::int32_t h = archive.open("e");
                ASSERT_GE(h, 0);
                ASSERT_EQ(zemSeek(h, 1000, 0), 1000);
                std::vector<std::uint8_t> got(4 * 32768);
                std::int32_t r;
                bool reached;
                {
                    FaultInjector faults;
                    if (fault == ShortRead)
                        faults.shortReadNth(n);
                    else
                        faults.failNth(fault == FailRun ? Op::ReadAtMost : Op::ReadAt, n);
                    r = zemRead(h, got.data(), std::uint32_t(got.size()));
                    const int calls = fault == FailRun ? faults.calls(Op::ReadAtMost)
                                      : fault == FailRead
                                          ? faults.calls(Op::ReadAt)
                                          : faults.calls(Op::ReadAt) + faults.calls(Op::ReadAtMost);
                    reached = calls >= n;
                }
                if (r < 0) {
                    ++failures;
                    EXPECT_TRUE(reached);
                    EXPECT_EQ(slot(h).position, 1000u) << "failure " << n;
                    ASSERT_TRUE(readsAs(h, std::uint32_t(got.size()), want))
                        << "after failure " << n;
                } else {
                    EXPECT_EQ(r, std::int32_t(got.size()));
                    EXPECT_EQ(std::memcmp(got.data(), want.data() + 1000, got.size()), 0)
                        << "fault " << fault << " at " << n;
                }
                zemClose(h);
                if (!reached) break;
                ASSERT_LT(n, 100);
            }
        }
        EXPECT_GT(failures, 0);
    }
}

// File offset just past the payload of block `k` of the chain at `dataOffset`.
std::uint32_t blockEnd(const std::string& path, std::uint32_t dataOffset, std::uint32_t k) {
    std::ifstream file(path, std::ios::binary);
    std::uint32_t at = dataOffset;
    for (std::uint32_t i = 0; i <= k; ++i) {
        std::uint8_t header[4] = {};
        file.seekg(at);
        file.read(reinterpret_cast<char*>(header), 4);
        at += 4 + (header[0] | header[1] << 8);
    }
    return at;
}

// An archive cut right behind block 1: every read that ends at or before
// the cut delivers its bytes, however it got there; the read that needs
// block 2 fails and keeps the position.
TEST(EntryRead, ACutChainFailsOnlyTheReadThatNeedsTheMissingBlock) {
    struct Reads {
        const char* name;
        std::uint32_t firstAt, firstLength;  // a read that ends on the cut
    } cases[] = {
        {"one block, window first", 32768, 32768},
        {"the last byte", 65535, 1},
        {"straight through", 0, 65536},
        {"part of the window, then a whole block", 1000, 64536},
    };
    for (const Form& form : {kForms[0], kForms[3]}) {
        WrittenArchive archive({{"e", compressibleBytes(4 * 32768 + 500, 8), 0, {}}},
                               optionsFor(form.compression, form.encipher));
        const auto& want = archive.bytes(0);
        for (const Reads& c : cases) {
            SCOPED_TRACE(std::string(form.name) + ": " + c.name);
            std::int32_t h = archive.open("e");
            ASSERT_GE(h, 0);
            FaultInjector faults;
            faults.cutFileAt(slot(h).source->fileHandle(),
                             blockEnd(archive.path(), slot(h).dataOffset, 1));
            ASSERT_EQ(zemSeek(h, std::int32_t(c.firstAt), 0), std::int32_t(c.firstAt));
            EXPECT_TRUE(readsAs(h, c.firstLength, want));
            std::uint8_t byte;
            EXPECT_EQ(zemRead(h, &byte, 1), -1);
            EXPECT_EQ(slot(h).position, 65536u);
            EXPECT_TRUE(zemClose(h));
        }
    }
}

// Reading a multi-block entry in 64 KiB requests: each request takes the
// two blocks it reads from one run, in a run buffer it gives back before it
// returns; only the walk to its first block (the previous request ended on
// the block before) reads a header alone.  An entry of one block reads its
// payload alone and needs no run buffer.
TEST(EntryReadRuns, SequentialReadsTakeTheirBlocksFromRuns) {
    WrittenArchive archive({{"eight", compressibleBytes(8 * 32768, 9), 0, {}},
                            {"one", compressibleBytes(900, 2), 0, {}}},
                           optionsFor(writer::Compression::Store, false));
    std::int32_t h = archive.open("eight");
    std::int32_t one = archive.open("one");
    FaultInjector faults;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(readsAs(h, 65536, archive.bytes(0)));
        EXPECT_EQ(slot(h).scratch, nullptr);
    }
    EXPECT_EQ(faults.calls(Op::ReadAtMost), 4);
    EXPECT_EQ(faults.calls(Op::ReadAt), 3);
    EXPECT_EQ(faults.calls(Op::Allocate), 4);
    EXPECT_EQ(faults.liveBlocks(), 0u);
    ASSERT_TRUE(readsAs(one, 65536, archive.bytes(1)));
    EXPECT_EQ(faults.calls(Op::ReadAtMost), 4);
    EXPECT_EQ(faults.calls(Op::ReadAt), 4);
    EXPECT_EQ(faults.calls(Op::Allocate), 4);
    zemClose(h);
    zemClose(one);
}

// A block whose header is damaged lies inside the run that an earlier read
// fetched: the reads that end before it, one ending exactly on its start
// included, deliver their bytes; the reads that reach it fail and keep the
// position.
TEST(EntryReadRuns, ADamagedBlockInsideARunFailsOnlyTheReadsThatReachIt) {
    for (const Form& form : {kForms[0], kForms[2], kForms[3]}) {
        SCOPED_TRACE(form.name);
        WrittenArchive archive({{"e", compressibleBytes(5 * 32768, 10), 0, {}}},
                               optionsFor(form.compression, form.encipher));
        const auto& want = archive.bytes(0);
        std::int32_t h = archive.open("e");
        const std::uint32_t dataOffset = slot(h).dataOffset;
        zemClose(h);
        archive.close();
        {
            // Block 2's payload made 100 bytes shorter than it is.
            const std::uint32_t at = blockEnd(archive.path(), dataOffset, 1);
            std::fstream file(archive.path(), std::ios::in | std::ios::out | std::ios::binary);
            std::uint8_t low[2];
            file.seekg(at);
            file.read(reinterpret_cast<char*>(low), 2);
            const std::uint32_t shorter = (low[0] | low[1] << 8) - 100;
            low[0] = std::uint8_t(shorter);
            low[1] = std::uint8_t(shorter >> 8);
            file.seekp(at);
            file.write(reinterpret_cast<char*>(low), 2);
        }
        archive.reopen();
        h = archive.open("e");
        ASSERT_GE(h, 0);
        EXPECT_TRUE(readsAs(h, 65536, want));
        std::vector<std::uint8_t> got(40000);
        EXPECT_EQ(zemRead(h, got.data(), 1), -1);
        EXPECT_EQ(slot(h).position, 65536u);
        ASSERT_EQ(zemSeek(h, 0, 0), 0);
        EXPECT_TRUE(readsAs(h, 1000, want));
        EXPECT_TRUE(readsAs(h, 64536, want));
        EXPECT_EQ(zemRead(h, got.data(), 40000), -1);
        EXPECT_EQ(slot(h).position, 65536u);
        ASSERT_EQ(zemSeek(h, 1000, 0), 1000);
        EXPECT_EQ(zemRead(h, got.data(), 40000), 40000);  // within blocks 0 and 1
        zemClose(h);
    }
}

// The run buffer is allocated by a read that needs a run; when that fails,
// so does the read, keeping the position, and the next read allocates it
// and gives it back.
TEST(EntryReadRuns, ARunBufferThatCannotBeAllocatedFailsTheRead) {
    WrittenArchive archive({{"e", compressibleBytes(3 * 32768, 11), 0, {}}},
                           optionsFor(writer::Compression::Fast, true));
    std::int32_t h = archive.open("e");
    ASSERT_GE(h, 0);
    ASSERT_EQ(zemSeek(h, 100, 0), 100);
    std::vector<std::uint8_t> got(70000);
    {
        FaultInjector faults;
        faults.failNth(Op::Allocate, 1);
        EXPECT_EQ(zemRead(h, got.data(), 70000), -1);
        EXPECT_EQ(faults.calls(Op::Allocate), 1);
    }
    EXPECT_EQ(slot(h).position, 100u);
    EXPECT_EQ(slot(h).scratch, nullptr);
    EXPECT_TRUE(readsAs(h, 70000, archive.bytes(0)));
    EXPECT_EQ(slot(h).scratch, nullptr);
    zemClose(h);
}

// Archives whose chains break the format's limits fail the read cleanly.
TEST(EntryRead, MalformedChainsFail) {
    struct Case {
        const char* name;
        std::uint32_t blockSize;  // new low half of the first BlockHeader
    } cases[] = {
        {"payload larger than any block", 40000},
        {"payload shorter than the block", 20000},
        {"empty payload", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WrittenArchive archive({{"e", compressibleBytes(70000, 7), 0, {}}},
                               optionsFor(writer::Compression::Store, false));
        std::int32_t h = archive.open("e");
        std::uint32_t dataOffset = slot(h).dataOffset;
        zemClose(h);
        archive.close();
        {
            std::fstream file(archive.path(), std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(dataOffset);
            std::uint8_t low[2] = {std::uint8_t(c.blockSize), std::uint8_t(c.blockSize >> 8)};
            file.write(reinterpret_cast<char*>(low), 2);
        }
        archive.reopen();
        h = archive.open("e");
        ASSERT_GE(h, 0);
        std::vector<std::uint8_t> got(70000);
        EXPECT_EQ(zemRead(h, got.data(), 70000), -1);
        EXPECT_EQ(slot(h).position, 0u);
        zemClose(h);
    }
}

// Threads read different entries of one archive at once; they share its file
// handle and position.
TEST(EntryReadThreaded, ConcurrentReadersOfOneArchive) {
    std::vector<writer::EntrySource> entries;
    for (int i = 0; i < 4; ++i)
        entries.push_back(
            {"t" + std::to_string(i), compressibleBytes(150000 + 977 * i, 10 + i), 0, {}});
    WrittenArchive archive(entries, optionsFor(writer::Compression::Fast, true));
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const auto& want = archive.bytes(std::size_t(t));
            std::vector<std::uint8_t> got(want.size());
            for (int round = 0; round < 12; ++round) {
                std::int32_t h = zemOpen(("t" + std::to_string(t)).c_str(), true);
                std::uint32_t at = std::uint32_t((round * 40009) % want.size());
                std::uint32_t n = std::uint32_t(1 + (round * 30011) % 90000);
                std::uint32_t expected =
                    std::min<std::uint32_t>(n, std::uint32_t(want.size()) - at);
                if (h < 0 || zemSeek(h, std::int32_t(at), 0) != std::int32_t(at) ||
                    zemRead(h, got.data(), n) != std::int32_t(expected) ||
                    std::memcmp(got.data(), want.data() + at, expected) != 0 || !zemClose(h))
                    ++errors;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(errors.load(), 0);
}

}  // namespace
}  // namespace zem
