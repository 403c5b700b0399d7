// The lookup index on its own, over tables built in memory: every name is
// found at the positions a plain scan of the table finds, in table order,
// whether its key's run is scanned or hashed, and however many threads
// make a run's hash table at once.
#include "codec/name_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/format.h"

namespace zem {
namespace {

std::string upper(std::string name) {
    for (char& c : name) c = char(upperAscii(std::uint8_t(c)));
    return name;
}

std::uint32_t keyOf(const std::string& upperName) {
    return entryKey(reinterpret_cast<const std::uint8_t*>(upperName.data()),
                    std::uint32_t(upperName.size()));
}

std::string tailOf(const std::string& name) {
    return name.size() > kNameTailSize ? name.substr(name.size() - kNameTailSize) : name;
}

// A table as the writer lays it out: sorted by key, equal keys in the
// order given; offsets are the names' places in `names`.
std::vector<TableEntry> tableOf(const std::vector<std::string>& names) {
    std::vector<TableEntry> table;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string name = upper(names[i]);
        TableEntry e{};
        e.key = keyOf(name);
        e.entryOffset = e.dataOffset = std::uint32_t(i);
        const std::string tail = tailOf(name);
        std::memcpy(e.nameTail, tail.data(), tail.size());
        table.push_back(e);
    }
    std::stable_sort(table.begin(), table.end(),
                     [](const TableEntry& a, const TableEntry& b) { return a.key < b.key; });
    return table;
}

// The positions a plain scan finds for a name: its key and its tail.
std::vector<std::uint32_t> scanned(const std::vector<TableEntry>& table, const std::string& name) {
    const std::string u = upper(name), tail = tailOf(u);
    std::vector<std::uint32_t> found;
    for (std::uint32_t p = 0; p < table.size(); ++p) {
        if (table[p].key == keyOf(u) && strncmp(reinterpret_cast<const char*>(table[p].nameTail),
                                                tail.c_str(), kNameTailSize) == 0)
            found.push_back(p);
    }
    return found;
}

std::vector<std::uint32_t> indexed(const NameIndex& index, const std::vector<TableEntry>& table,
                                   const std::string& name) {
    const std::string u = upper(name), tail = tailOf(u);
    std::vector<std::uint32_t> found;
    for (std::uint32_t p =
             index.first(table, keyOf(u), reinterpret_cast<const std::uint8_t*>(tail.data()),
                         std::uint32_t(tail.size()));
         p != NameIndex::kNone; p = index.next(table, p))
        found.push_back(p);
    return found;
}

// Numbered names (long runs of one key), names sharing a tail behind
// different heads (chains), a few one-off names (short runs) and the same
// name twice.
std::vector<std::string> mixedNames() {
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "tile%05d.dat", i);
        names.push_back(name);
    }
    // Heads of one byte sum: ten names of one key and one tail, a long run.
    for (const char* head : {"09", "18", "27", "36", "45", "54", "63", "72", "81", "90"})
        names.push_back(std::string("maps/") + head + "/level_tiles_0001.map");
    // And three of one key and tail in a short run.
    for (const char* head : {"ab/", "ba/", "AB/"})
        names.push_back(std::string(head) + "intro_music.wav");
    for (const char* name : {"readme.txt", "a", "", "sounds/axe.wav", "tile00042.dat"})
        names.push_back(name);
    // A tree of tiles: hundreds of names in groups of one key and one tail.
    for (int r = 0; r < 40; ++r) {
        for (int c = 0; c < 40; ++c) {
            char name[48];
            std::snprintf(name, sizeof name, "r%02dc%02d/terrain_height.bin", r, c);
            names.push_back(name);
        }
    }
    return names;
}

