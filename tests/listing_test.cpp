// zemListFolder: names under a folder from two archives and the disk, each
// once, from where an archive-first zemOpen would take it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "support/archive_fixture.h"
#include "support/fault_injection.h"
#include "support/listed_name.h"
#include "support/repeated_record.h"
#include "zem.h"

namespace zem {
namespace {

namespace fs = std::filesystem;
using test::entry;
using test::FaultInjector;
using test::KeyedArchive;
using test::Op;
using test::TempDir;

using test::Listed;

struct Collected {
    std::vector<Listed> names;
    std::size_t stopAfter = SIZE_MAX;
};

bool collect(const char* name, std::uint32_t size, bool inArchive, void* context) {
    auto* c = static_cast<Collected*>(context);
    c->names.push_back({name, size, inArchive});
    return c->names.size() < c->stopAfter;
}

// The tests name folders relative to the working directory, as hosts do, so
// that archive names and disk names meet; the archives lie elsewhere.
class ListFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = fs::current_path();
        fs::current_path(disk_.path());
        put("levels/four.map", 5);
        put("levels/ONE.MAP", 6);  // shadowed by the first archive's levels/one.map
        put("levels/sub/disk.map", 7);
        put("other/x.txt", 8);
        first_ = test::writeArchive(archives_, "first.zem",
                                    {entry("levels/one.map", 10), entry("levels/two.map", 11),
                                     entry("levels/sub/deep.map", 12), entry("readme.txt", 13)});
        second_ = test::writeArchive(archives_, "second.zem",
                                     {entry("LEVELS\\TWO.MAP", 21), entry("levels/three.map", 22)});
    }
    void TearDown() override { fs::current_path(previous_); }

    void put(const std::string& name, std::size_t size) {
        fs::create_directories(fs::path(name).parent_path());
        disk_.write(name, test::patternBytes(size));
    }

    static std::vector<Listed> list(const char* folder, bool recursive, std::int32_t* result) {
        Collected c;
        *result = zemListFolder(folder, recursive, collect, &c);
        return c.names;
    }

    TempDir disk_, archives_;
    std::string first_, second_;
    fs::path previous_;
};

TEST_F(ListFolderTest, MergesArchivesInSearchOrderWithTheDisk) {
    KeyedArchive first(first_);
    KeyedArchive second(second_);
    struct Case {
        const char* label;
        const char* folder;
        bool recursive;
        std::vector<Listed> expected;
    };
    const std::vector<Listed> levels = {{"levels/four.map", 5, false},
                                        {"levels/one.map", 10, true},
                                        {"levels/three.map", 22, true},
                                        {"levels/two.map", 11, true}};
    const Case cases[] = {
        {"one folder", "levels", false, levels},
        {"case and separators",
         "LEVELS\\",
         false,
         {{"LEVELS/four.map", 5, false},
          {"levels/one.map", 10, true},
          {"levels/three.map", 22, true},
          {"levels/two.map", 11, true}}},
        {"recursive",
         "levels",
         true,
         {{"levels/four.map", 5, false},
          {"levels/one.map", 10, true},
          {"levels/sub/deep.map", 12, true},
          {"levels/sub/disk.map", 7, false},
          {"levels/three.map", 22, true},
          {"levels/two.map", 11, true}}},
        {"root", "", false, {{"readme.txt", 13, true}}},
        {"disk only", "other/", false, {{"other/x.txt", 8, false}}},
        {"nowhere", "none", true, {}},
    };
    for (const Case& c : cases) {
        std::int32_t result = 0;
        EXPECT_EQ(list(c.folder, c.recursive, &result), c.expected) << c.label;
        EXPECT_EQ(result, std::int32_t(c.expected.size())) << c.label;
    }

    // Registered as an override, the second archive's TWO.MAP wins.
    Zem_read* patch = zemCreateOverride(second_.c_str());
    ASSERT_TRUE(zemArchiveSetKeys(patch, test::kWord0, test::kWord1));
    std::int32_t result = 0;
    const std::vector<Listed> patched = list("levels", false, &result);
    ASSERT_EQ(patched.size(), 4u);
    EXPECT_EQ(patched[3], (Listed{"LEVELS\\TWO.MAP", 21, true}));
    zemArchiveRelease(patch);
}

