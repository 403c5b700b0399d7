// The search path: archives at mount points, loose folders, the write
// folder, zemStat, and zemListFolder following all of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/archive_fixture.h"
#include "support/fault_injection.h"
#include "support/listed_name.h"
#include "zem.h"

namespace zem {
namespace {

namespace fs = std::filesystem;
using test::entry;
using test::KeyedArchive;
using test::TempDir;

constexpr std::uint64_t kTime = 0x01D2C3B4A5968778;

// The size an open of `name` reads, or -1 when it opens nothing.
std::int32_t openedSize(const char* name, bool archiveFirst) {
    const std::int32_t handle = zemOpen(name, archiveFirst);
    if (handle < 0) return -1;
    const std::int32_t size = zemSeek(handle, 0, 2);
    EXPECT_TRUE(zemClose(handle));
    return size;
}

// Leaves the search path as it found it: no folder, no write folder.
struct SearchPathReset {
    std::vector<std::pair<std::string, std::string>> folders;
    ~SearchPathReset() {
        for (const auto& [folder, mount] : folders)
            EXPECT_TRUE(zemRemoveLooseFolder(folder.c_str(), mount.c_str())) << folder;
        EXPECT_TRUE(zemSetWriteFolder(nullptr));
    }
    void add(const std::string& folder, const char* mount, bool append = true) {
        ASSERT_TRUE(zemAddLooseFolder(folder.c_str(), mount, append)) << folder;
        folders.emplace_back(folder, mount);
    }
};

TEST(SearchPathTest, RefusesWhatItCannotDo) {
    TempDir dir;
    const std::string path = test::writeArchive(dir, "a.zem", {entry("x.txt", 5)});
    const std::string file = dir.write("file.txt", test::patternBytes(3));
    fs::create_directories(dir.path() / "sub");
    KeyedArchive archive(path);
    int notAnArchive = 0;
    const std::string longMount(300, 'm');

    for (const char* mount : {"a/../b", "a//b", ".", "a/./b", "..", longMount.c_str()})
        EXPECT_FALSE(zemMountArchive(archive.get(), mount)) << mount;
    EXPECT_FALSE(zemMountArchive(nullptr, "a"));
    EXPECT_FALSE(zemMountArchive(archive.get(), nullptr));
    EXPECT_FALSE(zemMountArchive(reinterpret_cast<Zem_read*>(&notAnArchive), "a"));
    EXPECT_EQ(openedSize("x.txt", true), 5) << "a refused mount leaves the archive where it was";
    {
        KeyedArchive released(path);
        Zem_read* gone = released.get();
        released.release();
        EXPECT_FALSE(zemMountArchive(gone, "a"));
    }

    EXPECT_FALSE(zemAddLooseFolder(nullptr, "", true));
    EXPECT_FALSE(zemAddLooseFolder(dir.path().string().c_str(), nullptr, true));
    EXPECT_FALSE(zemAddLooseFolder(dir.file("missing").c_str(), "", true));
    EXPECT_FALSE(zemAddLooseFolder(file.c_str(), "", true));
    EXPECT_FALSE(zemAddLooseFolder(dir.path().string().c_str(), "a/..", true));
    EXPECT_FALSE(zemRemoveLooseFolder(dir.path().string().c_str(), ""));
    EXPECT_FALSE(zemRemoveLooseFolder(nullptr, ""));
    EXPECT_FALSE(zemSetWriteFolder(dir.file("missing").c_str()));
    EXPECT_FALSE(zemSetWriteFolder(file.c_str()));

    ZemStat stat{};
    stat.size = 77;
    EXPECT_FALSE(zemStat(nullptr, true, &stat));
    EXPECT_FALSE(zemStat("x.txt", true, nullptr));
    EXPECT_FALSE(zemStat("no such name", true, &stat));
    EXPECT_EQ(stat.size, 77u) << "a failed stat leaves out as it was";

    {
        // Names that would leave the write folder are refused outright;
        // loose folders pass them over.
        SearchPathReset reset;
        ASSERT_TRUE(zemSetWriteFolder(dir.file("").c_str()));
        reset.add(dir.file(""), "");
        reset.add(dir.file(""), "", false);  // already there: nothing changes
        EXPECT_EQ(reset.folders.size(), 2u);
        EXPECT_EQ(zemOpenWrite("../escape.txt", ZEM_WRITE_TRUNCATE), -1);
        EXPECT_EQ(zemOpenWrite("sub/../../escape.txt", ZEM_WRITE_TRUNCATE), -1);
        EXPECT_FALSE(zemDelete("../file.txt"));
        EXPECT_EQ(zemOpen(("../" + dir.path().filename().string() + "/file.txt").c_str(), false),
                  -1);
        EXPECT_EQ(openedSize("sub/../file.txt", false), 3) << "staying inside is fine";
        reset.folders.pop_back();
    }
}

// Two archives at different mount points, two loose folders (one at the
// root, one at a mod's mount point) and a write folder, with names that
// each of them shadows, and names that must not be found.
class SearchPathTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        put("root/base/readme.txt", 11);  // shadowed by the base archive, archive first
        put("root/shared.txt", 31);       // shadowed by the write folder
        put("root/only.txt", 32);
        put("castle/castle.txt", 23);  // shadowed by the castle archive, archive first
        put("castle/extra.txt", 24);
        put("secret.txt", 99);  // beside the folders: never reachable through them
        put("saves/save.dat", 50);
        put("saves/shared.txt", 51);
        base_ = test::writeArchive(
            dir_, "base.zem",
            {entry("readme.txt", 10, kTime), entry("maps/one.map", 20), entry("maps/two.map", 25)});
        castle_ = test::writeArchive(dir_, "castle.zem",
                                     {entry("maps/one.map", 21), entry("castle.txt", 22)});
    }

