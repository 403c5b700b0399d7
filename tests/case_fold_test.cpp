// Loose names found without regard to ASCII case: a host written for a
// system that ignores case opens "WAVS/AXE.WAV" where the disk has
// "wavs/axe.wav".  On Windows the system does this itself; the ties, the
// switch and the cache of folder listings are POSIX's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"
#include "zem.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "support/fault_injection.h"
#include "support/tool_run.h"
#endif

namespace zem {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The bytes of a file through zemOpen, or "<missing>".
std::string contentOf(const std::string& name) {
    const std::int32_t handle = zemOpen(name.c_str(), false);
    if (handle < 0) return "<missing>";
    char buffer[64];
    const std::int32_t n = zemRead(handle, buffer, sizeof buffer);
    zemClose(handle);
    return n < 0 ? "<unreadable>" : std::string(buffer, std::size_t(n));
}

void put(const TempDir& dir, const std::string& leaf, const std::string& text) {
    fs::create_directories((dir.path() / leaf).parent_path());
    dir.write(leaf, std::vector<std::uint8_t>(text.begin(), text.end()));
}

struct NameCase {
    const char* label;
    const char* asked;
    const char* expected;
};

TEST(CaseFold, MixedCaseTreeIsFoundWhateverTheCaseAsked) {
    TempDir dir;
    put(dir, "Wavs/Axe.wav", "axe");
    put(dir, "Wavs/deep/Sword.WAV", "sword");
    const std::string base = dir.path().string() + "/";
    const NameCase cases[] = {
        {"exact", "Wavs/Axe.wav", "axe"},
        {"all upper", "WAVS/AXE.WAV", "axe"},
        {"all lower", "wavs/axe.wav", "axe"},
        {"backslashes", "WAVS\\AXE.WAV", "axe"},
        {"three levels", "wavs/DEEP/sword.wav", "sword"},
        {"missing leaf", "WAVS/BOW.WAV", "<missing>"},
        {"missing folder", "SFX/AXE.WAV", "<missing>"},
        {"folder named as a file", "WAVS/AXE.WAV/X", "<missing>"},
        {"not ASCII case", "W\xC1VS/AXE.WAV", "<missing>"},
    };
    for (const NameCase& c : cases) EXPECT_EQ(contentOf(base + c.asked), c.expected) << c.label;
}

TEST(CaseFold, DeleteAndWriteFindExistingNamesAndCreateAsGiven) {
    TempDir dir;
    put(dir, "Saves/Slot1.dat", "old");
    const std::string base = dir.path().string() + "/";

    // Overwriting through another case writes the existing file.
    std::int32_t handle = zemOpenWrite((base + "SAVES/SLOT1.DAT").c_str(), ZEM_WRITE_TRUNCATE);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(zemWrite(handle, "new", 3), 3);
    EXPECT_TRUE(zemClose(handle));
    EXPECT_EQ(contentOf(base + "Saves/Slot1.dat"), "new");

    // The same through a temporary file: the commit replaces the old file.
    handle =
        zemOpenWrite((base + "saves/slot1.dat").c_str(), ZEM_WRITE_TRUNCATE | ZEM_WRITE_VIA_TEMP);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(zemWrite(handle, "newer", 5), 5);
    EXPECT_TRUE(zemClose(handle));
    EXPECT_EQ(contentOf(base + "Saves/Slot1.dat"), "newer");

    // A new file goes into the folder found, under the name as given.
    handle = zemOpenWrite((base + "SAVES/Slot2.DAT").c_str(), ZEM_WRITE_TRUNCATE);
    ASSERT_GE(handle, 0);
    EXPECT_TRUE(zemClose(handle));
    EXPECT_TRUE(fs::exists(dir.path() / "Saves" / "Slot2.DAT"));

    EXPECT_TRUE(zemDelete((base + "SAVES/SLOT1.DAT").c_str()));
    EXPECT_TRUE(zemDelete((base + "saves/slot2.dat").c_str()));
    EXPECT_FALSE(zemDelete((base + "SAVES/SLOT1.DAT").c_str()));
    EXPECT_TRUE(fs::is_empty(dir.path() / "Saves"));
}

#ifndef _WIN32

TEST(CaseFold, ExactNameWinsThenFirstInByteOrder) {
    TempDir dir;
    put(dir, "data/X.txt", "upper");
    put(dir, "data/x.txt", "lower");
    put(dir, "Lv/a.txt", "a");
    put(dir, "lV/b.txt", "b");
    const std::string base = dir.path().string() + "/";
    const NameCase cases[] = {
        {"exact upper", "data/X.txt", "upper"},
        {"exact lower", "data/x.txt", "lower"},
        {"tie: 'X' sorts before 'x'", "data/X.TXT", "upper"},
        {"tie through a folder", "DATA/x.TXT", "upper"},
        {"folder tie: 'Lv' is taken", "LV/a.txt", "a"},
        // One folder per component, no search of the others.
        {"folder tie: not in 'Lv'", "LV/b.txt", "<missing>"},
        {"exact folder 'lV' wins", "lV/B.TXT", "b"},
    };
    for (const NameCase& c : cases) EXPECT_EQ(contentOf(base + c.asked), c.expected) << c.label;
}

TEST(CaseFold, SwitchedOffNamesMustMatchExactly) {
    TempDir dir;
    put(dir, "Maps/One.map", "one");
    const std::string asked = dir.path().string() + "/MAPS/ONE.MAP";
    zemSetLooseCaseFold(false);
    EXPECT_EQ(contentOf(asked), "<missing>");
    EXPECT_FALSE(zemDelete(asked.c_str()));
    zemSetLooseCaseFold(true);
    EXPECT_EQ(contentOf(asked), "one");
}

// Switches the cache's change notices off for one scope (and empties the
// cache), as on a system that has none.
class NoChangeNotices {
public:
    NoChangeNotices() { platform::setCaseFoldNotices(false); }
    ~NoChangeNotices() { platform::setCaseFoldNotices(true); }
    NoChangeNotices(const NoChangeNotices&) = delete;
    NoChangeNotices& operator=(const NoChangeNotices&) = delete;
};

#ifdef __linux__
constexpr bool kNotices = true;
#else
constexpr bool kNotices = false;
#endif

// Where change notices watch every cached folder, a change is seen at once.
// Without them a listing read while the folder's times were less than two
// seconds old is not kept (file system clocks are coarse), so the test waits
// that long once, and then only the folders' times tell a change: the
// change time where the modification time was put back.
void expectCachedListingFollowsChanges(bool notices) {
    TempDir dir;
    put(dir, "Levels/One.map", "one");
    if (!notices) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const std::string base = dir.path().string() + "/";
    test::FaultInjector counted;  // fails nothing: counts the cache's calls

    const std::uint64_t before = platform::caseFoldListings();
    EXPECT_EQ(contentOf(base + "LEVELS/ONE.MAP"), "one");
    const std::uint64_t listed = platform::caseFoldListings() - before;
    EXPECT_GE(listed, 1u);
    EXPECT_EQ(contentOf(base + "levels/one.map"), "one");
    EXPECT_EQ(contentOf(base + "LEVELS/NONE.MAP"), "<missing>");
    EXPECT_EQ(platform::caseFoldListings() - before, listed) << "a quiet folder is listed once";
    if (notices)
        EXPECT_GT(counted.calls(test::Op::WatchFolder), 0) << "the folders are watched";
    else
        EXPECT_EQ(counted.calls(test::Op::WatchFolder), 0) << "a folder was watched";

    // A file added, with the folder's modification time put back as it was:
    // the change time still tells the cached listing is stale.
    struct stat st;
    ASSERT_EQ(::stat((base + "Levels").c_str(), &st), 0);
    put(dir, "Levels/Two.map", "two");
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (base + "Levels").c_str(), times, 0), 0);
    EXPECT_EQ(contentOf(base + "LEVELS/TWO.MAP"), "two");

    // A renamed file is found under its new name only.
    fs::rename(dir.path() / "Levels" / "One.map", dir.path() / "Levels" / "Uno.map");
    EXPECT_EQ(contentOf(base + "LEVELS/ONE.MAP"), "<missing>");
    EXPECT_EQ(contentOf(base + "LEVELS/UNO.MAP"), "one");

    // The folder itself replaced by another of other case: the listings
    // below the old one go with it.
    fs::rename(dir.path() / "Levels", dir.path() / "Gone");
    put(dir, "levels/Uno.MAP", "new");
    EXPECT_EQ(contentOf(base + "LEVELS/UNO.MAP"), "new");
    EXPECT_EQ(contentOf(base + "LEVELS/TWO.MAP"), "<missing>");
}

