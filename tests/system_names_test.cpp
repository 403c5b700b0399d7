// What the platform seam must make of the system's own ways with names:
// a stat through a link reports the file it leads to; on Windows a hidden
// file can be truncated, and a short relative name under a deep working
// folder reaches past the 260 characters of the plain form.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "support/write_fixture.h"
#include "zem.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace zem {
namespace {

namespace fs = std::filesystem;
using test::bytesOf;

TEST(SystemNamesTest, StatThroughALinkReportsItsFile) {
    test::TempDir dir;
    dir.write("real.bin", test::patternBytes(1234));
    try {
        test::makeLink(false, "real.bin", dir.path() / "link.bin");
    } catch (const fs::filesystem_error& e) {
        GTEST_SKIP() << "links cannot be made here: " << e.what();
    }
    ZemStat st{};
    ASSERT_TRUE(zemStat(dir.file("link.bin").c_str(), false, &st));
    EXPECT_EQ(st.size, 1234u);
    const std::int32_t h = zemOpen(dir.file("link.bin").c_str(), false);
    ASSERT_GE(h, 0);
    EXPECT_EQ(zemSeek(h, 0, 2), 1234);
    EXPECT_TRUE(zemClose(h));
}

#ifdef _WIN32
// The system refuses CREATE_ALWAYS on a hidden file unless the open asks
// for the hidden attribute too; a truncating open empties it all the same,
// and it stays hidden.
TEST(SystemNamesTest, HiddenFileIsTruncated) {
    test::TempDir dir;
    const std::string name = dir.write("hidden.sav", bytesOf("old content"));
    ASSERT_TRUE(SetFileAttributesA(name.c_str(), FILE_ATTRIBUTE_HIDDEN));
    for (std::uint32_t flags : {ZEM_WRITE_TRUNCATE, ZEM_WRITE_TRUNCATE | ZEM_WRITE_HIDDEN}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(test::writeAndClose(name, flags, "new"), 1);
        EXPECT_EQ(test::readFile(name), bytesOf("new"));
        EXPECT_TRUE(GetFileAttributesA(name.c_str()) & FILE_ATTRIBUTE_HIDDEN);
    }
}

// The working folder is deep (but within the 248 characters a folder may
// have in the plain form); a short relative name below it passes 260
// characters only once the folder is put before it.
TEST(SystemNamesTest, ShortRelativeNameUnderADeepWorkingFolder) {
    test::TempDir dir;
    fs::path deep = dir.path();
    while (deep.native().size() < 200) deep /= std::wstring(20, L'd');
    fs::create_directories(deep / std::wstring(25, L's'));
    const fs::path before = fs::current_path();
    fs::current_path(deep);
    zemSetNameEncoding(ZEM_NAMES_UTF8);
    const std::string name =
        std::string(25, 's') + "/a file name long enough to pass the limit of the plain form.txt";
    const int written = test::writeAndClose(name, ZEM_WRITE_TRUNCATE | ZEM_WRITE_VIA_TEMP, "new");
    const std::int32_t h = zemOpen(name.c_str(), false);
    const std::int32_t size = h >= 0 ? zemSeek(h, 0, 2) : -1;
    if (h >= 0) zemClose(h);
    const bool deleted = zemDelete(name.c_str());
    zemSetNameEncoding(ZEM_NAMES_ANSI);
    fs::current_path(before);
    EXPECT_GT(fs::absolute(deep / name).native().size(), 260u);
    EXPECT_EQ(written, 1);
    EXPECT_EQ(size, 3);
    EXPECT_TRUE(deleted);
}
#endif

}  // namespace
}  // namespace zem
