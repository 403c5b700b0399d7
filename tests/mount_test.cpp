// zem mount, run as a user runs it: archives mounted with FUSE and read with
// the system's own tools (diff, stat, read), against extractions and
// `zem list`.  Skipped, with the reason, where FUSE cannot be used; on
// Windows only the refusal is checked.
#if defined(ZEM_TOOL_PATH) && defined(ZEM_HAVE_WRITER)

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/tool_run.h"

#ifdef __linux__
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "writer/archive_writer.h"
#endif

namespace zem::test {
namespace {

#ifdef _WIN32
TEST(ToolMount, SaysFuseIsMissingInOneLine) {
    TempDir dir;
    const ToolOutput r = runTool(dir, {"mount", dir.file("a.zem"), dir.file("mnt")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.find("zem: mount: FUSE is not available"), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}
#endif

#ifdef __linux__
namespace fs = std::filesystem;

bool mounted(const fs::path& mountpoint) {
    struct stat at {
    }, above{};
    return ::stat(mountpoint.c_str(), &at) == 0 &&
           ::stat(mountpoint.parent_path().c_str(), &above) == 0 && at.st_dev != above.st_dev;
}

// The processes whose command line names `word` (the mount point: unique
// to a test).
std::vector<pid_t> processesNaming(const std::string& word) {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(in)), {});
        if (line.find(word) != std::string::npos && line.find("mount") != std::string::npos)
            found.push_back(pid_t(std::stoi(pid)));
    }
    return found;
}

int fusermountU(const fs::path& mountpoint) {
    return std::system(("fusermount3 -u '" + mountpoint.string() + "' 2>/dev/null").c_str());
}

// `zem mount -f ...` running as a child, its standard error in a file.
class Mount {
public:
    Mount(const TempDir& dir, std::vector<std::string> args, fs::path mountpoint)
        : mountpoint_(std::move(mountpoint)), err_(dir.path() / "mount-stderr") {
        fs::create_directories(mountpoint_);
        std::vector<std::string> all = {"mount", "-f"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(mountpoint_.string());
        pid_ = startTool(all, "/dev/null", err_);
        for (int i = 0; i < 1000 && !mounted(mountpoint_) && running(); ++i) usleep(10000);
    }
    ~Mount() {
        if (pid_ > 0) unmount();
    }
    bool ready() { return mounted(mountpoint_); }
    std::string err() const {
        std::ifstream in(err_);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // Ends the mount with fusermount3 -u, or with `signal`; returns the
    // tool's exit status (-1 when it did not exit by itself).
    int unmount(int signal = 0) {
        if (running()) {
            if (signal)
                kill(pid_, signal);
            else
                fusermountU(mountpoint_);
        }
        for (int i = 0; i < 500 && running(); ++i) usleep(10000);
        if (running()) {  // never left hanging, whatever the test found
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            fusermountU(mountpoint_);
            pid_ = -1;
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

private:
    // Whether the tool still runs; reaps it (keeping its status) when not.
    bool running() {
        if (pid_ <= 0 || reaped_) return false;
        const pid_t r = waitpid(pid_, &status_, WNOHANG);
        reaped_ = r == pid_;
        return r == 0;
    }
    fs::path mountpoint_, err_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// Why the mount cannot be tried here; empty when it can.
std::string fuseMissing() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    if (std::system("command -v fusermount3 >/dev/null 2>&1") != 0)
        return "fusermount3 is not installed (Debian's fuse3)";
    return {};
}

std::string shellQuote(const fs::path& p) { return "'" + p.string() + "'"; }

// Reads a whole file through read(2); false with `error` set on a failure.
bool readAll(const fs::path& path, std::vector<std::uint8_t>& bytes, int& error) {
    bytes.clear();
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        error = errno;
        return false;
    }
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            error = errno;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return true;
}

class ToolMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = fuseMissing();
        if (!missing.empty()) GTEST_SKIP() << "zem mount not tried: " << missing;
    }
    TempDir dir;
    fs::path path(const std::string& leaf) const { return dir.path() / leaf; }
    ToolOutput run(const std::vector<std::string>& args) { return runTool(dir, args); }
    // Mounts, or skips the test when this build of the tool has no FUSE.
    std::unique_ptr<Mount> mount(const std::vector<std::string>& args,
                                 const std::string& leaf = "mnt") {
        auto m = std::make_unique<Mount>(dir, args, path(leaf));
        if (!m->ready() && m->err().find("not available in this build") != std::string::npos) {
            m->unmount();
            return nullptr;
        }
        return m;
    }

    // A base tree (text, an empty file, sizes at block boundaries, nested
    // folders) and a patch that changes one file and adds another.
    void packBaseAndPatch() {
        std::string text;
        for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i * 7 % 101) + "\n";
        writeFile(path("base/readme.txt"), std::vector<std::uint8_t>(text.begin(), text.end()));
        writeFile(path("base/empty"), {});
        writeFile(path("base/Data/block.bin"), patternBytes(32768, 4));
        writeFile(path("base/Data/deep/er/one-more.bin"), patternBytes(32769, 5));
        writeFile(path("base/Data/noise.bin"), patternBytes(200000, 3));
        writeFile(path("patch/Data/noise.bin"), patternBytes(1000, 8));
        writeFile(path("patch/Data/new.txt"), {'n', 'e', 'w'});
        ASSERT_EQ(run({"pack", path("base").string(), "-o", path("base.zem").string(), "-q",
                       "--keys", "0x12,0x34", "--encipher"})
                      .status,
                  0);
        ASSERT_EQ(run({"pack", path("patch").string(), "-o", path("patch.zem").string(), "-q",
                       "--keys", "0x12,0x34"})
                      .status,
                  0);
    }
};

#define MOUNT_OR_SKIP(var, ...)                                                    \
    auto var = mount(__VA_ARGS__);                                                 \
    if (!var) GTEST_SKIP() << "this build of the tool has no FUSE (libfuse3-dev)"; \
    ASSERT_TRUE(var->ready()) << var->err()

// The mount shows what extracting the base and then the patch over it
// gives, file for file, and what `zem list` says of each entry.
TEST_F(ToolMountTest, ShowsTheArchivesLayeredAsTheLibrarySearchesThem) {
    packBaseAndPatch();
    ASSERT_EQ(run({"extract", path("base.zem").string(), "-C", path("expected").string(), "-q",
                   "--keys", "0x12,0x34"})
                  .status,
              0);
    ASSERT_EQ(run({"extract", path("patch.zem").string(), "-C", path("expected").string(), "-q",
                   "--overwrite", "--keys", "0x12,0x34"})
                  .status,
              0);
    MOUNT_OR_SKIP(m, {path("base.zem").string(), "--override", path("patch.zem").string(), "--keys",
                      "0x12,0x34"});
    EXPECT_EQ(std::system(("diff -r " + shellQuote(path("expected")) + " " +
                           shellQuote(path("mnt")) + " >&2")
                              .c_str()),
              0);
    std::vector<std::uint8_t> bytes;
    int error = 0;
    ASSERT_TRUE(readAll(path("mnt/Data/noise.bin"), bytes, error)) << std::strerror(error);
    EXPECT_EQ(bytes, patternBytes(1000, 8)) << "the patch's version";

    // Every name as stored, each with the size and time `zem list` gives
    // the entry the library finds (the patch's, where both hold it).
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> listed;
    for (const char* archive : {"patch.zem", "base.zem"}) {
        const ToolOutput r = run({"list", path(archive).string(), "--json", "--keys", "0x12,0x34"});
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto& e : nlohmann::json::parse(r.out))
            listed.try_emplace(e["name"].get<std::string>(), e["size"].get<std::uint64_t>(),
                               e["fileTime"].get<std::uint64_t>());
    }
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> shown;
    for (const auto& e : fs::recursive_directory_iterator(path("mnt"))) {
        if (!e.is_regular_file()) continue;
        struct stat st {};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        const std::uint64_t fileTime =
            (std::uint64_t(st.st_mtim.tv_sec) + 11644473600u) * 10000000u +
            std::uint64_t(st.st_mtim.tv_nsec) / 100;
        shown.emplace(e.path().lexically_relative(path("mnt")).generic_string(),
                      std::make_pair(std::uint64_t(st.st_size), fileTime));
    }
    EXPECT_EQ(shown, listed);
    EXPECT_EQ(m->unmount(), 0) << m->err();
}