    void put(const std::string& name, std::size_t size) {
        fs::create_directories(fs::path(dir_.file(name)).parent_path());
        dir_.write(name, test::patternBytes(size));
    }

    TempDir dir_;
    std::string base_, castle_;
};

TEST_F(SearchPathTableTest, LookupsFollowMountsAndFolders) {
    KeyedArchive base(base_);
    KeyedArchive castle(castle_);
    ASSERT_TRUE(zemMountArchive(base.get(), "base"));
    ASSERT_TRUE(zemMountArchive(castle.get(), "\\mods\\Castle/"));
    SearchPathReset reset;
    reset.add(dir_.file("castle"), "mods/castle");
    reset.add(dir_.file("root"), "", false);  // ahead of the castle folder
    ASSERT_TRUE(zemSetWriteFolder(dir_.file("saves").c_str()));

    constexpr std::int32_t kRoot = 0, kCastle = 1, kNone = ZEM_FOLDER_NONE;
    constexpr std::int32_t kWrite = ZEM_FOLDER_WRITE;
    struct Case {
        const char* name;
        bool archiveFirst;
        std::int32_t size;  // -1: found nowhere
        Zem_read* archive;
        std::int32_t folder;
    } cases[] = {
        {"base/readme.txt", true, 10, base.get(), kNone},
        {"BASE\\README.TXT", true, 10, base.get(), kNone},
        {"base/readme.txt", false, 11, nullptr, kRoot},
        {"readme.txt", true, -1, nullptr, kNone},  // the base archive is not at the root
        {"base/maps/one.map", true, 20, base.get(), kNone},
        {"base/maps/two.map", false, 25, base.get(), kNone},
        {"mods/castle/maps/one.map", true, 21, castle.get(), kNone},
        {"Mods\\CASTLE\\Maps/One.map", true, 21, castle.get(), kNone},
        {"mods/castle/maps/two.map", true, -1, nullptr, kNone},
        {"mods/castle/castle.txt", true, 22, castle.get(), kNone},
        {"mods/castle/castle.txt", false, 23, nullptr, kCastle},
        {"mods/castle/extra.txt", true, 24, nullptr, kCastle},
        {"mods/castleX/extra.txt", true, -1, nullptr, kNone},
        {"mods/castle", true, -1, nullptr, kNone},
        {"mods/castle/", true, -1, nullptr, kNone},
        {"castle.txt", true, -1, nullptr, kNone},
        {"shared.txt", true, 51, nullptr, kWrite},
        {"save.dat", false, 50, nullptr, kWrite},
        {"only.txt", false, 32, nullptr, kRoot},
        {"../secret.txt", false, -1, nullptr, kNone},
        {"mods/castle/../secret.txt", false, -1, nullptr, kNone},
        {"mods/castle/../../secret.txt", false, -1, nullptr, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.archiveFirst ? " archive first" : " disk first"));
        ZemStat stat{};
        const bool found = zemStat(c.name, c.archiveFirst, &stat);
        EXPECT_EQ(openedSize(c.name, c.archiveFirst), c.size);
        ASSERT_EQ(found, c.size >= 0);
        if (!found) continue;
        EXPECT_EQ(stat.size, std::uint32_t(c.size));
        EXPECT_EQ(stat.inArchive, c.archive != nullptr);
        EXPECT_EQ(stat.archive, c.archive);
        EXPECT_EQ(stat.looseFolder, c.folder);
    }

    // The recorded time of an entry, as zemGetTime gives it.
    ZemStat stat{};
    ASSERT_TRUE(zemStat("base/readme.txt", true, &stat));
    EXPECT_EQ(std::uint64_t(stat.timeHigh) << 32 | stat.timeLow, kTime);

    // Moved back to the root, the base archive answers there and no more
    // under "base".
    ASSERT_TRUE(zemMountArchive(base.get(), ""));
    EXPECT_EQ(openedSize("readme.txt", true), 10);
    EXPECT_EQ(openedSize("base/readme.txt", true), 11);
}

