// The write folder is a boundary: a relative name given to zemOpenWrite or
// zemDelete never leaves it, through ".." or through a link, whether the
// name is resolved in one call (openat2) or by the component walk; links
// that stay inside keep working.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/platform.h"
#include "support/fault_injection.h"
#include "support/temp_dir.h"
#include "support/write_fixture.h"
#include "zem.h"

namespace zem {
namespace {

namespace fs = std::filesystem;
using test::bytesOf;

// dir/W is the write folder; dir/O a folder outside it holding v, and
// dir/outside.txt a file outside it.  Inside W:
//   self -> .            uplink -> ../O        linkdir -> dir/O (absolute)
//   outfile -> dir/outside.txt                 dangling -> nothere
//   sub/f.txt            insidedir -> sub      insidefile -> sub/f.txt
//   sub/up -> ..
class WriteFolderTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        platform::setBeneathWalk(GetParam());
        fs::create_directories(w / "sub");
        fs::create_directories(o);
        dir.write("O/v", bytesOf("outside v"));
        dir.write("outside.txt", bytesOf("outside file"));
        dir.write("W/sub/f.txt", bytesOf("inside"));
        try {
            test::makeLink(true, ".", w / "self");
            test::makeLink(true, "../O", w / "uplink");
            test::makeLink(true, o, w / "linkdir");
            test::makeLink(false, dir.path() / "outside.txt", w / "outfile");
            test::makeLink(false, "nothere", w / "dangling");
            test::makeLink(true, "sub", w / "insidedir");
            test::makeLink(false, "sub/f.txt", w / "insidefile");
            test::makeLink(true, "..", w / "sub" / "up");
        } catch (const fs::filesystem_error& e) {
            GTEST_SKIP() << "links cannot be made here: " << e.what();
        }
        ASSERT_TRUE(zemSetWriteFolder(w.string().c_str()));
    }
    void TearDown() override {
        EXPECT_TRUE(zemSetWriteFolder(nullptr));
        platform::setBeneathWalk(false);
    }

    // Whether the outside is as SetUp made it.
    void expectOutsideUntouched() {
        EXPECT_EQ(test::readFile(dir.file("O/v")), bytesOf("outside v"));
        EXPECT_EQ(test::readFile(dir.file("outside.txt")), bytesOf("outside file"));
        std::error_code error;
        EXPECT_EQ(std::distance(fs::directory_iterator(o, error), fs::directory_iterator()), 1);
        EXPECT_FALSE(fs::exists(dir.path() / "escaped.txt"));
        EXPECT_FALSE(fs::exists(dir.path() / "escaped.txt.tmp"));
    }

    test::TempDir dir;
    fs::path w = dir.path() / "W", o = dir.path() / "O";
};

TEST_P(WriteFolderTest, NamesThatLeadOutAreRefused) {
    const struct {
        const char* name;
        bool windowsInside;  // Windows takes ".." by the letters, before any link
    } refused[] = {
        {"self/../escaped.txt", true},
        {"linkdir/x", false},
        {"LINKDIR/x", false},
        {"uplink/x", false},
        {"insidedir/../../escaped.txt", false},
        {"sub/up/../escaped.txt", true},
        {"outfile", false},
        {"OUTFILE", false},
        {"dangling", false},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
#ifdef _WIN32
        if (c.windowsInside) continue;
#else
        (void)c.windowsInside;
#endif
        for (std::uint32_t flags : {0u, ZEM_WRITE_TRUNCATE, ZEM_WRITE_VIA_TEMP,
                                    ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE}) {
            const std::int32_t h = zemOpenWrite(c.name, flags);
            EXPECT_EQ(h, -1) << flags;
            if (h >= 0) zemClose(h);
        }
        EXPECT_FALSE(zemDelete(c.name));
        expectOutsideUntouched();
    }
    EXPECT_FALSE(zemDelete("linkdir/v"));
    EXPECT_FALSE(zemDelete("LINKDIR/V"));
    expectOutsideUntouched();
}

TEST_P(WriteFolderTest, LinksThatStayInsideKeepWorking) {
    const struct {
        const char* name;
        const char* lands;  // below W
    } inside[] = {
        {"self/a.txt", "a.txt"},          {"insidedir/b.txt", "sub/b.txt"},
        {"sub/up/c.txt", "c.txt"},        {"sub/up/sub/d.txt", "sub/d.txt"},
        {"insidefile", "sub/f.txt"},      {"sub/../e.txt", "e.txt"},
#ifndef _WIN32
        {"INSIDEDIR/g.txt", "sub/g.txt"},  // the case folding finds the link
#endif
    };
    for (const auto& c : inside) {
        SCOPED_TRACE(c.name);
        for (std::uint32_t flags : {ZEM_WRITE_TRUNCATE, ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE}) {
            const std::int32_t h = zemOpenWrite(c.name, flags);
            ASSERT_GE(h, 0) << flags;
            EXPECT_EQ(zemWrite(h, "new", 3), 3);
            EXPECT_TRUE(zemClose(h));
            if (flags & ZEM_WRITE_VIA_TEMP) continue;  // the commit replaces a link itself
            EXPECT_EQ(test::readFile((w / c.lands).string()), bytesOf("new")) << flags;
        }
        EXPECT_TRUE(zemDelete(c.name));
        expectOutsideUntouched();
    }
}

// The check fails closed: when the system cannot tell where a name leads,
// nothing is written or deleted.
TEST_P(WriteFolderTest, AnUnknownAnswerRefuses) {
    dir.write("W/kept.txt", bytesOf("kept"));
    test::FaultInjector faults;
    faults.failNth(test::Op::StaysInside, 1, true);
    EXPECT_EQ(zemOpenWrite("new.txt", ZEM_WRITE_TRUNCATE), -1);
    EXPECT_FALSE(zemDelete("kept.txt"));
    EXPECT_FALSE(fs::exists(w / "new.txt"));
    EXPECT_EQ(test::readFile((w / "kept.txt").string()), bytesOf("kept"));
}

INSTANTIATE_TEST_SUITE_P(Resolution, WriteFolderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "OneCall"; });

}  // namespace
}  // namespace zem