TEST(NameIndexTest, FindsWhatAScanFindsInTableOrder) {
    const std::vector<std::string> names = mixedNames();
    const std::vector<TableEntry> table = tableOf(names);
    NameIndex index;
    ASSERT_TRUE(index.build(table, std::uint32_t(names.size())));

    std::vector<std::string> asked = names;
    for (const char* missing : {"tile99999.dat", "tile0042.dat", "maps/d/level_tiles_0001.map",
                                "README.TXU", "b", "x/level_tiles_0002.map"})
        asked.push_back(missing);
    for (const std::string& name : asked)
        EXPECT_EQ(indexed(index, table, name), scanned(table, name)) << name;
    // Chains: heads behind one tail, and the repeated name.
    EXPECT_EQ(indexed(index, table, "maps/99/level_tiles_0001.map").size(), 0u);
    EXPECT_EQ(indexed(index, table, "maps/00/level_tiles_0001.map").size(), 0u);
    EXPECT_EQ(indexed(index, table, "maps/18/level_tiles_0001.map").size(), 10u);
    EXPECT_EQ(indexed(index, table, "ba/intro_music.wav").size(), 3u);
    EXPECT_EQ(indexed(index, table, "TILE00042.DAT").size(), 2u);
}

// Groups of more than kSmallGroup entries, and only those, take data of
// their own; the first attached is kept, and it stays with its group.
TEST(NameIndexTest, LargeGroupsKeepTheDataAttachedToThem) {
    struct Tag : NameIndex::GroupData {
        explicit Tag(int v) : value(v) {}
        int value;
    };
    const std::vector<std::string> names = mixedNames();
    const std::vector<TableEntry> table = tableOf(names);
    NameIndex index;
    ASSERT_TRUE(index.build(table, std::uint32_t(names.size())));
    const auto groupOf = [&](const std::string& name) {
        const std::string u = upper(name), tail = tailOf(u);
        return index.group(table, keyOf(u), reinterpret_cast<const std::uint8_t*>(tail.data()),
                           std::uint32_t(tail.size()));
    };
    std::vector<const NameIndex::GroupData*> kept;
    for (const std::string& name : names) {
        const NameIndex::Group group = groupOf(name);
        ASSERT_NE(group.first, NameIndex::kNone) << name;
        EXPECT_EQ(group.attachable(), scanned(table, name).size() > NameIndex::kSmallGroup) << name;
        if (!group.attachable() || index.attached(group)) continue;
        const NameIndex::GroupData* first =
            index.attach(group, std::make_unique<Tag>(int(kept.size())));
        EXPECT_EQ(index.attach(group, std::make_unique<Tag>(-1)), first) << name;
        kept.push_back(first);
    }
    EXPECT_GT(kept.size(), 10u);
    // Every name of a large group finds its group's data, and only its own.
    std::vector<int> seen(kept.size(), 0);
    for (const std::string& name : names) {
        const NameIndex::Group group = groupOf(name);
        if (!group.attachable()) continue;
        const auto* tag = static_cast<const Tag*>(index.attached(group));
        ASSERT_NE(tag, nullptr) << name;
        ASSERT_GE(tag->value, 0);
        EXPECT_EQ(kept[std::size_t(tag->value)], tag) << name;
        ++seen[std::size_t(tag->value)];
    }
    for (std::size_t g = 0; g < kept.size(); ++g) EXPECT_GT(seen[g], int(NameIndex::kSmallGroup));
}

// Tables that end on a directory key, or just after one: a key beyond the
// last is asked for, and the first and last names.
TEST(NameIndexTest, SmallTablesEndWhereTheirLastKeyIs) {
    for (int size : {1, 2, 16, 17, 33}) {
        std::vector<std::string> names;
        for (int i = 0; i < size; ++i) names.push_back(std::string(std::size_t(i + 1), 'a'));
        const std::vector<TableEntry> table = tableOf(names);
        NameIndex index;
        ASSERT_TRUE(index.build(table, std::uint32_t(size)));
        for (const std::string& name : {names.front(), names.back(), std::string(40, 'z'),
                                        std::string(std::size_t(size), 'b')})
            EXPECT_EQ(indexed(index, table, name), scanned(table, name)) << size << " " << name;
    }
}