TEST_F(SearchPathTableTest, WritesGoToTheWriteFolder) {
    SearchPathReset reset;
    ASSERT_TRUE(zemSetWriteFolder(dir_.file("saves").c_str()));
    const std::int32_t handle = zemOpenWrite("slot1.sav", ZEM_WRITE_TRUNCATE | ZEM_WRITE_VIA_TEMP);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(zemWrite(handle, "progress", 8), 8);
    EXPECT_TRUE(zemClose(handle));
    EXPECT_EQ(test::readFile(dir_.file("saves/slot1.sav")).size(), 8u);
    EXPECT_EQ(openedSize("slot1.sav", false), 8) << "reads look in the write folder";

    // An absolute name is taken as given.
    const std::string absolute = dir_.file("absolute.txt");
    const std::int32_t other = zemOpenWrite(absolute.c_str(), ZEM_WRITE_TRUNCATE);
    ASSERT_GE(other, 0);
    EXPECT_TRUE(zemClose(other));
    EXPECT_TRUE(fs::exists(absolute));

    EXPECT_TRUE(zemDelete("slot1.sav"));
    EXPECT_FALSE(fs::exists(dir_.file("saves/slot1.sav")));
    EXPECT_FALSE(zemDelete("slot1.sav"));
}

using test::Listed;

bool collect(const char* name, std::uint32_t size, bool inArchive, void* context) {
    static_cast<std::vector<Listed>*>(context)->push_back({name, size, inArchive});
    return true;
}

std::vector<Listed> list(const char* folder, bool recursive) {
    std::vector<Listed> names;
    EXPECT_GE(zemListFolder(folder, recursive, collect, &names), 0) << folder;
    return names;
}

TEST_F(SearchPathTableTest, ListingsFollowMountsAndFolders) {
    KeyedArchive base(base_);
    KeyedArchive castle(castle_);
    ASSERT_TRUE(zemMountArchive(base.get(), "base"));
    ASSERT_TRUE(zemMountArchive(castle.get(), "mods/castle"));
    SearchPathReset reset;
    reset.add(dir_.file("root"), "");
    reset.add(dir_.file("castle"), "mods/castle");
    ASSERT_TRUE(zemSetWriteFolder(dir_.file("saves").c_str()));

    EXPECT_EQ(list("", true), (std::vector<Listed>{
                                  {"base/maps/one.map", 20, true},
                                  {"base/maps/two.map", 25, true},
                                  {"base/readme.txt", 10, true},
                                  {"mods/castle/castle.txt", 22, true},
                                  {"mods/castle/extra.txt", 24, false},
                                  {"mods/castle/maps/one.map", 21, true},
                                  {"only.txt", 32, false},
                                  {"save.dat", 50, false},
                                  {"shared.txt", 51, false},
                              }));
    EXPECT_EQ(list("", false), (std::vector<Listed>{
                                   {"only.txt", 32, false},
                                   {"save.dat", 50, false},
                                   {"shared.txt", 51, false},
                               }));
    EXPECT_EQ(list("MODS\\castle", false), (std::vector<Listed>{
                                               {"mods/castle/castle.txt", 22, true},
                                               {"MODS\\castle/extra.txt", 24, false},
                                           }));
    EXPECT_EQ(list("mods", true), (std::vector<Listed>{
                                      {"mods/castle/castle.txt", 22, true},
                                      {"mods/castle/extra.txt", 24, false},
                                      {"mods/castle/maps/one.map", 21, true},
                                  }));
    EXPECT_EQ(list("mods", false), std::vector<Listed>{});
    EXPECT_EQ(list("base/maps", false), (std::vector<Listed>{
                                            {"base/maps/one.map", 20, true},
                                            {"base/maps/two.map", 25, true},
                                        }));
    // Every name listed opens, as listed.
    for (const Listed& l : list("", true)) {
        ZemStat stat{};
        ASSERT_TRUE(zemStat(l.name.c_str(), true, &stat)) << l.name;
        EXPECT_EQ(stat.size, l.size) << l.name;
        EXPECT_EQ(stat.inArchive, l.inArchive) << l.name;
    }
}

