// zem pack's output as a whole: the join of --append-to goes through a
// private temporary like every output (a link planted at a fixed name is
// never followed); an output, one file or a set of parts, is written by one
// run at a time (a second one fails at once with a message, or waits with
// --wait; a run killed outright leaves no lock behind); and an interrupted
// pack of hundreds of parts leaves none of their temporary files.
#if defined(ZEM_TOOL_PATH) && defined(ZEM_HAVE_WRITER) && !defined(_WIN32)

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace zem::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using FileSet = std::map<std::string, Bytes>;  // leaf name -> bytes

FileSet filesIn(const fs::path& folder) {
    FileSet set;
    if (!fs::exists(folder)) return set;
    for (const auto& e : fs::directory_iterator(folder))
        set[e.path().filename().string()] = readFile(e.path().string());
    return set;
}

std::vector<std::string> temporariesIn(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(".tmp")) found.push_back(name);
    }
    return found;
}

int waitFor(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

class PackOutputTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path path(const std::string& leaf) const { return dir.path() / leaf; }
    ToolOutput run(const std::vector<std::string>& args) { return runTool(dir, args); }

    // A tree that --best on one job takes a few seconds to pack.
    void makeSlowTree(const fs::path& root) {
        std::string text;
        for (std::uint64_t i = 0; text.size() < (4u << 20); ++i)
            text += "line " + std::to_string(i * 7919 % 100003) + " of a long text\n";
        // In pieces that each fit a part of 512 KiB.
        for (std::size_t at = 0, k = 0; at < text.size(); at += 256u << 10, ++k)
            writeFile(
                root / ("text" + std::to_string(k) + ".txt"),
                Bytes(text.begin() + std::ptrdiff_t(at),
                      text.begin() + std::ptrdiff_t(std::min(text.size(), at + (256u << 10)))));
        writeFile(root / "noise.bin", patternBytes(400000, 3));
    }
    std::vector<std::string> packArgs(const fs::path& tree, const fs::path& out,
                                      std::vector<std::string> options) {
        std::vector<std::string> args = {"pack",   tree.string(), "-o", out.string(),
                                         "--best", "--jobs",      "1",  "-q"};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }
    // Waits until a pack onto `folder` has made its first temporary file.
    bool startedIn(const fs::path& folder) {
        for (int i = 0; i < 4000; ++i) {
            if (!temporariesIn(folder).empty()) return true;
            usleep(2000);
        }
        return false;
    }
};

