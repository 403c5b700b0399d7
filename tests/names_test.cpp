// File names beyond ASCII: the strict UTF-8 and UTF-16 conversions of the
// Windows layer, and a host that works with such names through the library
// in UTF-8 mode (Windows: the wide calls) and in the default ANSI mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/utf16.h"
#include "support/temp_dir.h"
#include "zem.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace zem {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Latin, Cyrillic, Greek, CJK and a character outside the Basic Multilingual
// Plane (a surrogate pair in UTF-16), as UTF-8.
const char* const kNames[] = {
    "\xC3\x89t\xC3\xA9 Zo\xC3\xAB.sav",                          // Été Zoë.sav
    "\xD0\x94\xD0\xBC\xD0\xB8\xD1\x82\xD1\x80\xD0\xB8\xD0\xB9",  // Дмитрий
    "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1.txt",      // Ελλάδα.txt
    "\xE9\x99\xB3\xE8\xA8\xAD\xE5\xAE\x9A.ini",                  // 陳設定.ini
    "astral-\xF0\x9F\x98\x80.bin",                               // U+1F600
};

fs::path pathOf(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// Switches the library to UTF-8 names for one test.
struct Utf8Names {
    Utf8Names() { zemSetNameEncoding(ZEM_NAMES_UTF8); }
    ~Utf8Names() { zemSetNameEncoding(ZEM_NAMES_ANSI); }
};

std::string contentOf(const std::string& name) {
    const std::int32_t handle = zemOpen(name.c_str(), false);
    if (handle < 0) return "<missing>";
    char buffer[128];
    const std::int32_t n = zemRead(handle, buffer, sizeof buffer);
    zemClose(handle);
    return n < 0 ? "<unreadable>" : std::string(buffer, std::size_t(n));
}

bool writeThroughLibrary(const std::string& name, const std::string& text, std::uint32_t flags) {
    const std::int32_t handle = zemOpenWrite(name.c_str(), flags);
    if (handle < 0) return false;
    const bool written =
        zemWrite(handle, text.data(), std::uint32_t(text.size())) == std::int32_t(text.size());
    return zemClose(handle) && written;
}

std::vector<std::string> listed(const std::string& folder) {
    std::vector<std::string> names;
    const auto keep = [](const char* name, std::uint32_t, bool, void* context) {
        static_cast<std::vector<std::string>*>(context)->push_back(name);
        return true;
    };
    if (zemListFolder(folder.c_str(), true, keep, &names) < 0) return {"<failed>"};
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Utf16, ValidTextRoundTrips) {
    for (const char* name : kNames) {
        const std::string utf8 = name;
        const std::size_t units =
            platform::utf8ToUtf16(utf8.data(), utf8.size(), static_cast<char16_t*>(nullptr), 0);
        ASSERT_NE(units, platform::kInvalidText) << utf8;
        std::u16string wide(units, u'\0');
        EXPECT_EQ(platform::utf8ToUtf16(utf8.data(), utf8.size(), wide.data(), units), units);
        std::string back(platform::utf16ToUtf8(wide.data(), wide.size(), nullptr, 0), '\0');
        EXPECT_EQ(platform::utf16ToUtf8(wide.data(), wide.size(), back.data(), back.size()),
                  back.size());
        EXPECT_EQ(back, utf8);
    }
    const std::string astral = "\xF0\x9F\x98\x80";
    char16_t pair[2];
    EXPECT_EQ(platform::utf8ToUtf16(astral.data(), astral.size(), pair, 2), 2u);
    EXPECT_EQ(pair[0], 0xD83D);
    EXPECT_EQ(pair[1], 0xDE00);
}

TEST(Utf16, InvalidTextIsRefusedWithoutWritingPastTheOutput) {
    struct Case {
        const char* label;
        std::string bytes;
    };
    const Case cases[] = {
        {"lone continuation byte", "a\x80"},
        {"cut two-byte sequence", "a\xC3"},
        {"cut four-byte sequence", "\xF0\x9F\x98"},
        {"overlong two bytes", "\xC0\xAF"},
        {"overlong three bytes", "\xE0\x80\xAF"},
        {"overlong four bytes", "\xF0\x80\x80\xAF"},
        {"encoded surrogate", "\xED\xA0\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"F5 lead byte", "\xF5\x80\x80\x80"},
        {"continuation missing", "\xC3("},
        {"ANSI e acute", "\xE9t\xE9"},
    };
    for (const Case& c : cases) {
        char16_t out[2] = {u'x', u'x'};
        EXPECT_EQ(platform::utf8ToUtf16(c.bytes.data(), c.bytes.size(), out, 1),
                  platform::kInvalidText)
            << c.label;
        EXPECT_EQ(out[1], u'x') << c.label;
    }
    const std::u16string unpaired[] = {u"a\xD800", u"\xDC00z", u"\xD800\xD800"};
    for (const std::u16string& text : unpaired)
        EXPECT_EQ(platform::utf16ToUtf8(text.data(), text.size(), nullptr, 0),
                  platform::kInvalidText);
}

// The whole life of such files through the library: written directly and
// through a temporary file, read, listed, deleted; the C++ library's own
// Unicode calls see the same names on disk.
TEST(UnicodeNames, HostWritesReadsListsAndDeletes) {
    Utf8Names utf8;
    TempDir dir;
    const std::string base = dir.path().string() + "/";
    fs::create_directory(dir.path() / pathOf(kNames[1]));
    std::vector<std::string> expected;
    for (const char* leaf : kNames) {
        const std::string name = std::string(kNames[1]) + "/" + leaf;
        ASSERT_TRUE(writeThroughLibrary(base + name, "first " + name, ZEM_WRITE_TRUNCATE)) << name;
        ASSERT_TRUE(
            writeThroughLibrary(base + name, name, ZEM_WRITE_TRUNCATE | ZEM_WRITE_VIA_TEMP | ZEM_WRITE_HIDDEN))
            << name;
        EXPECT_TRUE(fs::is_regular_file(dir.path() / pathOf(name))) << name;
        EXPECT_FALSE(fs::exists(dir.path() / pathOf(name + ".tmp"))) << name;
        EXPECT_EQ(contentOf(base + name), name);
        expected.push_back(base + name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed(base + kNames[1]).size(), expected.size());
    EXPECT_EQ(listed(dir.path().string()), expected);

    for (const std::string& name : expected) {
        EXPECT_TRUE(zemDelete(name.c_str())) << name;
        EXPECT_EQ(contentOf(name), "<missing>");
    }
    EXPECT_TRUE(fs::is_empty(dir.path() / pathOf(kNames[1])));
}

#ifdef _WIN32

// A name that is not UTF-8 reaches no file: not the one whose name it would
// be in the ANSI code page, and no new one.
TEST(UnicodeNames, InvalidUtf8IsRefused) {
    TempDir dir;
    const std::string base = dir.path().string() + "\\";
    std::ofstream(dir.path() / L"\u00e9t\u00e9.txt") << "ete";
    Utf8Names utf8;
    const std::string ansi = base + "\xE9t\xE9.txt";
    EXPECT_EQ(zemOpen(ansi.c_str(), false), -1);
    EXPECT_EQ(zemOpenWrite((base + "new\xC3.txt").c_str(), ZEM_WRITE_TRUNCATE), -1);
    EXPECT_EQ(zemOpenWrite((base + "new\xED\xA0\x80.txt").c_str(), ZEM_WRITE_VIA_TEMP), -1);
    EXPECT_FALSE(zemDelete(ansi.c_str()));
    EXPECT_EQ(listed(base + "\xFF"), std::vector<std::string>{"<failed>"});
    EXPECT_EQ(zemCreate(ansi.c_str()), nullptr);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].filename(), fs::path(L"\u00e9t\u00e9.txt"));
}

// The default: names in the ANSI code page, as before there was a choice.
TEST(UnicodeNames, AnsiModeHostIsUnchanged) {
    const wchar_t* wide = L"\u00e9t\u00e9.txt";
    char ansi[32];
    BOOL lost = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, ansi, sizeof ansi,
                                      nullptr, &lost);
    if (n <= 0 || lost) GTEST_SKIP() << "the ANSI code page " << GetACP() << " has no e acute";
    TempDir dir;
    const std::string base = dir.path().string() + "\\";
    ASSERT_TRUE(writeThroughLibrary(base + ansi, "ansi", ZEM_WRITE_TRUNCATE | ZEM_WRITE_VIA_TEMP));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / wide));
    EXPECT_EQ(contentOf(base + ansi), "ansi");
    EXPECT_EQ(listed(dir.path().string()),
              std::vector<std::string>{dir.path().string() + "/" + ansi});
    // The UTF-8 spelling names another file here.
    EXPECT_EQ(contentOf(base + "\xC3\xA9t\xC3\xA9.txt"), "<missing>");
    EXPECT_TRUE(zemDelete((base + ansi).c_str()));
    EXPECT_FALSE(fs::exists(dir.path() / wide));
}