// A real game's data tree, packed and mounted at "game" and added as a loose
// folder at "loose": for every file, zemStat reports what zemOpen opens.
// A reader of archive bytes in memory that counts its reads.
struct CountingReader {
    const std::vector<std::uint8_t>* bytes;
    std::atomic<int> reads{0};
    static std::int32_t readAt(void* context, std::uint64_t offset, void* buffer,
                               std::uint32_t length) {
        auto& self = *static_cast<CountingReader*>(context);
        ++self.reads;
        std::memcpy(buffer, self.bytes->data() + offset, length);
        return std::int32_t(length);
    }
};

// Once a listing has read an archive's names, zemStat answers from them
// without a read, and answers as it did by reading: sizes and times, letter
// case ignored, a deleted file and an unknown name absent.
TEST(SearchPathTest, StatAnswersFromTheNamesAListingRead) {
    TempDir dir;
    writer::EntrySource gone;
    gone.name = "gone.txt";
    gone.precoded = {{2}};  // a deleted-file marker
    const std::vector<std::uint8_t> bytes = test::readFile(test::writeArchive(
        dir, "a.zem", {entry("a.txt", 3, kTime), entry("Dir/b.bin", 40000, kTime + 1), gone}));
    CountingReader counting{&bytes};
    const ZemArchiveReader reader = {&counting, bytes.size(), CountingReader::readAt, nullptr};
    Zem_read* object = zemCreateFromReader(&reader);
    ASSERT_NE(object, nullptr);
    ASSERT_TRUE(object->SetKeys(test::kWord0, test::kWord1));

    const auto statAll = [&] {
        std::vector<std::string> found;
        for (const char* name : {"a.txt", "DIR/B.BIN", "dir/b.bin", "gone.txt", "missing.bin"}) {
            ZemStat st{};
            found.push_back(!zemStat(name, true, &st) ? "none"
                            : st.archive != object
                                ? "elsewhere"
                                : std::to_string(st.size) + " " + std::to_string(st.timeLow));
        }
        return found;
    };
    const std::vector<std::string> expected = {"3 " + std::to_string(std::uint32_t(kTime)),
                                               "40000 " + std::to_string(std::uint32_t(kTime + 1)),
                                               "40000 " + std::to_string(std::uint32_t(kTime + 1)),
                                               "none", "none"};
    EXPECT_EQ(statAll(), expected);
    EXPECT_GT(counting.reads.load(), 0);

    // Any listing reads every archive's names, even of a folder none holds.
    ASSERT_EQ(zemListFolder(
                  "no-such-folder", true,
                  [](const char*, std::uint32_t, bool, void*) { return true; }, nullptr),
              0);
    counting.reads = 0;
    EXPECT_EQ(statAll(), expected);
    EXPECT_EQ(counting.reads.load(), 0);
    object->Release();
}