TEST(CaseFold, CachedListingIsReusedUntilTheFolderChanges) {
    expectCachedListingFollowsChanges(kNotices);
}

TEST(CaseFold, WithoutChangeNoticesTheFolderTimesTellAChange) {
    NoChangeNotices off;
    expectCachedListingFollowsChanges(false);
}

// At 512 listings the cache starts over: a folder listed before is listed
// again on its next lookup, with its watch placed again, so that a change
// made afterwards is seen.
TEST(CaseFold, FullCacheStartsOverAndStillSeesChanges) {
    TempDir dir;
    put(dir, "Keep/Old.txt", "old");
    constexpr int kFolders = 520;  // more than the cache holds
    for (int i = 0; i < kFolders; ++i) put(dir, "F" + std::to_string(i) + "/a.txt", "a");
    if (!kNotices) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const std::string base = dir.path().string() + "/";

    EXPECT_EQ(contentOf(base + "KEEP/OLD.TXT"), "old");
    const std::uint64_t before = platform::caseFoldListings();
    EXPECT_EQ(contentOf(base + "KEEP/OLD.TXT"), "old");
    EXPECT_EQ(platform::caseFoldListings(), before) << "the listing was not kept";

    for (int i = 0; i < kFolders; ++i)
        ASSERT_EQ(contentOf(base + "f" + std::to_string(i) + "/A.TXT"), "a") << i;
    const std::uint64_t filled = platform::caseFoldListings();
    EXPECT_GE(filled - before, std::uint64_t(kFolders));
    EXPECT_EQ(contentOf(base + "KEEP/OLD.TXT"), "old");
    EXPECT_GT(platform::caseFoldListings(), filled) << "the first listing outlived the cache";

    put(dir, "Keep/New.txt", "new");
    EXPECT_EQ(contentOf(base + "KEEP/NEW.TXT"), "new");
}

