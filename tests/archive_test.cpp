// KeyedArchive objects: names and keys, creation and its failures, reference
// counting and the leak counters, SetKeys, and what the last Release does
// to the registry and to handles still open on the archive.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "codec/cipher.h"
#include "codec/format.h"
#include "codec/records.h"
#include "core/state.h"
#include "support/archive_fixture.h"
#include "support/fault_injection.h"
#include "support/temp_dir.h"
#include "zem.h"

namespace zem {
namespace {

using test::FaultInjector;
using test::KeyedArchive;
using test::Op;

struct KeyCase {
    const char* label;
    std::string name;
    std::uint32_t key;
    std::string tail;  // the bytes a nameTail holds before any zero
};

TEST(EntryKeyTest, KeysAndTailsOfKnownNames) {
    const KeyCase cases[] = {
        {"short", "readme.txt", 0x000A02DC, "README.TXT"},
        {"long", "abcdefghijklmnopqrst", 0x001405D2, "EFGHIJKLMNOPQRST"},
        {"sixteen", "0123456789abcdef", (16u << 16) | 0x03A2, "0123456789ABCDEF"},
        {"high byte", "\xE9", 0x000100E9, "\xE9"},
        {"wraps", std::string(259, '\xFF'), 0x010301FD, std::string(16, '\xFF')},
    };
    for (const auto& c : cases) {
        std::string upper = c.name;
        for (char& ch : upper) ch = char(upperAscii(std::uint8_t(ch)));
        auto length = std::uint32_t(upper.size());
        EXPECT_EQ(entryKey(reinterpret_cast<const std::uint8_t*>(upper.data()), length), c.key)
            << c.label;
        EXPECT_EQ(upper.substr(length > 16 ? length - 16 : 0), c.tail) << c.label;
    }
}

class ArchiveObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = test::writeArchive(dir, "data.kvr", {test::entry("a.txt", 100)});
    }
    static std::int32_t references() { return state().leaks.references; }
    static std::int32_t objects() { return state().leaks.objects; }

    test::TempDir dir;
    std::string path;
};

TEST_F(ArchiveObjectTest, CreationFailuresChangeNothing) {
    std::string longPath = dir.file(std::string(260 - dir.path().string().size() - 1, 'x'));
    ASSERT_EQ(longPath.size(), 260u);
    std::filesystem::copy_file(path, longPath);
    const struct {
        const char* label;
        std::string file;
        bool opened;  // the file is opened (and must be closed again)
    } cases[] = {
        {"bad magic", dir.write("bad", {'K', 'V', 'R', '1', 0, 0, 0, 0}), true},
        {"short file", dir.write("short", {'K', 'V', 'R'}), true},
        {"empty file", dir.write("empty", {}), true},
        {"missing", dir.file("missing.kvr"), false},
        {"260 characters", longPath, false},
    };
    const std::size_t registered = state().archives.size();
    const auto refs = references(), objs = objects();
    for (const auto& c : cases) {
        FaultInjector faults;
        EXPECT_EQ(zemCreate(c.file.c_str()), nullptr) << c.label;
        // A file that was opened is closed again.
        EXPECT_EQ(faults.calls(Op::Close), c.opened ? 1 : 0) << c.label;
        EXPECT_EQ(state().archives.size(), registered) << c.label;
        EXPECT_EQ(references(), refs) << c.label;
        EXPECT_EQ(objects(), objs) << c.label;
    }
    EXPECT_EQ(zemCreate(nullptr), nullptr);

    // Without memory for the object the file is closed again; without its
    // size, too.
    for (const Op op : {Op::Allocate, Op::Seek}) {
        FaultInjector faults;
        faults.failNth(op, 1);
        EXPECT_EQ(zemCreate(path.c_str()), nullptr) << opName(op);
        EXPECT_EQ(faults.openFiles(), 0u) << opName(op);
        EXPECT_EQ(objects(), objs) << opName(op);
    }

    // 259 characters are accepted.
    longPath.pop_back();
    std::filesystem::copy_file(path, longPath);
    KeyedArchive accepted(longPath);
}

TEST_F(ArchiveObjectTest, ReferencesAndLeakCounters) {
    const auto refs = references(), objs = objects();
    Zem_read* object = zemCreate(path.c_str());
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(references(), refs + 1);
    EXPECT_EQ(objects(), objs + 1);
    EXPECT_EQ(object->AddRef(), 2u);
    EXPECT_EQ(references(), refs + 2);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(objects(), objs + 1);
    FaultInjector faults;
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(faults.calls(Op::Close), 1);  // the archive file
    EXPECT_EQ(references(), refs);
    EXPECT_EQ(objects(), objs);
}

TEST_F(ArchiveObjectTest, RegistryKeepsCreationOrder) {
    std::size_t before = state().archives.size();
    KeyedArchive first(path), second(path), third(path);
    ASSERT_EQ(state().archives.size(), before + 3);
    const ArchiveFile* f2 = state().archives[before + 1].file.get();
    const ArchiveFile* f3 = state().archives[before + 2].file.get();
    EXPECT_EQ(state().archives[before].path.c_str(), path);
    first.release();
    ASSERT_EQ(state().archives.size(), before + 2);
    EXPECT_EQ(state().archives[before].file.get(), f2);
    EXPECT_EQ(state().archives[before + 1].file.get(), f3);
}

