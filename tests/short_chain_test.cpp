// An entry whose header counts fewer blocks than its size needs.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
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

// Such an entry could give only part of its bytes: it is damaged, and it
// is neither opened nor listed.
TEST(ShortBlockChain, IsNeitherOpenedNorListed) {
    test::TempDir dir;
    const std::string path = test::writeArchive(
        dir, "short.kvr", {test::entry("e", 80000), test::entry("f", 10)});  // e: three blocks
    std::uint32_t entryOffset = 0;
    {
        test::KeyedArchive archive(path);
        for (const TableEntry& t : state().archives.back().keyed->table)
            if (t.key >> 16 == 1 && t.nameTail[0] == 'E') entryOffset = t.entryOffset;
    }
    ASSERT_NE(entryOffset, 0u);
    changeBlockCount(path, entryOffset, 3, 2);
    test::KeyedArchive archive(path);

    EXPECT_EQ(zemOpen("e", true), -1);
    std::vector<std::string> listed;
    const ZemListCallback keep = [](const char* name, std::uint32_t, bool inArchive,
                                    void* context) {
        if (inArchive) static_cast<std::vector<std::string>*>(context)->push_back(name);
        return true;
    };
    EXPECT_GE(zemListFolder("", false, keep, &listed), 1);
    EXPECT_EQ(listed, std::vector<std::string>{"f"});
}

}  // namespace
}  // namespace zem