// A patch that records deleted files: its markers hide the names in the
// archives searched after it, for zemOpen and listings alike, and leave a
// loose file of the name to the disk, as if no archive held it.
TEST_F(ListFolderTest, DeletedFileMarkersHideTheNameFromLaterArchives) {
    KeyedArchive first(first_);
    KeyedArchive second(second_);
    const auto marker = [](const char* name) {
        writer::EntrySource e;
        e.name = name;
        e.precoded = {{kPayloadDeleted}};
        return e;
    };
    const std::string patchPath = test::writeArchive(
        archives_, "patch.zem", {marker("levels/two.map"), marker("levels/one.map")});
    Zem_read* patch = zemCreateOverride(patchPath.c_str());
    ASSERT_TRUE(zemArchiveSetKeys(patch, test::kWord0, test::kWord1));

    std::int32_t result = 0;
    const std::vector<Listed> expected = {{"levels/four.map", 5, false},
                                          {"levels/ONE.MAP", 6, false},
                                          {"levels/three.map", 22, true}};
    EXPECT_EQ(list("levels", false, &result), expected);
    struct Case {
        const char* name;
        std::int32_t size;  // -1: not found
    };
    for (const Case& c :
         {Case{"levels/two.map", -1}, Case{"levels/one.map", 6}, Case{"LEVELS/THREE.MAP", 22}}) {
        for (bool archiveFirst : {true, false}) {
            const std::int32_t handle = zemOpen(c.name, archiveFirst);
            EXPECT_EQ(handle < 0 ? -1 : zemSeek(handle, 0, 2), c.size) << c.name;
            if (handle >= 0) zemClose(handle);
        }
    }
    zemArchiveRelease(patch);
    const std::int32_t handle = zemOpen("levels/two.map", true);
    EXPECT_EQ(zemSeek(handle, 0, 2), 11) << "released, the patch hides nothing";
    zemClose(handle);
}

TEST_F(ListFolderTest, ReportedNamesOpenWhatTheyDescribe) {
    KeyedArchive first(first_);
    KeyedArchive second(second_);
    std::int32_t result = 0;
    for (const Listed& l : list("", true, &result)) {
        const std::int32_t handle = zemOpen(l.name.c_str(), true);
        ASSERT_GE(handle, 0) << l;
        EXPECT_EQ(zemSeek(handle, 0, 2), std::int32_t(l.size)) << l;
        zemClose(handle);
    }
    EXPECT_EQ(result, 8);
}

TEST_F(ListFolderTest, CallbackStopsTheListingAndMayCallTheLibrary) {
    KeyedArchive first(first_);
    Collected c;
    c.stopAfter = 2;
    EXPECT_EQ(zemListFolder("levels", false, collect, &c), 2);

    // The callback opens each name from another thread: it would wait for
    // ever if the listing still held the library's lock.
    struct Opener {
        int opened = 0;
    } opener;
    const auto openFromThread = [](const char* name, std::uint32_t, bool, void* context) {
        std::int32_t handle = -1;
        std::thread([&] { handle = zemOpen(name, true); }).join();
        if (handle >= 0 && zemClose(handle)) ++static_cast<Opener*>(context)->opened;
        return true;
    };
    EXPECT_EQ(zemListFolder("levels", false, openFromThread, &opener), 3);
    EXPECT_EQ(opener.opened, 3);
}