TEST_F(ArchiveObjectTest, SetKeysLoadsTheTable) {
    KeyedArchive archive(path, false);
    const ArchiveRecord& record = state().archives.back();
    EXPECT_TRUE(record.keyed->table.empty());
    ASSERT_TRUE(archive->SetKeys(test::kWord0, test::kWord1));
    const KeyedTable& loaded = *state().archives.back().keyed;
    EXPECT_EQ(loaded.key0, test::kWord0 ^ std::uint32_t(ZEM_KEY_MASK0));
    EXPECT_EQ(loaded.key1, test::kWord1 ^ std::uint32_t(ZEM_KEY_MASK1));
    ASSERT_EQ(loaded.table.size(), 1u);
    EXPECT_EQ(loaded.table[0].key, 0x00050000u + 'A' + '.' + 'T' + 'X' + 'T');
    EXPECT_EQ(loaded.table[0].entryOffset, 20u);
    EXPECT_EQ(loaded.table[0].dataOffset, 20u + 32 + 5);
    EXPECT_EQ(std::memcmp(loaded.table[0].nameTail, "A.TXT", 6), 0);
}

TEST_F(ArchiveObjectTest, EmptyTableKeysWithNothingToFind) {
    KeyedArchive archive(test::writeArchive(dir, "empty.kvr", {}));
    EXPECT_TRUE(state().archives.back().keyed->table.empty());
    EXPECT_EQ(zemOpen("a.txt", true), -1);
}

// Rewrites the ArchiveHeader of an archive written with the fixture keys.
void patchHeader(const std::string& path, std::uint32_t tableOffset, std::uint32_t tableSize) {
    std::uint8_t header[16] = {};
    storeLe32(header + 4, tableOffset);
    storeLe32(header + 8, tableSize);
    cipherBuffer(header, 16, test::kWord0 ^ std::uint32_t(ZEM_KEY_MASK0),
                 test::kWord1 ^ std::uint32_t(ZEM_KEY_MASK1));
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4);
    f.write(reinterpret_cast<const char*>(header), 16);
}

// The table offset in the ArchiveHeader of an archive written with the
// fixture keys (the table need not be the file's last record).
std::uint32_t tableOffsetOf(const std::string& path) {
    const auto bytes = test::readFile(path);
    std::uint8_t header[16];
    std::copy(bytes.begin() + 4, bytes.begin() + 20, header);
    cipherBuffer(header, 16, test::kWord0 ^ std::uint32_t(ZEM_KEY_MASK0),
                 test::kWord1 ^ std::uint32_t(ZEM_KEY_MASK1));
    return loadLe32(header + 4);
}

TEST_F(ArchiveObjectTest, OddTableSizesLoadOnlyWholeRecords) {
    path = test::writeArchive(dir, "three.kvr",
                              {test::entry("a", 1), test::entry("b", 2), test::entry("c", 3)});
    const std::uint32_t tableOffset = tableOffsetOf(path);
    patchHeader(path, tableOffset, 2 * 28 + 27);  // the third record is cut short
    KeyedArchive archive(path);
    EXPECT_EQ(state().archives.back().keyed->table.size(), 2u);
    std::int32_t h = zemOpen("b", true);
    EXPECT_GE(h, 0);
    zemClose(h);
}

TEST_F(ArchiveObjectTest, SetKeysFailures) {
    KeyedArchive archive(path, false);
    const std::uint32_t tableOffset = tableOffsetOf(path);
    struct Case {
        const char* label;
        Op op;
        int nth;  // the failing call of `op` inside SetKeys
    };
    const Case cases[] = {
        {"header read", Op::ReadAt, 1},
        {"table read", Op::ReadAt, 2},
    };
    for (const auto& c : cases) {
        FaultInjector faults;
        faults.failNth(c.op, c.nth);
        EXPECT_FALSE(archive->SetKeys(test::kWord0, test::kWord1)) << c.label;
        EXPECT_TRUE(state().archives.back().keyed->table.empty()) << c.label;
        EXPECT_EQ(zemOpen("a.txt", true), -1) << c.label;
    }
    EXPECT_TRUE(archive->SetKeys(test::kWord0, test::kWord1));
    std::int32_t h = zemOpen("a.txt", true);
    EXPECT_GE(h, 0);
    zemClose(h);

    // A table said to reach past the end of the file is refused before any
    // memory is claimed for it.  (A copy is patched: an open archive may
    // not be written to on every system.)
    std::string far = dir.file("far.kvr");
    std::filesystem::copy_file(path, far);
    patchHeader(far, tableOffset, 0xFFFFFFF0);
    KeyedArchive farArchive(far, false);
    EXPECT_FALSE(farArchive->SetKeys(test::kWord0, test::kWord1));
    EXPECT_TRUE(state().archives.back().keyed->table.empty());
}

