// zem extract writes files on two threads.  Run as a child process (built
// with ThreadSanitizer in the tsan stage, which stops the child at the first
// race): many entries, refusals found by the main thread and by the writing
// threads, and a fatal problem midway.  The messages must come in entry
// order and end at the fatal one, and no temporary file may be left.
#if defined(ZEM_TOOL_PATH) && defined(ZEM_HAVE_WRITER) && defined(__linux__)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "writer/archive_writer.h"

namespace zem::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> contentOf(const std::string& name) {
    std::vector<std::uint8_t> bytes(name.begin(), name.end());
    bytes.resize(100 + name.size() * 7 % 900, std::uint8_t(name.size()));
    return bytes;
}

std::string numbered(const char* folder, int i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s/f%03d", folder, i);
    return name;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

// A folder in which no file can be made, root or not: immutable when the
// system lets us mark it so, else without write permission.  Unmarked on
// destruction so that the test's folder can be removed.
class ClosedFolder {
public:
    explicit ClosedFolder(const fs::path& path) : path_(path) {
        fs::create_directories(path);
        fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (fd_ >= 0 && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            immutable_ = ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (!immutable_) ::chmod(path.c_str(), 0555);
    }
    ~ClosedFolder() {
        int flags = 0;
        if (immutable_ && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        ::chmod(path_.c_str(), 0755);
        if (fd_ >= 0) ::close(fd_);
    }
    ClosedFolder(const ClosedFolder&) = delete;
    ClosedFolder& operator=(const ClosedFolder&) = delete;
    // False when files can be made in it after all.
    bool closed() const {
        const fs::path probe = path_ / "probe";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) return true;
        ::close(fd);
        fs::remove(probe);
        return false;
    }

private:
    fs::path path_;
    int fd_ = -1;
    bool immutable_ = false;
};

TEST(ToolExtractThreaded, ReportsInEntryOrderAndStopsAtAFolderThatCannotBeWritten) {
    TempDir dir;
    const fs::path out = dir.path() / "out";
    std::vector<writer::EntrySource> entries;
    auto add = [&](const std::string& name) { entries.push_back({name, contentOf(name), 0, {}}); };
    for (int i = 0; i < 400; ++i) {
        add(numbered("a", i));
        add(numbered("z", i));
    }
    add("a/f050/../../../up");  // refused by its name, on the main thread
    add("a\\f100");             // the file of a/f100, seen taken when linked
    add("b/taken");             // stands in the destination already
    for (int i = 0; i < 10; ++i) add(numbered("m", i));  // m cannot be written
    ASSERT_TRUE(writer::writeArchive(dir.file("a.zem"), entries, {}).ok);

    fs::create_directories(out / "b");
    { std::ofstream(out / "b" / "taken") << "old"; }
    ClosedFolder closed(out / "m");
    if (!closed.closed()) GTEST_SKIP() << "cannot make a folder that refuses new files";

    const ToolOutput r = runTool(dir, {"extract", dir.file("a.zem"), "-C", out.string(), "-q"});
    EXPECT_EQ(r.status, 2) << r.err;
    const std::vector<std::string> got = lines(r.err);
    ASSERT_EQ(got.size(), 4u) << r.err;
    EXPECT_EQ(got[0], "zem: a/f050/../../../up: refused: climbs out through '..'");
    EXPECT_EQ(got[1], "zem: a\\f100: refused: " + out.string() +
                          "/a/f100 exists (--overwrite replaces it)");
    EXPECT_EQ(got[2], "zem: b/taken: refused: " + out.string() +
                          "/b/taken exists (--overwrite replaces it)");
    EXPECT_EQ(got[3].rfind("zem: cannot write into " + out.string() + "/m: ", 0), 0u) << got[3];

    // Every entry before the stop is there; any after it that a writing
    // thread finished is whole; nothing else, no temporary file, is left.
    for (int i = 0; i < 400; ++i) {
        const std::string name = numbered("a", i);
        EXPECT_EQ(readFile((out / name).string()), contentOf(name)) << name;
    }
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().lexically_relative(out).generic_string();
        if (name == "b/taken") continue;
        EXPECT_TRUE(name.rfind("a/f", 0) == 0 || name.rfind("z/f", 0) == 0) << name;
        EXPECT_EQ(readFile(e.path().string()), contentOf(name)) << name;
    }
    EXPECT_TRUE(fs::is_empty(out / "m"));
}

// Queued entries hold their folders open.  Folders are made one at a time,
// with nothing queued, but folders that exist already are not: replacing a
// thousand files in a thousand folders must not run out of descriptors at a
// limit of 512.
TEST(ToolExtractThreaded, ManyFoldersOfOneFileStayWithinTheOpenFileLimit) {
    TempDir dir;
    std::vector<writer::EntrySource> entries;
    for (int i = 0; i < 1000; ++i) {
        const std::string name = numbered("d", i) + "/one";
        entries.push_back({name, contentOf(name), 0, {}});
    }
    ASSERT_TRUE(writer::writeArchive(dir.file("a.zem"), entries, {}).ok);
    for (const auto& e : entries) {
        fs::create_directories(fs::path(dir.file("out/" + e.name)).parent_path());
        dir.write("out/" + e.name, {'o', 'l', 'd'});
    }
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);  // the child inherits it
    const ToolOutput r =
        runTool(dir, {"extract", dir.file("a.zem"), "-C", dir.file("out"), "-q", "--overwrite"});
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& e : entries) EXPECT_EQ(readFile(dir.file("out/" + e.name)), e.bytes) << e.name;
}

}  // namespace
}  // namespace zem::test

#endif