// --at shows an archive's names below a folder, as zemMountArchive does
// for a host; the same name at the root still comes from the root archive.
TEST_F(ToolMountTest, ShowsArchivesBelowTheirMountPoints) {
    packBaseAndPatch();
    MOUNT_OR_SKIP(m, {path("base.zem").string(), "--at", "mods\\Castle/",
                      path("patch.zem").string(), "--keys", "0x12,0x34"});
    std::vector<std::uint8_t> bytes;
    int error = 0;
    ASSERT_TRUE(readAll(path("mnt/mods/Castle/Data/noise.bin"), bytes, error))
        << std::strerror(error);
    EXPECT_EQ(bytes, patternBytes(1000, 8));
    ASSERT_TRUE(readAll(path("mnt/MODS/castle/data/NEW.txt"), bytes, error))
        << std::strerror(error);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{'n', 'e', 'w'}));
    ASSERT_TRUE(readAll(path("mnt/Data/noise.bin"), bytes, error)) << std::strerror(error);
    EXPECT_EQ(bytes, patternBytes(200000, 3)) << "the base's, at the root";
    EXPECT_FALSE(fs::exists(path("mnt/Data/new.txt")));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path("mnt"))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Data", "empty", "mods", "readme.txt"}));
    EXPECT_EQ(m->unmount(), 0) << m->err();

    // A mount point the library refuses is refused before anything is
    // mounted.
    auto refused = mount({path("base.zem").string(), "--at", "mods/../up",
                          path("patch.zem").string(), "--keys", "0x12,0x34"},
                         "mnt2");
    ASSERT_NE(refused, nullptr);
    EXPECT_FALSE(refused->ready());
    EXPECT_NE(refused->unmount(), 0);
    EXPECT_NE(refused->err().find("not a mount point"), std::string::npos) << refused->err();
}