TEST_F(ArchiveObjectTest, SetKeysAgainReplacesKeysAndTable) {
    KeyedArchive archive(path);
    std::int32_t h = zemOpen("A.TXT", true);
    EXPECT_GE(h, 0);
    zemClose(h);
    // Other words decipher a meaningless header: either the table cannot be
    // read, or it is read and holds nothing findable.  Nothing is found.
    archive->SetKeys(test::kWord0 + 1, test::kWord1);
    EXPECT_EQ(state().archives.back().keyed->key0,
              (test::kWord0 + 1) ^ std::uint32_t(ZEM_KEY_MASK0));
    EXPECT_EQ(zemOpen("A.TXT", true), -1);
    ASSERT_TRUE(archive->SetKeys(test::kWord0, test::kWord1));
    h = zemOpen("A.TXT", true);
    EXPECT_GE(h, 0);
    zemClose(h);
}

TEST_F(ArchiveObjectTest, LastReleaseFreesTheEntryHandles) {
    std::string disk = dir.write("loose.bin", test::patternBytes(10));
    KeyedArchive archive(path);
    std::int32_t a = zemOpen("a.txt", true);
    std::int32_t d = zemOpen(disk.c_str(), false);
    std::int32_t b = zemOpen("A.txt", true);
    ASSERT_GE(a, 0);
    ASSERT_GE(d, 0);
    ASSERT_GE(b, 0);
    archive.release();

    std::uint8_t byte;
    EXPECT_EQ(zemRead(a, &byte, 1), -1);
    EXPECT_EQ(zemSeek(b, 0, 0), -1);
    EXPECT_EQ(state().handles[a].window, nullptr);
    EXPECT_TRUE(zemClose(a));
    EXPECT_EQ(zemRead(d, &byte, 1), 1);  // loose files are not affected
    // The freed numbers are given out again, lowest first.
    std::int32_t again = zemOpen(disk.c_str(), false);
    EXPECT_EQ(again, std::min(a, b));
    zemClose(again);
    EXPECT_TRUE(zemClose(d));
}

// The last holder of the archive file closes it on every system, even when
// the close reports an error, as no caller is left to try again: a Windows
// handle that refused is closed once more, a POSIX descriptor (released by
// the failed close) never twice.
TEST_F(ArchiveObjectTest, LastReleaseClosesTheFileWhenTheCloseFails) {
    FaultInjector faults;
    Zem_read* object = zemCreate(path.c_str());
    ASSERT_NE(object, nullptr);
    faults.failNth(Op::Close, 1);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(faults.openFiles(), 0u);
    EXPECT_EQ(faults.calls(Op::Close), platform::kFailedCloseReleases ? 1 : 2);
}

// A table that cannot belong to the file is refused as a whole: wrong key
// words show at SetKeys, and nothing of such a table is kept.
TEST_F(ArchiveObjectTest, SetKeysRefusesTablesThatDoNotFitTheFile) {
    const std::vector<writer::EntrySource> entries = {test::entry("a", 1), test::entry("bb", 2),
                                                      test::entry("ccc", 3)};
    const CipherKeys keys{test::kWord0 ^ std::uint32_t(ZEM_KEY_MASK0),
                          test::kWord1 ^ std::uint32_t(ZEM_KEY_MASK1)};
    const struct {
        const char* label;
        int record;       // which table record to change
        int field;        // 0 key, 1 entryOffset, 2 dataOffset
        std::int64_t to;  // new value; -1 for the file's size
        bool accepted;
    } cases[] = {
        {"keys out of order", 0, 0, 0x00FF0000, false},
        {"equal keys", 1, 0, -2, true},  // -2: the key of record 0
        {"entry offset at the end", 2, 1, -1, false},
        {"data offset at the end", 2, 2, -1, false},
        {"data offset on the last byte", 2, 2, -3, true},  // -3: the file's size - 1
    };
    for (const auto& c : cases) {
        const std::string name =
            test::writeArchive(dir, "t" + std::to_string(&c - cases) + ".kvr", entries);
        auto bytes = test::readFile(name);
        const std::size_t at = tableOffsetOf(name);
        cipherBuffer(&bytes[at], 3 * 28, keys.key0, keys.key1);
        std::uint32_t value = c.to == -1   ? std::uint32_t(bytes.size())
                              : c.to == -2 ? loadLe32(&bytes[at])
                              : c.to == -3 ? std::uint32_t(bytes.size() - 1)
                                           : std::uint32_t(c.to);
        storeLe32(&bytes[at + std::size_t(c.record) * 28 + std::size_t(c.field) * 4], value);
        cipherBuffer(&bytes[at], 3 * 28, keys.key0, keys.key1);
        std::ofstream(name, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

        KeyedArchive archive(name, false);
        EXPECT_EQ(archive->SetKeys(test::kWord0, test::kWord1), c.accepted) << c.label;
        EXPECT_EQ(state().archives.back().keyed->table.size(), c.accepted ? 3u : 0u) << c.label;
    }
}

}  // namespace
}  // namespace zem
