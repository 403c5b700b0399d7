// The folder walk of pack, --update, --patch-of and verify --against: a
// folder or file that cannot be read fails the command with its path and
// the system's reason and leaves every output as it was, or, with
// --skip-unreadable, is left out with a warning and listed in the summary.
//
// A folder whose path is longer than the system takes cannot be opened by
// any user, root included, so the walk's failure to descend is shown
// wherever the tests run; folders and files of mode 000 show it too when
// the tests do not run as root.
#if defined(ZEM_TOOL_PATH) && defined(ZEM_HAVE_WRITER) && !defined(_WIN32)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace zem::test {
namespace {

namespace fs = std::filesystem;

// A chain of folders under `parent` whose deepest path is longer than
// PATH_MAX: made one level at a time relative to the one above, and
// removed the same way (no call that takes the whole path can).
class TooDeepFolder {
public:
    explicit TooDeepFolder(const fs::path& parent) : parent_(parent) {
        int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
        fs::path path = parent;
        while (fd >= 0 && path.native().size() <= PATH_MAX) {
            if (::mkdirat(fd, kName.c_str(), 0755) != 0) break;
            const int next = ::openat(fd, kName.c_str(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
            path /= kName;
            ++levels_;
        }
        if (fd >= 0) ::close(fd);
        deepest_ = path;
    }
    ~TooDeepFolder() {
        for (; levels_ > 0; --levels_) {
            int fd = ::open(parent_.c_str(), O_RDONLY | O_DIRECTORY);
            for (int k = 1; fd >= 0 && k < levels_; ++k) {
                const int next = ::openat(fd, kName.c_str(), O_RDONLY | O_DIRECTORY);
                ::close(fd);
                fd = next;
            }
            if (fd < 0) return;
            ::unlinkat(fd, kName.c_str(), AT_REMOVEDIR);
            ::close(fd);
        }
    }
    bool made() const { return deepest_.native().size() > PATH_MAX; }

private:
    inline static const std::string kName = std::string(200, 'd');
    fs::path parent_, deepest_;
    int levels_ = 0;
};

// How the unreadable path is made, the name it goes by in the archive's
// terms (what the summary lists) and the system's reason.
struct Unreadable {
    const char* label;
    std::function<void(const fs::path& tree, std::unique_ptr<TooDeepFolder>& deep)> make;
    std::string reason;
    bool rootSeesIt;  // stops root too
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Unreadable& unreadable, std::ostream* out) { *out << unreadable.label; }

class WalkTest : public ::testing::TestWithParam<Unreadable> {
protected:
    TempDir dir;
    std::unique_ptr<TooDeepFolder> deep;  // removed before `dir`
    fs::path path(const std::string& leaf) const { return dir.path() / leaf; }
    ToolOutput run(const std::vector<std::string>& args) { return runTool(dir, args); }

    void SetUp() override {
        writeFile(path("tree/a.txt"), patternBytes(3000, 1));
        writeFile(path("tree/b.txt"), patternBytes(4000, 2));
        writeFile(path("tree/locked/c.txt"), patternBytes(5000, 3));
        // The archives made before the folder became unreadable.
        ASSERT_EQ(run({"pack", path("tree").string(), "-o", path("out.zem").string(), "-q"}).status,
                  0);
        fs::copy_file(path("out.zem"), path("base.zem"));
        if (!GetParam().rootSeesIt && ::geteuid() == 0)
            GTEST_SKIP() << "mode 000 does not stop root";
        GetParam().make(path("tree"), deep);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(path("tree/locked"), fs::perms::owner_all, ec);
        fs::permissions(path("tree/locked/c.txt"), fs::perms::owner_all, ec);
        deep.reset();
    }
};

// Every command that walks the folder fails, names the path with the
// system's reason, and leaves every output as it was.
TEST_P(WalkTest, FailsTheCommandAndLeavesTheOutputs) {
    const std::string tree = path("tree").string(), out = path("out.zem").string();
    const std::vector<std::uint8_t> before = readFile(out);
    const std::vector<std::vector<std::string>> commands = {
        {"pack", tree, "-o", out},
        {"pack", tree, "-o", out, "--update", out},
        {"pack", tree, "-o", path("patch.zem").string(), "--patch-of", path("base.zem").string()},
        {"verify", path("base.zem").string(), "--against", tree},
    };
    for (const auto& command : commands) {
        const ToolOutput r = run(command);
        const std::string shown = command[0] + " " + command.back();
        EXPECT_EQ(r.status, 2) << shown << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(GetParam().reason), std::string::npos) << shown << "\n" << r.err;
        EXPECT_EQ(readFile(out), before) << shown;
        EXPECT_FALSE(fs::exists(path("patch.zem"))) << shown;
    }
}

// --skip-unreadable packs the rest, warns of each path left out and lists
// them; a patch does not take what lay below it for deleted.
TEST_P(WalkTest, SkipUnreadableGoesOnAndSaysWhat) {
    const std::string tree = path("tree").string();
    ToolOutput r = run({"pack", tree, "-o", path("rest.zem").string(), "--skip-unreadable"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(GetParam().reason), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("skipped 1 path(s) that could not be read"), std::string::npos) << r.out;
    r = run({"list", path("rest.zem").string()});
    EXPECT_NE(r.out.find("a.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("b.txt"), std::string::npos) << r.out;

    r = run({"pack", tree, "-o", path("patch.zem").string(), "--patch-of",
             path("base.zem").string(), "--skip-unreadable"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("recorded as deleted"), std::string::npos) << r.out;

    r = run({"verify", path("base.zem").string(), "--against", tree, "--skip-unreadable"});
    EXPECT_EQ(r.err.find(" but not in the archive"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("skipped 1 path(s)"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, WalkTest,
    ::testing::Values(Unreadable{"FolderPastThePathLimit",
                                 [](const fs::path& tree, std::unique_ptr<TooDeepFolder>& deep) {
                                     // Inside locked/, beside c.txt, which stays readable.
                                     deep = std::make_unique<TooDeepFolder>(tree / "locked");
                                     ASSERT_TRUE(deep->made());
                                 },
                                 "File name too long", true},
                      Unreadable{"FolderOfMode000",
                                 [](const fs::path& tree, std::unique_ptr<TooDeepFolder>&) {
                                     fs::permissions(tree / "locked", fs::perms::none);
                                 },
                                 "Permission denied", false},
                      Unreadable{"FileOfMode000",
                                 [](const fs::path& tree, std::unique_ptr<TooDeepFolder>&) {
                                     fs::permissions(tree / "locked/c.txt", fs::perms::none);
                                 },
                                 "Permission denied", false}),
    [](const ::testing::TestParamInfo<Unreadable>& info) { return info.param.label; });

}  // namespace
}  // namespace zem::test

#endif