TEST_F(ListFolderTest, ArchiveNamesAreReadOnceAfterEachSetKeys) {
    KeyedArchive first(first_);
    FaultInjector faults;
    std::int32_t result = 0;

    // A record that cannot be read is left out of that listing only: names
    // read past a failure are not kept, and the next listing reads again.
    faults.failNth(Op::ReadAt, 1);
    list("levels", false, &result);
    EXPECT_GE(result, 2);
    const int afterFailure = faults.calls(Op::ReadAt);
    list("levels", false, &result);
    EXPECT_EQ(result, 3);
    EXPECT_GT(faults.calls(Op::ReadAt), afterFailure);

    const int reads = faults.calls(Op::ReadAt);
    list("levels", true, &result);
    EXPECT_EQ(faults.calls(Op::ReadAt), reads) << "names are kept after the first listing";

    ASSERT_TRUE(first->SetKeys(test::kWord0, test::kWord1));
    list("levels", false, &result);
    EXPECT_GT(faults.calls(Op::ReadAt), reads) << "SetKeys makes the next listing read again";
    EXPECT_EQ(result, 3);

    // Wrong key words publish an empty table: the names read before go.
    EXPECT_FALSE(first->SetKeys(~test::kWord0, ~test::kWord1));
    const std::vector<Listed> diskOnly = list("levels", false, &result);
    EXPECT_EQ(result, 2);
    for (const Listed& l : diskOnly) EXPECT_FALSE(l.inArchive) << l;
    ASSERT_TRUE(first->SetKeys(test::kWord0, test::kWord1));
    list("levels", false, &result);
    EXPECT_EQ(result, 3);

    faults.failNth(Op::ListFolder, 1);
    list("levels", false, &result);
    EXPECT_EQ(result, -1);
}

// An override whose records cannot be read (its file cut short behind the
// header after SetKeys) hides nothing: the listing and the lookup go on to
// the next archive and the disk, and once the file reads again its names
// are back.
TEST_F(ListFolderTest, AnUnreadableArchiveHidesNothing) {
    KeyedArchive second(second_);
    Zem_read* patch = zemCreateOverride(first_.c_str());
    ASSERT_TRUE(zemArchiveSetKeys(patch, test::kWord0, test::kWord1));
    std::int32_t result = 0;
    {
        FaultInjector faults;
        faults.cutFileAt(state().archives.front().file->source.fileHandle(), 20);
        EXPECT_EQ(list("levels", false, &result),
                  (std::vector<Listed>{{"levels/four.map", 5, false},
                                       {"levels/ONE.MAP", 6, false},
                                       {"levels/three.map", 22, true},
                                       {"LEVELS\\TWO.MAP", 21, true}}));
        EXPECT_EQ(result, 4);
        // Every name listed opens what it was listed with.
        for (const auto& [name, size] : {std::pair{"LEVELS\\TWO.MAP", 21}, {"levels/one.map", 6}}) {
            const std::int32_t h = zemOpen(name, true);
            EXPECT_EQ(zemSeek(h, 0, 2), size) << name;
            EXPECT_TRUE(zemClose(h));
        }
    }
    const std::vector<Listed> whole = list("levels", false, &result);
    ASSERT_EQ(whole.size(), 4u);
    EXPECT_EQ(whole[1], (Listed{"levels/one.map", 10, true}));
    EXPECT_EQ(whole[3], (Listed{"levels/two.map", 11, true}));
    zemArchiveRelease(patch);
}

