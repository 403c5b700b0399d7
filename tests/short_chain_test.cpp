// An entry whose header counts fewer blocks than its size needs: every read
// that reaches past the last block fails whole with -1 and leaves the
// position, instead of delivering part of its bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "core/state.h"
#include "support/archive_fixture.h"
#include "support/temp_dir.h"
#include "zem.h"

namespace zem {
namespace {

// The EntryHeader's block count lies at bytes 20..23.  The record cipher
// XORs every byte with a key byte, so XORing the stored byte with
// (old ^ new) changes the count whatever the keys.
void changeBlockCount(const std::string& path, std::uint32_t entryOffset, std::uint8_t from,
                      std::uint8_t to) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(entryOffset + 20);
    char stored = 0;
    file.read(&stored, 1);
    stored = char(stored ^ (from ^ to));
    file.seekp(entryOffset + 20);
    file.write(&stored, 1);
}

TEST(ShortBlockChain, ReadsPastTheLastBlockFailWhole) {
    test::TempDir dir;
    const std::vector<std::uint8_t> bytes = test::entry("e", 80000).bytes;  // three blocks
    const std::string path = test::writeArchive(dir, "short.kvr", {test::entry("e", 80000)});
    std::uint32_t entryOffset;
    {
        test::KeyedArchive archive(path);
        entryOffset = state().archives.back().keyed->table.at(0).entryOffset;
    }
    changeBlockCount(path, entryOffset, 3, 2);
    test::KeyedArchive archive(path);

    const struct {
        const char* name;
        std::uint32_t from, length;
    } cases[] = {
        {"whole entry in one read", 0, 80000},
        {"from the window into the missing block", 60000, 10000},
        {"whole blocks, then the missing one", 1000, 70000},
        {"inside the missing block", 70000, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::int32_t h = zemOpen("e", true);
        ASSERT_GE(h, 0);
        ASSERT_EQ(zemSeek(h, std::int32_t(c.from), 0), std::int32_t(c.from));
        std::vector<std::uint8_t> got(c.length);
        EXPECT_EQ(zemRead(h, got.data(), c.length), -1);
        EXPECT_EQ(zemSeek(h, 0, 1), std::int32_t(c.from));
        zemClose(h);
    }

    // What the two blocks hold still reads.
    std::int32_t h = zemOpen("e", true);
    ASSERT_GE(h, 0);
    std::vector<std::uint8_t> got(65536);
    EXPECT_EQ(zemRead(h, got.data(), 65536), 65536);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin()));
    zemClose(h);
}

}  // namespace
}  // namespace zem
