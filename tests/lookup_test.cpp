// Finding and opening entries: case folding, keys that collide, the order of
// archives, the slot an entry opens into, damaged candidates passed over,
// and failures that end the search with nothing left behind.
#include "archive/lookup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "codec/cipher.h"
#include "codec/format.h"
#include "core/state.h"
#include "support/archive_fixture.h"
#include "support/fault_injection.h"
#include "support/repeated_record.h"
#include "zem.h"
#include "zem_config.h"

namespace zem {
namespace {

using test::entry;
using test::FaultInjector;
using test::KeyedArchive;
using test::Op;

constexpr std::uint64_t kTime = 0x01D2C3B4A5968778;
const std::string kLongName = "long/" + std::string(250, 'n') + ".bin";  // 259 bytes

std::vector<writer::EntrySource> mainEntries() {
    return {
        entry("readme.txt", 40000, kTime),
        // Same key, different tails.
        entry("ab.txt", 10),
        entry("ba.txt", 11),
        // Same key and tail, different full names; "xa" comes first.
        entry("xa0123456789abcdefgh", 12),
        entry("ax0123456789abcdefgh", 13),
        entry("empty.bin", 0),
        entry("dir/caf\xE9.txt", 14),
        entry(kLongName, 15),
    };
}

// The size of the entry a handle names, or -1.
std::int32_t sizeOf(std::int32_t handle) {
    if (handle < 0) return -1;
    return zemSeek(handle, 0, 2);
}

class LookupTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (std::size_t i = 0; i < state().handles.length(); ++i) zemClose(std::int32_t(i));
    }
    // Looks the name up in the archives only and returns the entry's size.
    static std::int32_t found(const std::string& name) {
        std::int32_t h = openArchiveEntry(name.c_str());
        std::int32_t size = sizeOf(h);
        if (h >= 0) zemClose(h);
        return size;
    }

    test::TempDir dir;
};