// Paths longer than MAX_PATH (260) through the "\\?\" form: relative to the
// working folder and absolute, with '/' separators.
TEST(UnicodeNames, LongPathsWorkInUtf8Mode) {
    TempDir dir;
    const std::string folder = std::string(120, 'd') + "\xD0\x94" + std::string(100, 'e');
    const std::wstring wideFolder = L"\\\\?\\" + (dir.path() / pathOf(folder)).wstring();
    ASSERT_TRUE(CreateDirectoryW(wideFolder.c_str(), nullptr));
    const std::string leaf = std::string(60, 'f') + kNames[3];
    const std::string name = dir.path().string() + "/" + folder + "/" + leaf;
    ASSERT_GT(name.size(), 300u);

    // The ANSI calls cannot reach it.
    EXPECT_FALSE(writeThroughLibrary(name, "long", ZEM_WRITE_TRUNCATE));
    Utf8Names utf8;
    ASSERT_TRUE(writeThroughLibrary(name, "long", ZEM_WRITE_TRUNCATE | ZEM_WRITE_VIA_TEMP));
    EXPECT_EQ(contentOf(name), "long");
    EXPECT_EQ(listed(dir.path().string() + "/" + folder),
              (std::vector<std::string>{dir.path().string() + "/" + folder + "/" + leaf}));
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_EQ(contentOf(folder + "\\" + leaf), "long");
    fs::current_path(previous);
    EXPECT_TRUE(zemDelete(name.c_str()));
    EXPECT_EQ(contentOf(name), "<missing>");
    RemoveDirectoryW(wideFolder.c_str());
}

#else

// Names are bytes on POSIX: the switch changes nothing, and a name that is
// not UTF-8 is a name like any other.
TEST(UnicodeNames, SwitchChangesNothingOnPosix) {
    TempDir dir;
    const std::string name = dir.path().string() + "/\xE9t\xE9-latin1.txt";
    for (const std::int32_t encoding : {ZEM_NAMES_ANSI, ZEM_NAMES_UTF8}) {
        zemSetNameEncoding(encoding);
        EXPECT_TRUE(writeThroughLibrary(name, "bytes", ZEM_WRITE_TRUNCATE | ZEM_WRITE_VIA_TEMP));
        EXPECT_EQ(contentOf(name), "bytes");
        EXPECT_EQ(listed(dir.path().string()), std::vector<std::string>{name});
        EXPECT_TRUE(zemDelete(name.c_str()));
    }
    zemSetNameEncoding(ZEM_NAMES_ANSI);
}

#endif

}  // namespace
}  // namespace zem