// What cannot be examined is skipped, and only the folder asked for fails
// the listing: a dangling link (alone in its folder, where the listing once
// took the error of its stat for one of readdir), a folder below that
// cannot be read.
TEST_F(ListFolderTest, SkipsWhatCannotBeExamined) {
    std::error_code error;
    fs::create_directories("links/only");
    fs::create_symlink("nowhere", "links/only/dangling", error);
    if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
    put("links/beside.txt", 3);
    fs::create_symlink("nowhere", "links/dangling", error);
    put("links/target.txt", 4);
    fs::create_symlink("target.txt", "links/link.txt", error);

    struct Case {
        const char* label;
        const char* folder;
        bool recursive;
        std::vector<Listed> expected;
    };
    const Case cases[] = {
        {"only a dangling link", "links/only", false, {}},
        {"links beside files",
         "links",
         false,
         {{"links/beside.txt", 3, false},
          {"links/link.txt", 4, false},
          {"links/target.txt", 4, false}}},
        {"recursive, above it",
         "",
         true,
         {{"levels/four.map", 5, false},
          {"levels/ONE.MAP", 6, false},
          {"levels/sub/disk.map", 7, false},
          {"links/beside.txt", 3, false},
          {"links/link.txt", 4, false},
          {"links/target.txt", 4, false},
          {"other/x.txt", 8, false}}},
    };
    for (const Case& c : cases) {
        std::int32_t result = 0;
        EXPECT_EQ(list(c.folder, c.recursive, &result), c.expected) << c.label;
        EXPECT_EQ(result, std::int32_t(c.expected.size())) << c.label;
    }
}

TEST_F(ListFolderTest, FolderBelowThatCannotBeReadIsSkipped) {
    put("top/a.txt", 1);
    put("top/locked/b.txt", 2);
    FaultInjector faults;
    std::int32_t result = 0;

    faults.failNth(Op::ListFolder, 2);  // "top/locked", after "top" itself
    EXPECT_EQ(list("top", true, &result), (std::vector<Listed>{{"top/a.txt", 1, false}}));
    EXPECT_EQ(result, 1);

    faults.failNth(Op::ListFolder, 1);  // "top" itself
    list("top", true, &result);
    EXPECT_EQ(result, -1);
}

// Listings beside SetKeys, entry reads and case-folded disk opens on other
// threads (run under TSan): each listing sees the table before or after a
// SetKeys, whole.
class ListFolderThreaded : public ListFolderTest {};

TEST_F(ListFolderThreaded, ListingBesideSetKeysAndReads) {
    KeyedArchive first(first_);
    std::atomic<bool> stop{false};
    std::thread keyer([&] {
        for (int i = 0; i < 50; ++i) first->SetKeys(test::kWord0, test::kWord1);
        stop = true;
    });
    std::thread reader([&] {
        char buffer[16];
        while (!stop) {
            const std::int32_t handle = zemOpen("levels/two.map", true);
            if (handle < 0) continue;
            EXPECT_EQ(zemRead(handle, buffer, sizeof buffer), 11);
            zemClose(handle);
        }
    });
    // A disk-first open of a loose name in other case: the case folding's
    // cache, beside the listing's own folder reads.
    std::thread folder([&] {
        while (!stop) {
            const std::int32_t handle = zemOpen("LEVELS/FOUR.MAP", false);
            EXPECT_GE(handle, 0);
            if (handle >= 0) zemClose(handle);
        }
    });
    while (!stop) {
        std::int32_t result = 0;
        list("levels", true, &result);
        // Three names from the archive, two from the disk, whichever table
        // the listing saw.
        EXPECT_EQ(result, 5);
    }
    keyer.join();
    reader.join();
    folder.join();
}