TEST(SearchPathDataTest, StatAgreesWithOpenOnAGameTree) {
    const fs::path data = "/usr/share/games/pingus/data";
    if (!fs::is_directory(data)) GTEST_SKIP() << "pingus-data is not installed";
    std::vector<writer::EntrySource> entries;
    for (const auto& e : fs::recursive_directory_iterator(data)) {
        const std::string top = e.path().lexically_relative(data).begin()->string();
        if (!e.is_regular_file() || top == "images" || top == "music") continue;
        writer::EntrySource source;
        source.name = e.path().lexically_relative(data).generic_string();
        source.bytes = test::readFile(e.path().string());
        source.fileTime = 0x01D000000000000 + entries.size();
        entries.push_back(std::move(source));
    }
    ASSERT_GT(entries.size(), 100u);
    TempDir dir;
    KeyedArchive archive(test::writeArchive(dir, "game.zem", entries));
    ASSERT_TRUE(zemMountArchive(archive.get(), "game"));
    SearchPathReset reset;
    reset.add(data.string(), "loose");

    for (const writer::EntrySource& e : entries) {
        for (const std::string& name : {"game/" + e.name, "loose/" + e.name}) {
            SCOPED_TRACE(name);
            ZemStat stat{};
            ASSERT_TRUE(zemStat(name.c_str(), false, &stat));
            const std::int32_t handle = zemOpen(name.c_str(), false);
            ASSERT_GE(handle, 0);
            ZemFileTime time{};
            EXPECT_TRUE(zemGetTime(handle, &time, false));
            EXPECT_EQ(zemSeek(handle, 0, 2), std::int32_t(stat.size));
            EXPECT_EQ(stat.size, e.bytes.size());
            EXPECT_EQ(stat.timeLow, time.lowDateTime);
            EXPECT_EQ(stat.timeHigh, time.highDateTime);
            EXPECT_EQ(stat.inArchive, name[0] == 'g');
            EXPECT_EQ(stat.archive, stat.inArchive ? archive.get() : nullptr);
            EXPECT_EQ(stat.looseFolder, stat.inArchive ? ZEM_FOLDER_NONE : 0);
            EXPECT_TRUE(zemClose(handle));
        }
    }
}

// Threads stat and open names while another moves the archive between two
// mount points and adds and removes a loose folder: each answer is one the
// search path gave at some moment, never a torn one.
// The first copy that opens is the one every call reports: with the first
// folder's copy failing to open (the fault seam stands in for a file the
// process may not read, since the tests may run with every permission),
// zemStat, zemOpen and zemListFolder all give the second folder's copy.
TEST(SearchPathTest, StatOpenAndListingAgreeOnACopyThatDoesNotOpen) {
    TempDir dir;
    fs::create_directories(dir.path() / "first");
    fs::create_directories(dir.path() / "second");
    dir.write("first/x.txt", test::patternBytes(3));
    dir.write("second/x.txt", test::patternBytes(5));
    SearchPathReset reset;
    reset.add(dir.file("first"), "");
    reset.add(dir.file("second"), "");

    struct Case {
        const char* call;
        std::int32_t (*size)();  // the size the call reports, -1 for none
    };
    const Case cases[] = {
        {"zemStat",
         [] {
             ZemStat st{};
             if (!zemStat("x.txt", false, &st)) return -1;
             EXPECT_EQ(st.looseFolder, 1);
             return std::int32_t(st.size);
         }},
        {"zemOpen", [] { return openedSize("x.txt", false); }},
        {"zemListFolder",
         [] {
             std::vector<test::Listed> names;
             zemListFolder(
                 "", false,
                 [](const char* name, std::uint32_t size, bool inArchive, void* c) {
                     static_cast<std::vector<test::Listed>*>(c)->push_back({name, size, inArchive});
                     return true;
                 },
                 &names);
             EXPECT_EQ(names.size(), 1u);
             return names.size() == 1 ? std::int32_t(names[0].size) : -1;
         }},
    };
    for (const Case& c : cases) {
        test::FaultInjector faults;
        faults.failNth(test::Op::OpenRead, 1);  // the first folder's copy
        EXPECT_EQ(c.size(), 5) << c.call;
        EXPECT_EQ(faults.openFiles(), 0u) << c.call;
    }
    // Both copies readable: the first folder's, everywhere.
    EXPECT_EQ(openedSize("x.txt", false), 3);
    ZemStat st{};
    ASSERT_TRUE(zemStat("x.txt", false, &st));
    EXPECT_EQ(st.size, 3u);
    EXPECT_EQ(st.looseFolder, 0);
}