TEST_F(ToolMountTest, LooksNamesUpIgnoringCase) {
    packBaseAndPatch();
    MOUNT_OR_SKIP(m, {path("base.zem").string(), "--keys", "0x12,0x34"});
    std::vector<std::uint8_t> exact, other;
    int error = 0;
    ASSERT_TRUE(readAll(path("mnt/Data/deep/er/one-more.bin"), exact, error));
    ASSERT_TRUE(readAll(path("mnt/DATA/Deep/ER/One-More.BIN"), other, error))
        << std::strerror(error);
    EXPECT_EQ(exact, other);
    EXPECT_TRUE(fs::is_directory(path("mnt/data/DEEP")));
    EXPECT_FALSE(fs::exists(path("mnt/Data/missing.bin")));
    // The system's usual errors for names: a component too long for a
    // folder entry, a path too long for the system, and a missing name.
    struct NameCase {
        std::string name;
        int error;
    };
    for (const NameCase& c :
         {NameCase{std::string(300, 'n'), ENAMETOOLONG},
          NameCase{"Data/" + std::string(256, 'n'), ENAMETOOLONG},
          NameCase{std::string(255, 'n'), ENOENT}, NameCase{"Data/missing.bin", ENOENT}}) {
        struct stat st;
        errno = 0;
        EXPECT_EQ(::stat(path("mnt/" + c.name).c_str(), &st), -1) << c.name.size();
        EXPECT_EQ(errno, c.error) << c.name.size() << ": " << std::strerror(errno);
    }
    std::string tooLong = path("mnt").string();
    while (tooLong.size() <= PATH_MAX) tooLong += "/Data";
    struct stat st;
    EXPECT_EQ(::stat(tooLong.c_str(), &st), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // Listings keep the stored spelling.
    EXPECT_TRUE(fs::exists(path("mnt/Data")));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path("mnt"))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Data", "empty", "readme.txt"}));
}

// Threads reading every file at once, at random places and sizes, each
// read checked against the source.  "Threaded": the ThreadSanitizer run
// takes it, with the tool built for it.
class ToolMountThreadedTest : public ToolMountTest {};

TEST_F(ToolMountThreadedTest, ConcurrentReadersGetTheRightBytes) {
    packBaseAndPatch();
    MOUNT_OR_SKIP(m, {path("base.zem").string(), "--keys", "0x12,0x34"});
    std::vector<std::pair<fs::path, std::vector<std::uint8_t>>> files;
    for (const auto& e : fs::recursive_directory_iterator(path("base")))
        if (e.is_regular_file())
            files.emplace_back(path("mnt") / e.path().lexically_relative(path("base")),
                               readFile(e.path().string()));
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937 random(t);
            for (int round = 0; round < 200; ++round) {
                const auto& [file, bytes] = files[random() % files.size()];
                const int fd = ::open(file.c_str(), O_RDONLY);
                if (fd < 0) {
                    ++wrong;
                    continue;
                }
                const std::size_t at = bytes.empty() ? 0 : random() % bytes.size();
                std::vector<std::uint8_t> got(1 + random() % 70000);
                const ssize_t n = ::pread(fd, got.data(), got.size(), off_t(at));
                ::close(fd);
                const std::size_t expected = std::min(got.size(), bytes.size() - at);
                if (n != ssize_t(expected) ||
                    !std::equal(got.begin(), got.begin() + n, bytes.begin() + at))
                    ++wrong;
            }
        });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
}