TEST_F(LookupTest, NamesAreFoundByTheirUpperCaseForm) {
    KeyedArchive archive(test::writeArchive(dir, "main.kvr", mainEntries()));
    const struct {
        const char* name;
        std::int32_t size;
    } cases[] = {
        {"readme.txt", 40000},    {"README.TXT", 40000},   {"ReadMe.TXT", 40000},
        {"DIR/CAF\xE9.TXT", 14},  {"dir/caf\xC9.txt", -1},  // 0xE9 is not a letter
        {"dir\\caf\xE9.txt", -1},                           // separators are bytes like any other
        {"readme.tx", -1},        {"readme.txt ", -1},     {"", -1},
        {"EMPTY.BIN", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(found(c.name), c.size) << c.name;
    EXPECT_EQ(found(kLongName), 15);
    EXPECT_EQ(found(kLongName + "x"), -1);  // 260 bytes cannot be held
    EXPECT_EQ(found(std::string(5000, 'a')), -1);
}

TEST_F(LookupTest, CollidingKeysAreToldApartByTailThenByStoredName) {
    KeyedArchive archive(test::writeArchive(dir, "main.kvr", mainEntries()));
    const struct {
        const char* name;
        std::int32_t size;
        int reads;  // archive reads the lookup makes
    } cases[] = {
        {"ab.txt", 10, 1},  // EntryHeader, name and first block's start in one read
        {"ba.txt", 11, 1},  // ab.txt is rejected by its tail alone
        {"xa0123456789abcdefgh", 12, 1},
        {"ax0123456789abcdefgh", 13, 2},  // xa... is read and rejected first
        {"ab.ttx", -1, 0},                // ab.txt's key, but no tail matches
        {"bb.txt", -1, 0},                // no entry has this key
    };
    for (const auto& c : cases) {
        FaultInjector faults;
        EXPECT_EQ(found(c.name), c.size) << c.name;
        EXPECT_EQ(faults.calls(Op::ReadAt), c.reads) << c.name;
        EXPECT_EQ(faults.calls(Op::Read) + faults.calls(Op::Seek), 0) << c.name;
    }
}

TEST_F(LookupTest, EntrySlotIsFilledFromTheArchive) {
    for (bool encipher : {false, true}) {
        std::string path =
            test::writeArchive(dir, encipher ? "c.kvr" : "p.kvr", mainEntries(), encipher);
        KeyedArchive archive(path);
        const ArchiveRecord& record = state().archives.back();

        std::int32_t h = zemOpen("readme.txt", true);
        ASSERT_GE(h, 0);
        const FileSlot& s = state().handles[h];
        EXPECT_EQ(s.source, &record.file->source);
        EXPECT_EQ(s.flags, 0u);
        EXPECT_EQ(s.size, 40000u);
        EXPECT_EQ(s.windowFill, 32768u);
        EXPECT_EQ(s.blockCount, 2u);
        EXPECT_EQ(s.position, 0u);
        EXPECT_GT(s.blockSize, 1u);
        EXPECT_LE(s.blockSize, 32769u);
        EXPECT_EQ(s.enciphered, encipher);
        EXPECT_EQ(s.key0, record.keyed->key0);
        EXPECT_EQ(s.waveHeader, nullptr);
        EXPECT_NE(s.window, nullptr);
        EXPECT_FALSE(s.windowValid);
        for (const TableEntry& e : record.keyed->table) {
            if (std::memcmp(e.nameTail, "README.TXT", 11) == 0) {
                EXPECT_EQ(s.dataOffset, e.dataOffset);
            }
        }

        ZemFileTime t{};
        EXPECT_TRUE(zemGetTime(h, &t, false));
        EXPECT_EQ(t.lowDateTime, std::uint32_t(kTime));
        EXPECT_EQ(t.highDateTime, std::uint32_t(kTime >> 32));
        // Forced: the archive file's own time, as for the file opened loose.
        ZemFileTime own{}, loose{};
        EXPECT_TRUE(zemGetTime(h, &own, true));
        std::int32_t disk = zemOpen(path.c_str(), false);
        EXPECT_TRUE(zemGetTime(disk, &loose, false));
        EXPECT_EQ(own.lowDateTime, loose.lowDateTime);
        EXPECT_EQ(own.highDateTime, loose.highDateTime);
        EXPECT_TRUE(zemClose(disk));

        std::int32_t e = zemOpen("EMPTY.BIN", true);
        ASSERT_GE(e, 0);
        EXPECT_EQ(state().handles[e].windowFill, 0u);
        EXPECT_EQ(state().handles[e].blockCount, 1u);
        EXPECT_EQ(state().handles[e].blockSize, 1u);
        EXPECT_TRUE(zemClose(e));
        EXPECT_TRUE(zemClose(h));
        EXPECT_EQ(state().handles[h].window, nullptr);
    }
}

// An audio entry built by hand: type byte 8, the wave header, a few bytes.
writer::EntrySource audioEntry(const std::vector<std::uint8_t>& waveHeader) {
    writer::EntrySource e;
    e.name = "sound.wav";
    e.bytes.resize(44 + 100);
    std::vector<std::uint8_t> payload{8};
    payload.insert(payload.end(), waveHeader.begin(), waveHeader.end());
    payload.resize(payload.size() + 20, 0x80);
    e.precoded = {payload};
    return e;
}

TEST_F(LookupTest, AudioEntryKeepsItsDecipheredWaveHeader) {
    const auto header = test::patternBytes(44, 9);
    for (bool encipher : {false, true}) {
        KeyedArchive archive(
            test::writeArchive(dir, encipher ? "c.kvr" : "p.kvr", {audioEntry(header)}, encipher));
        std::int32_t h = openArchiveEntry("SOUND.WAV");
        ASSERT_GE(h, 0) << encipher;
        const FileSlot& s = state().handles[h];
        ASSERT_NE(s.waveHeader, nullptr);
        EXPECT_EQ(std::memcmp(s.waveHeader, header.data(), 44), 0) << encipher;
        EXPECT_EQ(s.blockSize, 1u + 44 + 20);
        EXPECT_TRUE(zemClose(h));
    }
}

TEST_F(LookupTest, ArchivesAreSearchedInCreationOrder) {
    KeyedArchive unkeyed(test::writeArchive(dir, "u.kvr", {entry("shared.bin", 300)}), false);
    KeyedArchive first(test::writeArchive(dir, "a.kvr", {entry("shared.bin", 100)}));
    KeyedArchive second(
        test::writeArchive(dir, "b.kvr", {entry("shared.bin", 200), entry("only-b.bin", 5)}));
    EXPECT_EQ(found("shared.bin"), 100);
    EXPECT_EQ(found("only-b.bin"), 5);
    // Disk first: no such file on disk, so the archives answer.
    std::int32_t h = zemOpen("SHARED.BIN", false);
    EXPECT_EQ(sizeOf(h), 100);
    first.release();
    EXPECT_EQ(found("shared.bin"), 200);
    ASSERT_TRUE(unkeyed->SetKeys(test::kWord0, test::kWord1));
    EXPECT_EQ(found("shared.bin"), 300);
}

// A candidate that cannot be read holds no name: the search goes on with the
// next candidate and the next archive.  Only memory refused ends it, with
// nothing placed.
TEST_F(LookupTest, UnreadableCandidatesArePassedOverAndMemoryFailuresEndTheSearch) {
    const auto header = test::patternBytes(44, 9);
    auto entries = mainEntries();
    entries.push_back(audioEntry(header));
    KeyedArchive first(test::writeArchive(dir, "a.kvr", entries, true));
    KeyedArchive second(test::writeArchive(dir, "b.kvr", entries));
    const ArchiveSource* sources[] = {&state().archives[0].file->source,
                                      &state().archives[1].file->source};
    const struct {
        const char* label;
        const char* name;
        Op op;
        int nth;
        int archive;  // whose entry opens; -1: none
    } cases[] = {
        {"records read", "readme.txt", Op::ReadAt, 1, 1},
        {"rejected candidate", "ax0123456789abcdefgh", Op::ReadAt, 1, 0},
        {"candidate after a rejected one", "ax0123456789abcdefgh", Op::ReadAt, 2, 1},
        {"wave header read", "sound.wav", Op::ReadAt, 2, 1},
        {"window", "readme.txt", Op::Allocate, 1, -1},
        {"payload buffer", "readme.txt", Op::Allocate, 2, -1},
        {"wave header memory", "sound.wav", Op::Allocate, 1, -1},
        {"window after wave header", "sound.wav", Op::Allocate, 2, -1},
    };
    for (const auto& c : cases) {
        std::size_t slots = state().handles.length();
        std::int32_t h;
        {
            FaultInjector faults;
            faults.failNth(c.op, c.nth);
            h = openArchiveEntry(c.name);
        }
        if (c.archive < 0) {
            EXPECT_EQ(h, -1) << c.label;
            EXPECT_EQ(state().handles.length(), slots) << c.label;
            h = openArchiveEntry(c.name);  // the same lookup, unhindered
            EXPECT_GE(h, 0) << c.label;
        } else {
            ASSERT_GE(h, 0) << c.label;
            EXPECT_EQ(state().handles[h].source, sources[c.archive]) << c.label;
        }
        EXPECT_TRUE(zemClose(h));
    }
}

// Rewrites one word of record `index` of the file table (field 0 key, 1
// entryOffset, 2 dataOffset); the table is one cipher run.
void rewriteRecord(const std::string& path, std::size_t index, int field, std::uint32_t value) {
    const std::uint32_t key0 = test::kWord0 ^ std::uint32_t(ZEM_KEY_MASK0);
    const std::uint32_t key1 = test::kWord1 ^ std::uint32_t(ZEM_KEY_MASK1);
    std::vector<std::uint8_t> bytes = test::readFile(path);
    std::uint8_t header[16];
    std::copy(bytes.begin() + 4, bytes.begin() + 20, header);
    cipherBuffer(header, 16, key0, key1);
    const std::uint32_t at = loadLe32(header + 4), size = loadLe32(header + 8);
    cipherBuffer(&bytes[at], size, key0, key1);
    storeLe32(&bytes[at + index * 28 + std::size_t(field) * 4], value);
    cipherBuffer(&bytes[at], size, key0, key1);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// An entry whose records disagree is damaged and holds no name, so no entry
// is read in place of another: a table whose dataOffset points at another
// entry's data, a header counting blocks its size does not need.
TEST_F(LookupTest, EntriesWhoseRecordsDisagreeAreNotOpened) {
    const std::vector<writer::EntrySource> entries = {entry("ab.txt", 10),
                                                      entry("other.bin", 70000)};
    const std::string path = test::writeArchive(dir, "main.kvr", entries);
    std::size_t ab = 0;
    std::uint32_t otherData = 0, abEntry = 0;
    {
        KeyedArchive archive(path);
        const auto& table = state().archives.back().keyed->table;
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (std::memcmp(table[i].nameTail, "AB.TXT", 7) == 0) {
                ab = i;
                abEntry = table[i].entryOffset;
            } else {
                otherData = table[i].dataOffset;
            }
        }
    }
    const std::string elsewhere = test::writeArchive(dir, "elsewhere.kvr", entries);
    rewriteRecord(elsewhere, ab, 2, otherData);
    const std::string miscounted = test::writeArchive(dir, "miscounted.kvr", entries);
    {
        // The EntryHeader's block count (bytes 20..23): one block more.  The
        // record cipher XORs each byte, so flipping the stored bits flips
        // the deciphered ones.
        std::fstream f(miscounted, std::ios::in | std::ios::out | std::ios::binary);
        char count = 0;
        f.seekg(abEntry + 20);
        f.read(&count, 1);
        f.seekp(abEntry + 20);
        f.put(char(count ^ (1 ^ 2)));
    }
    for (const std::string& damaged : {elsewhere, miscounted}) {
        SCOPED_TRACE(damaged);
        {
            KeyedArchive archive(damaged);
            EXPECT_EQ(found("ab.txt"), -1);
            EXPECT_EQ(found("other.bin"), 70000);
        }
        // With a sound copy behind it, the name comes from there.
        KeyedArchive archive(damaged), sound(path);
        std::int32_t h = openArchiveEntry("ab.txt");
        ASSERT_GE(h, 0);
        EXPECT_EQ(state().handles[h].source, &state().archives.back().file->source);
        EXPECT_TRUE(zemClose(h));
    }
}

// No read ever decodes an empty entry's one block, so the lookup holds its
// BlockHeader to what the chain needs: a block of no bytes (not even its
// type byte) or one running past the end of the archive makes the entry
// damaged, found neither by open, stat nor listing.
TEST_F(LookupTest, EmptyEntryWhoseBlockCannotBeIsNotOpened) {
    const std::vector<writer::EntrySource> entries = {entry("empty.txt", 0),
                                                      entry("other.bin", 100)};
    const std::string path = test::writeArchive(dir, "main.kvr", entries);
    std::uint32_t emptyData = 0;
    {
        KeyedArchive archive(path);
        EXPECT_EQ(found("empty.txt"), 0);
        for (const TableEntry& e : state().archives.back().keyed->table)
            if (std::memcmp(e.nameTail, "EMPTY.TXT", 10) == 0) emptyData = e.dataOffset;
    }
    ASSERT_NE(emptyData, 0u);
    for (const std::uint32_t storedSize : {0u, 0xFFFFu}) {
        SCOPED_TRACE(storedSize);
        const std::string damaged = test::writeArchive(dir, "damaged.kvr", entries);
        {
            // BlockHeaders are not enciphered: the stored size is the low half.
            std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(emptyData);
            f.put(char(storedSize & 0xFF));
            f.put(char(storedSize >> 8));
        }
        {
            KeyedArchive archive(damaged);
            EXPECT_EQ(found("empty.txt"), -1);
            EXPECT_EQ(found("other.bin"), 100);
            ZemStat st{};
            EXPECT_FALSE(zemStat("empty.txt", true, &st));
            std::vector<std::string> listed;
            ASSERT_GE(zemListFolder(
                          "", false,
                          [](const char* name, std::uint32_t, bool inArchive, void* c) {
                              if (inArchive)
                                  static_cast<std::vector<std::string>*>(c)->push_back(name);
                              return true;
                          },
                          &listed),
                      0);
            EXPECT_EQ(listed, std::vector<std::string>{"other.bin"});
        }
        // With a sound copy behind it, the name comes from there.
        KeyedArchive archive(damaged), sound(path);
        EXPECT_EQ(found("empty.txt"), 0);
    }
}

TEST_F(LookupTest, OversizedStoredNameIsADifferentName) {
    std::string path = test::writeArchive(dir, "main.kvr", mainEntries());
    std::uint32_t entryOffset = 0, key0 = 0, key1 = 0;
    {
        KeyedArchive archive(path);
        const ArchiveRecord& record = state().archives.back();
        key0 = record.keyed->key0;
        key1 = record.keyed->key1;
        for (const TableEntry& e : record.keyed->table)
            if (std::memcmp(e.nameTail, "README.TXT", 11) == 0) entryOffset = e.entryOffset;
    }
    ASSERT_NE(entryOffset, 0u);

    // Claim a name length of 0x7FFF in readme.txt's EntryHeader.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::uint8_t header[32];
    f.seekg(entryOffset);
    f.read(reinterpret_cast<char*>(header), 32);
    cipherBuffer(header, 32, key0, key1);
    storeLe32(header + 24, 0x7FFF);
    cipherBuffer(header, 32, key0, key1);
    f.seekp(entryOffset);
    f.write(reinterpret_cast<const char*>(header), 32);
    f.close();

    KeyedArchive archive(path);

    EXPECT_EQ(found("readme.txt"), -1);
    EXPECT_EQ(found("ab.txt"), 10);
}

TEST_F(LookupTest, EntriesTakeTheLowestFreeHandle) {
    KeyedArchive archive(test::writeArchive(dir, "main.kvr", mainEntries()));
    std::int32_t a = openArchiveEntry("ab.txt"), b = openArchiveEntry("ba.txt"),
                 c = openArchiveEntry("empty.bin");
    ASSERT_EQ(b, a + 1);
    ASSERT_EQ(c, a + 2);
    EXPECT_TRUE(zemClose(b));
    EXPECT_TRUE(zemClose(a));
    EXPECT_EQ(openArchiveEntry("readme.txt"), a);
    EXPECT_EQ(openArchiveEntry("readme.txt"), b);
    EXPECT_EQ(openArchiveEntry("readme.txt"), c + 1);
}

// Numbered names share a few keys among hundreds of entries; each is found
// with the one read of its own records, whatever its place among them.
TEST_F(LookupTest, CollidingKeysCostOneReadEach) {
    std::vector<writer::EntrySource> entries;
    for (int i = 0; i < 600; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "tile%04d.dat", i);
        entries.push_back(entry(name, std::size_t(i % 50)));
    }
    KeyedArchive archive(test::writeArchive(dir, "tiles.kvr", entries));
    for (int i : {0, 7, 299, 598, 599}) {
        char name[32];
        std::snprintf(name, sizeof name, "TILE%04d.DAT", i);
        FaultInjector faults;
        EXPECT_EQ(found(name), i % 50) << name;
        EXPECT_EQ(faults.calls(Op::ReadAt), 1) << name;
    }
    FaultInjector faults;
    EXPECT_EQ(found("tile0600.dat"), -1);
    EXPECT_EQ(faults.calls(Op::ReadAt), 0);
}

// A tree of tiles: names of one length whose byte sums fall on a few dozen
// values and whose last 16 bytes are all alike, so that dozens of entries
// share both key and tail.  Sizes tell the entries apart.
std::vector<std::string> tileNames(int side) {
    std::vector<std::string> names;
    for (int r = 0; r < side; ++r) {
        for (int c = 0; c < side; ++c) {
            char name[48];
            std::snprintf(name, sizeof name, "r%02dc%02d/terrain_height.bin", r, c);
            names.push_back(name);
        }
    }
    return names;
}

// However many entries share a key and a tail, each is found as itself, and
// a group's records are read once: the n-th lookup in a large group reads
// nothing (what the slot needs was kept with the group's names), in a small
// group at most its own record and those before it.
TEST_F(LookupTest, NamesSharingKeyAndTailAreReadOncePerGroup) {
    const std::vector<std::string> names = tileNames(30);
    std::vector<writer::EntrySource> entries;
    for (std::size_t i = 0; i < names.size(); ++i) entries.push_back(entry(names[i], i + 1));
    KeyedArchive archive(test::writeArchive(dir, "tiles.kvr", entries));
    {
        FaultInjector faults;
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(found(upperAscii(names[i])), std::int32_t(i + 1)) << names[i];
        // Each record of a large group read once for its group; a small
        // group's records at most once per name of the group.
        EXPECT_LT(faults.calls(Op::ReadAt), std::int32_t(2 * names.size()));
    }
    const struct {
        const char* name;
        int reads;
    } cases[] = {
        {"r14c15/terrain_height.bin", 0},  // in a group of dozens
        {"r01c02/terrain_height.bin", 0},
        {"r29c29/terrain_height.bin", 1},  // alone with its key and tail
        {"r00c00/terrain_height.bin", 1},
    };
    for (const auto& c : cases) {
        FaultInjector faults;
        EXPECT_GT(found(c.name), 0) << c.name;
        EXPECT_EQ(faults.calls(Op::ReadAt), c.reads) << c.name;
    }
    {
        // A name of a large group's key and tail that no entry has: no read.
        FaultInjector faults;
        EXPECT_EQ(found("r30c00/terrain_height.bin"), -1);
        EXPECT_EQ(faults.calls(Op::ReadAt), 0);
    }
    // zemStat answers from the groups' names: no read in a large group.
    FaultInjector faults;
    for (std::size_t i = 0; i < names.size(); ++i) {
        ZemStat st{};
        ASSERT_TRUE(zemStat(names[i].c_str(), true, &st)) << names[i];
        EXPECT_EQ(st.size, i + 1) << names[i];
    }
    EXPECT_LT(faults.calls(Op::ReadAt), std::int32_t(names.size() / 2));
}

// A table of thousands of records that share a key and a tail and all name
// one entry: the first lookup of the group reads each record once, and
// later ones, of a name it holds or lacks, read nothing.
TEST_F(LookupTest, ATableRepeatingOneRecordIsReadOnce) {
    const std::string path =
        test::writeArchive(dir, "hostile.kvr", {entry("ab/one_repeated_name.bin", 77)});
    constexpr std::uint32_t kCopies = 5000;
    test::repeatRecord(path, "ab/one_repeated_name.bin", kCopies);
    KeyedArchive archive(path);
    ASSERT_EQ(state().archives.back().keyed->table.size(), kCopies);
    // Another name of the records' key and tail.
    const char* lacking = "ba/one_repeated_name.bin";
    {
        FaultInjector faults;
        EXPECT_EQ(found(lacking), -1);
        EXPECT_EQ(faults.calls(Op::ReadAt), std::int32_t(kCopies));
    }
    FaultInjector faults;
    EXPECT_EQ(found(lacking), -1);
    EXPECT_EQ(faults.calls(Op::ReadAt), 0);
    EXPECT_EQ(found("AB/ONE_REPEATED_NAME.BIN"), 77);
    EXPECT_EQ(faults.calls(Op::ReadAt), 0);
}

// A read that fails while a group's records are read leaves the group as it
// was: that lookup examines the records one by one, the next reads the
// group again, and no name goes missing.
TEST_F(LookupTest, AGroupReadThatFailsHidesNoName) {
    const std::vector<std::string> names = tileNames(12);
    std::vector<writer::EntrySource> entries;
    for (std::size_t i = 0; i < names.size(); ++i) entries.push_back(entry(names[i], i + 1));
    KeyedArchive archive(test::writeArchive(dir, "tiles.kvr", entries));
    const std::size_t asked = names.size() - 1;
    for (int nth : {1, 2, 5}) {
        FaultInjector faults;
        faults.failNth(Op::ReadAt, nth);
        EXPECT_EQ(found(names[asked]), std::int32_t(asked + 1)) << nth;
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(found(names[i]), std::int32_t(i + 1)) << names[i];
}

// Threads looking up names of the same large groups at once, right after
// SetKeys: each group's names are read by one or more of them, one set is
// kept, and every thread finds every name as itself.
TEST(ThreadedLookupTest, LookupsRacingToReadAGroupAllFindTheirNames) {
    test::TempDir dir;
    const std::vector<std::string> names = tileNames(20);
    std::vector<writer::EntrySource> entries;
    for (std::size_t i = 0; i < names.size(); ++i) entries.push_back(entry(names[i], i + 1));
    KeyedArchive archive(test::writeArchive(dir, "tiles.kvr", entries));
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(archive->SetKeys(test::kWord0, test::kWord1));
        std::vector<int> wrong(4, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t k = 0; k < names.size(); ++k) {
                    const std::size_t i = (k * 7 + std::size_t(t) * 101) % names.size();
                    ZemStat st{};
                    const std::int32_t h = openArchiveEntry(names[i].c_str());
                    if (sizeOf(h) != std::int32_t(i + 1) || !zemClose(h) ||
                        !zemStat(names[i].c_str(), true, &st) || st.size != i + 1)
                        ++wrong[std::size_t(t)];
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[std::size_t(t)], 0) << "round " << round;
    }
}

// The part of a name below a mount point is keyed for every archive
// searched, also after an archive at another place (here the root) turned
// the name away as too long for it.
TEST_F(LookupTest, LongNameAtAMountPointIsFoundBehindArchivesElsewhere) {
    const std::string longName = std::string(250, 'n') + "_258.bin";  // 258 bytes
    ASSERT_EQ(longName.size(), 258u);
    KeyedArchive a(test::writeArchive(dir, "a.zem", {entry("other.txt", 5)}));
    KeyedArchive b(test::writeArchive(dir, "b.zem", {entry("root.txt", 6)}));
    KeyedArchive c(test::writeArchive(dir, "c.zem", {entry(longName, 7)}));
    ASSERT_TRUE(zemMountArchive(a.get(), "m"));
    ASSERT_TRUE(zemMountArchive(c.get(), "m"));
    const std::string asked = "m/" + longName;
    EXPECT_EQ(found(asked), 7);
    ZemStat st{};
    ASSERT_TRUE(zemStat(asked.c_str(), true, &st));
    EXPECT_EQ(st.size, 7u);
    EXPECT_EQ(found("m/other.txt"), 5);
    EXPECT_EQ(found("root.txt"), 6);
}

}  // namespace
}  // namespace zem
