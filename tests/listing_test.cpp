// zemListFolder: names under a folder from two archives and the disk, each
// once, from where an archive-first zemOpen would take it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "support/archive_fixture.h"
#include "support/fault_injection.h"
#include "zem.h"

namespace zem {
namespace {

namespace fs = std::filesystem;
using test::entry;
using test::FaultInjector;
using test::KeyedArchive;
using test::Op;
using test::TempDir;

struct Listed {
    std::string name;
    std::uint32_t size;
    bool inArchive;
    bool operator==(const Listed&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Listed& l) {
    return out << l.name << ':' << l.size << (l.inArchive ? ":archive" : ":disk");
}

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
        faults.cutFileAt(state().archives.front().handle, 20);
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

TEST(ListFolder, NullArgumentsFail) {
    EXPECT_EQ(zemListFolder(nullptr, false, collect, nullptr), -1);
    EXPECT_EQ(zemListFolder("", false, nullptr, nullptr), -1);
}

}  // namespace
}  // namespace zem
