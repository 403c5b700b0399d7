// Data safety of writing and closing: a copy that stops half way, whatever
// stands at "<name>.tmp", the target's permissions, a folder that cannot be
// read, a failed close, and names that are not regular files (pipes,
// devices, folders), which must fail at once instead of blocking.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/state.h"
#include "support/archive_fixture.h"
#include "support/write_fixture.h"
#include "zem.h"

#ifndef _WIN32
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zem {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::bytesOf;
using test::FaultInjector;
using test::Op;
using test::writeAndClose;

#ifndef _WIN32
// Runs `body` in a child process and returns its result: 0 for success, a
// number naming the failed check otherwise, 100 + signal when the child was
// killed (an alarm after `seconds` ends a call that blocks).  With `asOther`,
// a child running as root first becomes the unprivileged user "nobody", for
// whom permissions hold; -1 when that is not possible.
template <class Body>
int inChild(Body body, unsigned seconds = 10, bool asOther = false) {
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        alarm(seconds);
        if (asOther && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return 100 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

using WriteSafetyTest = test::WriteFixture;

// A copy of the target that stops part way fails the open: the partial
// temporary file is removed and the target is untouched.  The copy is cut
// short through the seam and, on POSIX, by a real file-size limit below the
// target's size.  Without a target the temporary file starts empty.
TEST_F(WriteSafetyTest, PartialCopyFailsTheOpen) {
    const Bytes old = test::patternBytes(100000);
    dir.write("target.bin", old);
    {
        FaultInjector faults;
        faults.failNth(Op::Copy, 1);
        EXPECT_EQ(zemOpenWrite(target.c_str(), ZEM_WRITE_VIA_TEMP), -1);
        test::expectNothingLeft(faults);
    }
    EXPECT_EQ(test::readFile(target), old);
    EXPECT_FALSE(fs::exists(temp));

#ifndef _WIN32
    int result = inChild([&] {
        rlimit limit{65536, 65536};
        signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        return zemOpenWrite(target.c_str(), ZEM_WRITE_VIA_TEMP) == -1 ? 0 : 1;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(test::readFile(target), old);
    EXPECT_FALSE(fs::exists(temp));
#endif

    fs::remove(target);
    EXPECT_EQ(writeAndClose(target, ZEM_WRITE_VIA_TEMP, "ab"), 1);
    EXPECT_EQ(test::readFile(target), bytesOf("ab"));
}

// Whatever stands at "<name>.tmp" is removed, never opened, followed or
// reused: the new file starts as a copy of the target (or empty), a file
// elsewhere that a link points to is left alone, and the target ends up a
// plain file.  Something that cannot be removed (a folder) fails the open.
TEST_F(WriteSafetyTest, TemporaryFileIsAlwaysMadeAfresh) {
    enum Planted { StaleFile, LinkToFile, DanglingLink, Folder };
    struct Case {
        const char* name;
        Planted planted;
    } cases[] = {
        {"stale file", StaleFile},
#ifndef _WIN32
        {"link to a file elsewhere", LinkToFile},
        {"dangling link", DanglingLink},
#endif
        {"folder", Folder},
    };
    test::TempDir elsewhere;
    const std::string outside = elsewhere.file("victim.bin");
    const std::string nowhere = elsewhere.file("created.bin");
    const Bytes outsideBytes = test::patternBytes(307200, 5);
    for (const Case& c : cases) {
        for (bool targetExists : {true, false}) {
            for (std::uint32_t flags : {ZEM_WRITE_VIA_TEMP, ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE}) {
                SCOPED_TRACE(std::string(c.name) + (targetExists ? ", target" : ", no target") +
                             ((flags & ZEM_WRITE_TRUNCATE) ? ", truncate" : ""));
                fs::remove(target);
                fs::remove_all(temp);
                elsewhere.write("victim.bin", outsideBytes);
                if (targetExists) dir.write("target.bin", bytesOf("0123456789"));
                switch (c.planted) {
                    case StaleFile:
                        dir.write("target.bin.tmp", outsideBytes);
                        break;
                    case LinkToFile:
                        fs::create_symlink(outside, temp);
                        break;
                    case DanglingLink:
                        fs::create_symlink(nowhere, temp);
                        break;
                    case Folder:
                        fs::create_directory(temp);
                        break;
                }
                int result = writeAndClose(target, flags, "ne");
                EXPECT_EQ(test::readFile(outside), outsideBytes);
                EXPECT_FALSE(fs::exists(nowhere));
                if (c.planted == Folder) {
                    EXPECT_EQ(result, -1);
                    EXPECT_EQ(test::readFile(target),
                              targetExists ? bytesOf("0123456789") : Bytes());
                    continue;
                }
                EXPECT_EQ(result, 1);
                bool overlay = targetExists && !(flags & ZEM_WRITE_TRUNCATE);
                EXPECT_EQ(test::readFile(target), bytesOf(overlay ? "ne23456789" : "ne"));
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
                EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
            }
        }
    }
}

#ifndef _WIN32

mode_t modeOf(const std::string& name) {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

// The replacement keeps the target's permission bits, with and without
// truncation, and (where the process may set it) its owner; a new file gets
// the default, the umask applied.
TEST_F(WriteSafetyTest, ReplacementKeepsPermissions) {
    const struct {
        mode_t mode;
        std::uint32_t flags;
    } cases[] = {
        {0600, ZEM_WRITE_VIA_TEMP}, {0600, ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE},
        {0640, ZEM_WRITE_VIA_TEMP}, {0604, ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE},
        {0400, ZEM_WRITE_VIA_TEMP},
    };
    for (const auto& c : cases) {
        dir.write("target.bin", bytesOf("old"));
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        EXPECT_EQ(writeAndClose(target, c.flags, "new"), 1);
        EXPECT_EQ(test::readFile(target), bytesOf("new"));
        EXPECT_EQ(modeOf(target), c.mode) << std::oct << c.mode << " flags " << c.flags;
    }

    if (geteuid() == 0) {
        dir.write("target.bin", bytesOf("old"));
        ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
        EXPECT_EQ(writeAndClose(target, ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE, "new"), 1);
        struct stat st;
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }

    fs::remove(target);
    mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(writeAndClose(target, ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE, "new"), 1);
    EXPECT_EQ(modeOf(target), 0666 & ~mask);
}

// In a folder the process may write and search but not read, the folder
// cannot be opened to flush the rename; the replacement has happened, so the
// close reports success and the target holds the new content.  Run as a user
// for whom the permission holds.
TEST_F(WriteSafetyTest, CommitInAFolderThatCannotBeRead) {
    fs::permissions(dir.path(), fs::perms::all);
    const std::string folder = dir.file("locked");
    const std::string name = folder + "/save.dat";
    int result = inChild(
        [&] {
            if (::mkdir(folder.c_str(), 0700) != 0) return 2;
            if (writeAndClose(name, ZEM_WRITE_TRUNCATE, "old") != 1) return 3;
            if (::chmod(folder.c_str(), 0300) != 0) return 4;
            if (::opendir(folder.c_str()) != nullptr) return 98;  // the folder is readable
            for (std::uint32_t flags : {ZEM_WRITE_VIA_TEMP, ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE}) {
                if (writeAndClose(name, flags, "new") != 1) return 5;
                if (test::readFile(name) != bytesOf("new")) return 6;
                if (::access((name + ".tmp").c_str(), F_OK) == 0) return 7;
            }
            return 0;
        },
        10, true);
    if (result == 98 || result == 99) GTEST_SKIP() << "no user for whom permissions hold";
    EXPECT_EQ(result, 0);
}

// The same through the seam: a replacement that happened but could not be
// flushed reports success and puts no attribute back on the new file.
TEST_F(WriteSafetyTest, UnsyncedReplacementIsACommit) {
    dir.write("target.bin", bytesOf("old"));
    ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
    std::int32_t h = zemOpenWrite(target.c_str(), ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE);
    ASSERT_GE(h, 0);
    EXPECT_EQ(zemWrite(h, "new", 3), 3);
    FaultInjector faults;
    faults.unsyncedReplaceNth(1);
    EXPECT_TRUE(zemClose(h));
    EXPECT_EQ(faults.calls(Op::SetAttributes), 1);  // cleared, never restored
    EXPECT_EQ(test::readFile(target), bytesOf("new"));
    EXPECT_FALSE(fs::exists(temp));
}

// POSIX close(2) releases the descriptor even when it fails.  The slot goes
// with it, so a second zemClose cannot close the file that received the same
// number in between: here an archive, which must go on working.
TEST_F(WriteSafetyTest, FailedCloseNeverClosesTwice) {
    const std::string archivePath =
        test::writeArchive(dir, "data.kvr", {test::entry("inside.txt", 5000)});
    std::int32_t h = zemOpenWrite(target.c_str(), ZEM_WRITE_TRUNCATE);
    ASSERT_GE(h, 0);
    FaultInjector faults;
    faults.failNth(Op::Close, 1);
    EXPECT_FALSE(zemClose(h));
    EXPECT_TRUE(state().handles[h].isFree());
    test::KeyedArchive archive(archivePath);
    EXPECT_TRUE(zemClose(h));
    EXPECT_EQ(faults.calls(Op::Close), 1);
    std::int32_t entry = zemOpen("inside.txt", true);
    ASSERT_GE(entry, 0);
    Bytes got(5000);
    EXPECT_EQ(zemRead(entry, got.data(), 5000), 5000);
    EXPECT_EQ(got, test::entry("inside.txt", 5000).bytes);
    EXPECT_TRUE(zemClose(entry));
}

#endif  // _WIN32

// A name that is not a regular file fails at once, for reading and for
// writing in every mode, and stays as it was with nothing made beside it: a
// pipe with no writer (which would block an open for reading, and every
// caller waiting for the lock with it), a device, a folder.  On POSIX the
// calls run in a child process that an alarm ends if one blocks.
TEST_F(WriteSafetyTest, NamesThatAreNotRegularFilesFailAtOnce) {
    struct Case {
        const char* what;
        std::string name;
        fs::file_type type;
        bool viaTemp;  // whether the temporary-file modes are tried
    };
    std::vector<Case> cases = {{"folder", dir.file("folder"), fs::file_type::directory, true}};
    fs::create_directory(cases[0].name);
#ifndef _WIN32
    const std::string pipe = dir.file("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
    cases.push_back({"pipe", pipe, fs::file_type::fifo, true});
    // A temporary file beside /dev/null would land in /dev; the device node
    // made here (where the process may make one) stands in for it.
    cases.push_back({"/dev/null", "/dev/null", fs::file_type::character, false});
    const std::string node = dir.file("null");
    if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        cases.push_back({"device node", node, fs::file_type::character, true});
#endif
    const std::uint32_t modes[] = {0, ZEM_WRITE_TRUNCATE, ZEM_WRITE_VIA_TEMP,
                                   ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto calls = [&] {
            if (zemOpen(c.name.c_str(), false) != -1) return 1;
            if (zemCreate(c.name.c_str()) != nullptr) return 2;
            for (int i = 0; i < 4; ++i) {
                if ((modes[i] & ZEM_WRITE_VIA_TEMP) && !c.viaTemp) continue;
                if (zemOpenWrite(c.name.c_str(), modes[i]) != -1) return 3 + i;
            }
            return 0;
        };
#ifdef _WIN32
        const int result = calls();
#else
        const int result = inChild(calls, 5);
        EXPECT_NE(result, 100 + SIGALRM) << "a call blocked";
#endif
        EXPECT_EQ(result, 0) << "1: read, 2: archive, 3 + i: write mode i";
        EXPECT_EQ(fs::symlink_status(c.name).type(), c.type);
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.name + ".tmp")));
    }
}

}  // namespace
}  // namespace zem