// An entry whose block does not decode, and one whose stored bytes were
// changed after packing: reads give EIO, never wrong bytes, and the mount
// goes on serving the others.
TEST_F(ToolMountTest, DamagedEntriesGiveEioAndTheRestIsServed) {
    writer::EntrySource good{"good.bin", patternBytes(50000, 1), 0, {}};
    writer::EntrySource undecodable{"short.bin", std::vector<std::uint8_t>(32768 + 10, 1), 0, {}};
    undecodable.precoded = {std::vector<std::uint8_t>(11, 0), std::vector<std::uint8_t>(11, 0)};
    std::vector<std::uint8_t> marked(40000, 'm');
    const std::string marker = "a marker found once in the archive";
    std::copy(marker.begin(), marker.end(), marked.begin() + 35000);
    writer::EntrySource changed{"changed.bin", marked, 0, {}};
    writer::Options options;
    options.compression = writer::Compression::Store;
    const std::vector<writer::EntrySource> entries = {good, undecodable, changed};
    ASSERT_TRUE(writer::writeArchive(path("a.zem").string(), entries, options).ok);
    std::vector<std::uint8_t> archive = readFile(path("a.zem").string());
    const auto at = std::search(archive.begin(), archive.end(), marker.begin(), marker.end());
    ASSERT_NE(at, archive.end());
    *at ^= 0x20;
    writeFile(path("a.zem"), archive);

    for (bool verify : {true, false}) {
        MOUNT_OR_SKIP(m,
                      verify ? std::vector<std::string>{path("a.zem").string()}
                             : std::vector<std::string>{path("a.zem").string(), "--no-verify"},
                      verify ? "checked" : "unchecked");
        const fs::path mnt = path(verify ? "checked" : "unchecked");
        std::vector<std::uint8_t> bytes;
        int error = 0;
        EXPECT_FALSE(readAll(mnt / "short.bin", bytes, error));
        EXPECT_EQ(error, EIO);
        if (verify) {
            // Even the part before the change: the digest covers the whole.
            error = 0;
            EXPECT_FALSE(readAll(mnt / "changed.bin", bytes, error));
            EXPECT_EQ(error, EIO);
        }
        ASSERT_TRUE(readAll(mnt / "good.bin", bytes, error)) << std::strerror(error);
        EXPECT_EQ(bytes, good.bytes);
        EXPECT_EQ(m->unmount(), 0) << m->err();
    }
}

// Ctrl-C and fusermount3 -u end a foreground mount with status 0; a
// background one leaves no process behind once unmounted.
TEST_F(ToolMountTest, UnmountingEndsTheProcess) {
    packBaseAndPatch();
    for (int signal : {0, SIGINT, SIGTERM}) {
        MOUNT_OR_SKIP(m, {path("base.zem").string(), "--keys", "0x12,0x34"});
        EXPECT_EQ(m->unmount(signal), 0) << signal << m->err();
        EXPECT_FALSE(mounted(path("mnt"))) << signal;
    }
    const fs::path mnt = path("background-mnt");
    fs::create_directories(mnt);
    const ToolOutput r =
        run({"mount", path("base.zem").string(), mnt.string(), "--keys", "0x12,0x34"});
    if (r.status == 2 && r.err.find("not available in this build") != std::string::npos)
        GTEST_SKIP() << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(mounted(mnt));
    EXPECT_EQ(processesNaming(mnt.string()).size(), 1u);
    EXPECT_TRUE(fs::exists(mnt / "readme.txt"));
    EXPECT_EQ(fusermountU(mnt), 0);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = processesNaming(mnt.string()).empty();
        if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone);
    EXPECT_FALSE(mounted(mnt));
}

// A real game's data tree, packed and mounted, reads back file for file.
TEST_F(ToolMountTest, GameDataTreeReadsBackWhole) {
    const fs::path data = "/usr/share/games/pingus/data";
    if (!fs::is_directory(data)) GTEST_SKIP() << "pingus-data is not installed";
    ASSERT_EQ(run({"pack", data.string(), "-o", path("game.zem").string(), "-q"}).status, 0);
    MOUNT_OR_SKIP(m, {path("game.zem").string()});
    EXPECT_EQ(std::system(
                  ("diff -r " + shellQuote(data) + " " + shellQuote(path("mnt")) + " >&2").c_str()),
              0);
}
#endif

}  // namespace
}  // namespace zem::test

#endif