// The join once went through "<output>.join.tmp", opened for writing
// whatever stood there: a link planted at that name made the pack write
// through it.  Now the link and its target stay as they were, and the
// output is the program and then the very archive a plain pack writes.
TEST_F(PackOutputTest, TheJoinWritesNoFileButItsOwnTemporary) {
    writeFile(path("src/readme.txt"), Bytes(5000, 'r'));
    writeFile(path("src/data.bin"), patternBytes(70000, 4));
    const Bytes program = patternBytes(300000, 9);
    writeFile(path("game"), program);
    fs::permissions(path("game"), fs::perms::owner_exec, fs::perm_options::add);
    const Bytes precious = {'m', 'i', 'n', 'e'};
    writeFile(path("out/precious"), precious);
    fs::create_symlink(path("out/precious"), path("out/game.exe.join.tmp"));

    const fs::path joined = path("out/game.exe"), alone = path("alone.zem");
    const ToolOutput r = run({"pack", path("src").string(), "-o", joined.string(), "--append-to",
                              path("game").string(), "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(run({"pack", path("src").string(), "-o", alone.string(), "-q"}).status, 0);
    Bytes expected = program;
    const Bytes archive = readFile(alone.string());
    expected.insert(expected.end(), archive.begin(), archive.end());
    EXPECT_EQ(readFile(joined.string()), expected);
    EXPECT_EQ(readFile(path("out/precious").string()), precious);
    EXPECT_TRUE(fs::is_symlink(path("out/game.exe.join.tmp")));
    EXPECT_NE(fs::status(joined).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(temporariesIn(path("out")), std::vector<std::string>{"game.exe.join.tmp"});
}

// A second pack onto an output that a first one is writing: it fails at
// once and names the reason, and the first one's file or set of parts is
// there whole when it ends; with --wait it waits, and its own set replaces
// the first one's whole.  Without the hold, the second run overwrote the
// first one's parts and removed others as stale, and both reported success.
TEST_F(PackOutputTest, AnOutputIsWrittenByOneRunAtATime) {
    makeSlowTree(path("slow"));
    for (int i = 0; i < 6; ++i)
        writeFile(path("small/" + std::to_string(i)), patternBytes(9000, i));
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"--split", "512K"}}) {
        fs::remove_all(path("ref"));
        fs::create_directories(path("ref/slow"));
        fs::create_directories(path("ref/small"));
        for (const char* tree : {"slow", "small"}) {
            const ToolOutput r = run(packArgs(path(tree), path("ref") / tree / "set.zem", options));
            ASSERT_EQ(r.status, 0) << tree << ": " << r.err;
        }
        const FileSet slowSet = filesIn(path("ref/slow")), smallSet = filesIn(path("ref/small"));
        if (!options.empty()) {
            ASSERT_GT(slowSet.size(), smallSet.size());
        }
        for (bool wait : {false, true}) {
            const std::string label =
                (options.empty() ? "one file" : "parts") + std::string(wait ? ", --wait" : "");
            fs::remove_all(path("out"));
            fs::create_directories(path("out"));
            const pid_t first = startTool(packArgs(path("slow"), path("out/set.zem"), options));
            ASSERT_GT(first, 0);
            ASSERT_TRUE(startedIn(path("out"))) << label;
            std::vector<std::string> second = options;
            if (wait) second.push_back("--wait");
            const ToolOutput r = run(packArgs(path("small"), path("out/set.zem"), second));
            const int firstStatus = waitFor(first);
            EXPECT_TRUE(exitedWith(firstStatus, 0)) << label << ": " << firstStatus;
            if (wait) {
                EXPECT_EQ(r.status, 0) << label << ": " << r.err;
                EXPECT_TRUE(filesIn(path("out")) == smallSet) << label;
            } else {
                EXPECT_EQ(r.status, 2) << label;
                EXPECT_NE(r.err.find("set.zem is being written by another run"), std::string::npos)
                    << label << ": " << r.err;
                EXPECT_TRUE(filesIn(path("out")) == slowSet) << label;
            }
        }
    }
}

// A run killed outright while it holds the output leaves no lock: the next
// run goes ahead and removes the lock file it left.
TEST_F(PackOutputTest, APackKilledWhileItHoldsTheOutputLeavesNoLock) {
    makeSlowTree(path("slow"));
    writeFile(path("small/one"), patternBytes(9000, 1));
    fs::create_directories(path("out"));
    const pid_t first = startTool(packArgs(path("slow"), path("out/set.zem"), {}));
    ASSERT_GT(first, 0);
    ASSERT_TRUE(startedIn(path("out")));
    kill(first, SIGKILL);
    waitFor(first);
    for (const std::string& name : temporariesIn(path("out"))) fs::remove(path("out") / name);
    EXPECT_TRUE(fs::exists(path("out/set.zem.lock")));
    const ToolOutput second = run(packArgs(path("small"), path("out/set.zem"), {}));
    EXPECT_EQ(second.status, 0) << second.err;
    std::vector<std::string> names;
    for (const auto& [name, bytes] : filesIn(path("out"))) names.push_back(name);
    EXPECT_EQ(names, std::vector<std::string>{"set.zem"});
}

// Every signal that ends a pack removes every temporary file, however many
// parts are waiting for their names (the cleanup once had 64 places).
TEST_F(PackOutputTest, AnInterruptedPackOfHundredsOfPartsLeavesNoTemporary) {
    // One file that does not compress to a part of 4 KiB; the tree packs
    // into 900 parts.
    for (int i = 0; i < 900; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f/%04d.bin", i);
        writeFile(path("src") / name, patternBytes(3000, std::uint32_t(i) + 1));
    }
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        fs::remove_all(path("out"));
        fs::create_directories(path("out"));
        const pid_t pid =
            startTool({"pack", path("src").string(), "-o", path("out/set.zem").string(), "--split",
                       "4K", "--jobs", "1", "-q"});
        ASSERT_GT(pid, 0);
        std::size_t waiting = 0;
        for (int i = 0; i < 20000 && waiting < 150; ++i) {
            waiting = temporariesIn(path("out")).size();
            usleep(500);
        }
        kill(pid, signal);
        const int status = waitFor(pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
            << signal << ": the pack ended with " << status << " after " << waiting
            << " temporaries";
        EXPECT_GE(waiting, 150u) << signal;
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(path("out")))
            left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{}) << signal;
    }
}

}  // namespace
}  // namespace zem::test

#endif