// A forked child shares its parent's queue of change notices: reading it
// would take the notices the parent waits for.  The child starts over with
// an empty cache of its own, and the parent still sees the change.
TEST(CaseFold, ForkedChildStartsOverAndLeavesTheParentsNotices) {
    TempDir dir;
    put(dir, "Dir/Old.txt", "old");
    const std::string base = dir.path().string() + "/";
    EXPECT_EQ(contentOf(base + "DIR/OLD.TXT"), "old");  // lists and watches "Dir"
    put(dir, "Dir/New.txt", "new");                     // a notice for the parent

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::uint64_t before = platform::caseFoldListings();
        const bool found = contentOf(base + "DIR/NEW.TXT") == "new";
        const bool listed = platform::caseFoldListings() > before;
        ::_exit(found && listed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child did not find the new name in a listing of its own";
    EXPECT_EQ(contentOf(base + "DIR/NEW.TXT"), "new") << "the parent's notice was taken";
}

// Relative names are resolved from the working folder; a change of it is
// noticed although nothing on disk changed.
TEST(CaseFold, RelativeNamesFollowTheWorkingFolder) {
    TempDir first, second;
    put(first, "Data/A.txt", "first");
    put(second, "data/b.TXT", "second");
    const fs::path previous = fs::current_path();
    fs::current_path(first.path());
    EXPECT_EQ(contentOf("DATA/A.TXT"), "first");
    EXPECT_EQ(contentOf("DATA/B.TXT"), "<missing>");
    fs::current_path(second.path());
    EXPECT_EQ(contentOf("DATA/B.TXT"), "second");
    EXPECT_EQ(contentOf("DATA/A.TXT"), "<missing>");
    fs::current_path(previous);
}

// Once the listings of the working folder and those below it are cached,
// every change since must show to relative names, exact or in other case.
TEST(CaseFold, RelativeNamesSeeEveryChangeBelowCachedListings) {
    TempDir dir;
    put(dir, "Data/A.txt", "a");
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_EQ(contentOf("DATA/A.TXT"), "a");  // lists "." and "Data"
    EXPECT_EQ(contentOf("DATA/A.TXT"), "a");  // found from the listings
    EXPECT_EQ(contentOf("DATA/NEW.TXT"), "<missing>");
    EXPECT_EQ(contentOf("NEW.TXT"), "<missing>");

    put(dir, "Data/new.txt", "new below");
    EXPECT_EQ(contentOf("DATA/NEW.TXT"), "new below");
    put(dir, "NEW.TXT", "new here");
    EXPECT_EQ(contentOf("NEW.TXT"), "new here");
    // A folder named exactly as asked now stands beside "Data": it wins.
    put(dir, "DATA/A.TXT", "exact");
    EXPECT_EQ(contentOf("DATA/A.TXT"), "exact");
    fs::remove_all(dir.path() / "DATA");
    EXPECT_EQ(contentOf("DATA/A.TXT"), "a");
    fs::remove(dir.path() / "Data" / "A.txt");
    EXPECT_EQ(contentOf("DATA/A.TXT"), "<missing>");
    EXPECT_EQ(contentOf("Data/../Data/new.txt"), "new below");
    fs::current_path(previous);
}

// Makes `folder` the working folder for one scope.
class WorkingFolder {
public:
    explicit WorkingFolder(const fs::path& folder) : previous_(fs::current_path()) {
        fs::current_path(folder);
    }
    ~WorkingFolder() { fs::current_path(previous_); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    fs::path previous_;
};

// Leaves one name out of every folder listing the cache reads while it
// exists, as a listing read before that file appeared would; the cache is
// emptied before and after.
class ListingsWithout {
public:
    explicit ListingsWithout(const char* hidden) {
        hidden_ = hidden;
        platform::setCaseFoldNotices(true);
        platform::io().readFolderNames = &readWithout;
    }
    ~ListingsWithout() {
        platform::io().readFolderNames = platform::systemIo().readFolderNames;
        platform::setCaseFoldNotices(true);
    }
    ListingsWithout(const ListingsWithout&) = delete;
    ListingsWithout& operator=(const ListingsWithout&) = delete;

private:
    struct Visit {
        platform::NameVisitor visit;
        void* context;
    };
    static platform::NamesResult readWithout(const char* folder, platform::NameVisitor visit,
                                             void* context,
                                             platform::FolderStatus* status) noexcept {
        Visit inner{visit, context};
        return platform::systemIo().readFolderNames(
            folder,
            [](const char* name, void* c) noexcept {
                const auto& outer = *static_cast<const Visit*>(c);
                return std::strcmp(name, hidden_) == 0 || outer.visit(name, outer.context);
            },
            &inner, status);
    }
    static inline const char* hidden_ = nullptr;
};

// A listing is only asked which spelling a name has on disk: the name as
// given is opened first, even when fresh listings of its folders, watched
// and unchanged, say it is not there.
TEST(CaseFold, ExactNameIsTriedBeforeListingsThatLackIt) {
    TempDir dir;
    put(dir, "Data/Old.txt", "old");
    put(dir, "Data/Late.txt", "late");
    ListingsWithout hidden("Late.txt");
    WorkingFolder inside(dir.path());
    const std::string absolute = dir.path().string() + "/Data/Late.txt";
    // Lists "." and "Data" for the relative names, the folder and "Data"
    // for the absolute one; the listings lack the name.
    EXPECT_EQ(contentOf("DATA/LATE.TXT"), "<missing>");
    EXPECT_EQ(contentOf(dir.path().string() + "/DATA/LATE.TXT"), "<missing>");
    EXPECT_EQ(contentOf("DATA/OLD.TXT"), "old");

    for (const std::string& name : {std::string("Data/Late.txt"), absolute}) {
        EXPECT_EQ(contentOf(name), "late") << name;
        ZemStat st{};
        EXPECT_TRUE(zemStat(name.c_str(), false, &st)) << name;
        EXPECT_EQ(st.size, 4u) << name;
    }
}

#ifdef ZEM_LATE_FILE_FS
// Why FUSE cannot be mounted here; empty when it can.
std::string fuseMissing() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    if (std::system("command -v fusermount3 >/dev/null 2>&1") != 0)
        return "fusermount3 is not installed (Debian's fuse3)";
    return {};
}

// late_file_fs mounted at `mountpoint` while it exists: data/old.txt, and
// data/late.txt once the file `trigger` exists.
class LateFileMount {
public:
    LateFileMount(const fs::path& mountpoint, const fs::path& trigger, const fs::path& err)
        : mountpoint_(mountpoint), err_(err) {
        fs::create_directories(mountpoint_);
        pid_ = test::startProgram(ZEM_LATE_FILE_FS, {mountpoint_.string(), trigger.string()},
                                  "/dev/null", err_);
        for (int i = 0; i < 1000 && !ready() && running(); ++i) usleep(10000);
    }
    ~LateFileMount() {
        if (running()) unmount();
        for (int i = 0; i < 500 && running(); ++i) usleep(10000);
        if (running()) {  // never left behind, whatever the test found
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            unmount();
        }
    }
    LateFileMount(const LateFileMount&) = delete;
    LateFileMount& operator=(const LateFileMount&) = delete;

    bool ready() const {
        struct stat at {
        }, above{};
        return ::stat(mountpoint_.c_str(), &at) == 0 &&
               ::stat(mountpoint_.parent_path().c_str(), &above) == 0 && at.st_dev != above.st_dev;
    }
    std::string err() const {
        std::ifstream in(err_);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

private:
    bool running() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }
    void unmount() const {
        (void)std::system(("fusermount3 -u '" + mountpoint_.string() + "' 2>/dev/null").c_str());
    }
    fs::path mountpoint_, err_;
    pid_t pid_ = -1;
};

// A FUSE folder gains a file that no change notice reports, as folders of
// network and FUSE file systems changed from elsewhere do: once the file is
// there, its exact name finds it at once, and so does any other spelling,
// since listings of such folders are checked against the folder's times at
// each use instead of waiting for a notice.
TEST(CaseFold, FileAppearingOnAFuseFolderIsFoundByAnySpelling) {
    const std::string missing = fuseMissing();
    if (!missing.empty()) GTEST_SKIP() << "FUSE cannot be mounted: " << missing;
    TempDir dir;
    const fs::path trigger = dir.path() / "late.txt appears";
    LateFileMount mount(dir.path() / "mnt", trigger, dir.path() / "fs-stderr");
    ASSERT_TRUE(mount.ready()) << "late_file_fs did not mount: " << mount.err();
    WorkingFolder inside(dir.path() / "mnt");
    const std::string absolute = (dir.path() / "mnt").string() + "/";
    // Exact names first: a lookup in other case reads the listing afresh.
    const std::string names[] = {"data/late.txt", absolute + "data/late.txt", "DATA/LATE.TXT",
                                 absolute + "Data/Late.Txt"};

    // Lists the mount's root and data/, relative and absolute.
    EXPECT_EQ(contentOf("DATA/OLD.TXT"), "old");
    EXPECT_EQ(contentOf(absolute + "DATA/OLD.TXT"), "old");
    for (const std::string& name : names) EXPECT_EQ(contentOf(name), "<missing>") << name;

    put(dir, trigger.filename().string(), "");
    for (const std::string& name : names) EXPECT_EQ(contentOf(name), "late") << name;
}
#endif

// The cache reads its folders as the listing does: names that cannot be
// examined (a dangling link) and names that come and go while the folder
// is read do not make a read fail, so a name in other case stays found
// while a thread saves into its folder again and again.
TEST(CaseFoldThreaded, FolderChangingWhileCachedKeepsStableNamesFound) {
    TempDir dir;
    put(dir, "Saves/Stable.dat", "stable");
    fs::create_symlink("nowhere", dir.path() / "Saves" / "dangling");
    const std::string base = dir.path().string() + "/";
    std::atomic<bool> stop{false};
    std::thread saver([&] {
        for (unsigned round = 0; !stop; ++round) {
            const std::string slot = "Saves/Slot" + std::to_string(round % 5) + ".dat";
            put(dir, slot + ".tmp", "save");
            std::error_code error;
            fs::rename(dir.path() / (slot + ".tmp"), dir.path() / slot, error);
            if (round % 3 == 0) fs::remove(dir.path() / slot, error);
        }
    });
    const std::uint64_t before = platform::caseFoldListings();
    int failures = 0;
    for (int round = 0; round < 2000 && failures < 5; ++round) {
        const std::string found = contentOf(base + "SAVES/STABLE.DAT");
        EXPECT_EQ(found, "stable") << "round " << round;
        if (found != "stable") ++failures;
    }
    stop = true;
    saver.join();
    EXPECT_GT(platform::caseFoldListings() - before, 1u) << "the folder was listed again";
}

#endif

}  // namespace
}  // namespace zem