// A folder that a game saves into while it is listed: a thread writes
// temporary files, renames them over others and removes them, as saves do,
// while the listing runs again and again.  Every listing succeeds and holds
// each file that stays.
TEST_F(ListFolderThreaded, ChangingFolderListsEveryStableName) {
    constexpr int kStable = 8;
    std::vector<Listed> stable;
    for (int i = 0; i < kStable; ++i) {
        const std::string name = "saves/stable" + std::to_string(i) + ".dat";
        put(name, std::size_t(i + 1));
        stable.push_back({name, std::uint32_t(i + 1), false});
    }
    std::atomic<bool> stop{false};
    std::thread saver([&] {
        const std::vector<std::uint8_t> bytes = test::patternBytes(16);
        for (unsigned round = 0; !stop; ++round) {
            const std::string slot = "saves/slot" + std::to_string(round % 5) + ".dat";
            const std::string temporary = slot + ".tmp";
            disk_.write(temporary, bytes);
            std::error_code error;
            fs::rename(temporary, slot, error);
            if (round % 3 == 0) fs::remove(slot, error);
        }
    });
    int failures = 0;
    for (int round = 0; round < 3000 && failures < 5; ++round) {
        Collected c;
        const std::int32_t result = zemListFolder("saves", false, collect, &c);
        EXPECT_EQ(result, std::int32_t(c.names.size())) << "round " << round;
        std::vector<Listed> kept;
        for (const Listed& l : c.names)
            if (l.name.find("stable") != std::string::npos) kept.push_back(l);
        EXPECT_EQ(kept, stable) << "round " << round;
        if (result < 0 || kept != stable) ++failures;
    }
    stop = true;
    saver.join();
}

TEST(ListFolder, NullArgumentsFail) {
    EXPECT_EQ(zemListFolder(nullptr, false, collect, nullptr), -1);
    EXPECT_EQ(zemListFolder("", false, nullptr, nullptr), -1);
}

// What the first listing keeps of an archive's names is bounded by the
// distinct names, counted through the seam (where all of it comes from):
// at most twice their bytes and 72 bytes for each, and nothing for a record
// that repeats a name.  Nor does the listing allocate anything per record
// outside the seam.
TEST_F(ListFolderTest, ListingKeepsWhatItsDistinctNamesCost) {
    struct Case {
        const char* label;
        std::size_t distinct;    // names written
        std::uint32_t repeated;  // 0, or the table's copies of the first name
    } cases[] = {
        {"one 259-byte name in 200,000 records", 1, 200000},
        {"3,000 distinct names", 3000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<writer::EntrySource> entries;
        std::size_t nameBytes = 0;
        for (std::size_t i = 0; i < c.distinct; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "big/%06zu_", i);
            std::string full = name + std::string(259 - std::strlen(name) - 4, 'e') + ".bin";
            nameBytes += full.size();
            entries.push_back(entry(full, 3));
        }
        const std::string path = test::writeArchive(archives_, "big.zem", entries);
        if (c.repeated) test::repeatRecord(path, entries[0].name, c.repeated);
        KeyedArchive archive(path, true, test::Source::Memory);

        std::size_t kept = 0, peak = 0;
        int allocations = 0;
        std::int32_t result = 0;
        {
            FaultInjector faults;
            Collected listed;
            listed.stopAfter = 1;  // the archive's names are read all the same
            result = zemListFolder("big", false, collect, &listed);
            kept = faults.liveBytes();
            peak = faults.peakBytes();
            allocations = faults.calls(Op::New);
        }
        EXPECT_EQ(result, 1);
        const std::size_t bound = 2 * nameBytes + 72 * c.distinct + 1024;
        EXPECT_LE(kept, bound) << "kept";
        EXPECT_LE(peak, bound) << "at most";
        // The listing's own work (the names it reports, their order) is per
        // name listed; a record repeating a name adds nothing.
        EXPECT_LT(allocations, 64 + 16 * std::int64_t(c.distinct)) << "outside the seam";
        std::printf("[ listing  ] %s: %zu bytes kept (%.2f per name byte), at most %zu\n", c.label,
                    kept, double(kept) / double(nameBytes), peak);
        // Read once: a second listing and a stat read nothing.
        FaultInjector faults;
        Collected again;
        EXPECT_EQ(zemListFolder("big", false, collect, &again), std::int32_t(c.distinct));
        ZemStat st{};
        EXPECT_TRUE(zemStat(entries[0].name.c_str(), true, &st));
        EXPECT_EQ(faults.calls(Op::ReadAt), 0);
    }
}

}  // namespace
}  // namespace zem