TEST(NameIndexTest, RefusesTablesThatCannotBeValid) {
    const std::vector<TableEntry> good = tableOf(mixedNames());
    const std::uint32_t fileSize = std::uint32_t(good.size());
    struct Case {
        const char* what;
        void (*spoil)(std::vector<TableEntry>&);
    } cases[] = {
        {"keys out of order", [](std::vector<TableEntry>& t) { std::swap(t.front(), t.back()); }},
        {"entry past the end", [](std::vector<TableEntry>& t) { t[100].entryOffset = 1u << 30; }},
        {"data past the end", [](std::vector<TableEntry>& t) { t.back().dataOffset = 1u << 30; }},
    };
    for (const Case& c : cases) {
        std::vector<TableEntry> table = good;
        c.spoil(table);
        NameIndex index;
        EXPECT_FALSE(index.build(table, fileSize)) << c.what;
        EXPECT_EQ(indexed(index, table, "tile00001.dat").size(), 0u) << c.what;
    }
    NameIndex empty;
    EXPECT_TRUE(empty.build({}, 0));
    const std::uint8_t nothing = 0;
    EXPECT_EQ(empty.first({}, 0, &nothing, 0), NameIndex::kNone);
}

// Many threads reach the same long runs of a fresh index at once: each
// run's hash table is made once, and every lookup sees a whole one.
TEST(ThreadedNameIndexTest, LookupsRacingToMakeARunTableAllFindTheirNames) {
    const std::vector<std::string> names = mixedNames();
    const std::vector<TableEntry> table = tableOf(names);
    for (int round = 0; round < 20; ++round) {
        NameIndex index;
        ASSERT_TRUE(index.build(table, std::uint32_t(names.size())));
        std::vector<int> misses(4, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t i = std::size_t(t); i < names.size(); i += 37) {
                    if (indexed(index, table, names[i]).empty()) ++misses[t];
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (int t = 0; t < 4; ++t) EXPECT_EQ(misses[t], 0) << "round " << round;
    }
}

// Threads attaching to one group at once: one attachment is kept, every
// thread is given that one, and the others are freed.
TEST(ThreadedNameIndexTest, RacingAttachmentsKeepOne) {
    struct Counted : NameIndex::GroupData {
        explicit Counted(std::atomic<int>& live) : live_(live) { ++live_; }
        ~Counted() override { --live_; }
        std::atomic<int>& live_;
    };
    // Heads of one byte sum: one key and one tail for all forty.
    std::vector<std::string> names;
    for (const char* head : {"09", "18", "27", "36", "45", "54", "63", "72", "81", "90"})
        for (int i = 0; i < 4; ++i) names.push_back(std::string(head) + "/same_tail_of_all.bin");
    const std::vector<TableEntry> table = tableOf(names);
    const std::string tail = tailOf(upper(names[0]));
    std::atomic<int> live{0};
    for (int round = 0; round < 50; ++round) {
        {
            NameIndex index;
            ASSERT_TRUE(index.build(table, std::uint32_t(names.size())));
            std::vector<const NameIndex::GroupData*> given(4);
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([&, t] {
                    const NameIndex::Group group =
                        index.group(table, keyOf(upper(names[0])),
                                    reinterpret_cast<const std::uint8_t*>(tail.data()),
                                    std::uint32_t(tail.size()));
                    given[std::size_t(t)] = index.attach(group, std::make_unique<Counted>(live));
                });
            }
            for (std::thread& thread : threads) thread.join();
            for (int t = 1; t < 4; ++t) EXPECT_EQ(given[std::size_t(t)], given[0]);
            EXPECT_NE(given[0], nullptr);
            EXPECT_EQ(live.load(), 1);
        }
        EXPECT_EQ(live.load(), 0);
    }
}

}  // namespace
}  // namespace zem