TEST(SearchPathThreadedTest, StatAndOpenWhileMounting) {
    TempDir dir;
    fs::create_directories(dir.path() / "loose");
    dir.write("loose/file.txt", test::patternBytes(7));
    KeyedArchive archive(test::writeArchive(dir, "a.zem", {entry("x.txt", 5)}));
    const std::string loose = dir.file("loose");

    std::atomic<bool> stop{false};
    std::atomic<int> found{0};
    auto reader = [&] {
        while (!stop.load()) {
            for (const char* name : {"a/x.txt", "b/x.txt", "l/file.txt"}) {
                const std::int32_t want = name[0] == 'l' ? 7 : 5;
                ZemStat stat{};
                if (zemStat(name, true, &stat)) {
                    EXPECT_EQ(stat.size, std::uint32_t(want));
                    ++found;
                }
                const std::int32_t size = openedSize(name, true);
                EXPECT_TRUE(size == -1 || size == want) << name;
            }
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
    // At least 300 rounds, and on until the readers have found names often
    // enough to have raced with the changes.
    for (int round = 0; round < 300 || (found.load() < 300 && round < 1000000); ++round) {
        EXPECT_TRUE(zemMountArchive(archive.get(), round % 2 ? "a" : "b"));
        EXPECT_TRUE(zemAddLooseFolder(loose.c_str(), "l", true));
        EXPECT_TRUE(zemRemoveLooseFolder(loose.c_str(), "l"));
    }
    stop.store(true);
    for (std::thread& t : readers) t.join();
    EXPECT_GT(found.load(), 0);
}

// Changes of the search path made at once on several threads all take
// effect: each round, four threads add a folder each, three remove one each
// and one sets the write folder, all released together; afterwards exactly
// the four added folders are there, and the write folder is set.
TEST(SearchPathThreadedTest, ConcurrentChangesLoseNothing) {
    TempDir dir;
    std::vector<std::string> added, removed;
    for (int i = 0; i < 4; ++i) {
        added.push_back((dir.path() / ("add" + std::to_string(i))).string());
        fs::create_directories(added.back());
        dir.write("add" + std::to_string(i) + "/a" + std::to_string(i) + ".txt",
                  test::patternBytes(1));
    }
    for (int i = 0; i < 3; ++i) {
        removed.push_back((dir.path() / ("remove" + std::to_string(i))).string());
        fs::create_directories(removed.back());
        dir.write("remove" + std::to_string(i) + "/r" + std::to_string(i) + ".txt",
                  test::patternBytes(1));
    }
    const std::string write = dir.file("write");
    fs::create_directories(write);
    dir.write("write/w.txt", test::patternBytes(1));

    int lost = 0;
    for (int round = 0; round < 300 && lost == 0; ++round) {
        for (const std::string& f : removed) ASSERT_TRUE(zemAddLooseFolder(f.c_str(), "", true));
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        auto start = [&] {
            ++ready;
            while (ready.load() < 8) std::this_thread::yield();
        };
        for (const std::string& f : added)
            threads.emplace_back([&, f] {
                start();
                EXPECT_TRUE(zemAddLooseFolder(f.c_str(), "", round % 2 == 0));
            });
        for (const std::string& f : removed)
            threads.emplace_back([&, f] {
                start();
                EXPECT_TRUE(zemRemoveLooseFolder(f.c_str(), ""));
            });
        threads.emplace_back([&] {
            start();
            EXPECT_TRUE(zemSetWriteFolder(write.c_str()));
        });
        for (std::thread& t : threads) t.join();

        // Seen through the search itself: each added folder's file is
        // found, no removed one's, and the write folder's.
        ZemStat st{};
        for (int i = 0; i < 4; ++i)
            if (!zemStat(("a" + std::to_string(i) + ".txt").c_str(), false, &st)) ++lost;
        for (int i = 0; i < 3; ++i)
            if (zemStat(("r" + std::to_string(i) + ".txt").c_str(), false, &st)) ++lost;
        if (!zemStat("w.txt", false, &st) || st.looseFolder != ZEM_FOLDER_WRITE) ++lost;
        EXPECT_EQ(lost, 0) << "round " << round;

        for (const std::string& f : added) zemRemoveLooseFolder(f.c_str(), "");
        for (const std::string& f : removed) zemRemoveLooseFolder(f.c_str(), "");
        ASSERT_TRUE(zemSetWriteFolder(nullptr));
    }
}

}  // namespace
}  // namespace zem
