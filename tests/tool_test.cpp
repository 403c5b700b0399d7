// The zem command-line tool, run as a child process the way a user runs it:
// round trips of data trees with every option that changes the archive's
// bytes, reproducibility, the refusals of extract, and the messages and exit
// statuses for bad archives and bad usage.
#if defined(ZEM_TOOL_PATH) && defined(ZEM_HAVE_WRITER)

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codec/cipher.h"
#include "codec/format.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "writer/archive_writer.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zem::test {
namespace {

namespace fs = std::filesystem;

using ToolRun = ToolOutput;

// Runs the tool with `args`, its output captured in files of `scratch`.
ToolRun zem(const TempDir& scratch, const std::vector<std::string>& args) {
    return runTool(scratch, args);
}

// Every regular file under `root` by its '/' path, with its bytes.
std::map<std::string, std::vector<std::uint8_t>> treeOf(const fs::path& root) {
    std::map<std::string, std::vector<std::uint8_t>> tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file())
            tree[e.path().lexically_relative(root).generic_string()] = readFile(e.path().string());
    }
    return tree;
}

// A canonical PCM wave file of a tone; with `extra` chunks put between the
// fmt and data chunks, as recorders do.
std::vector<std::uint8_t> waveFile(int channels, int bits, std::uint32_t frames,
                                   const std::vector<std::uint8_t>& extra = {}) {
    std::vector<std::uint8_t> data;
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            const double v =
                0.5 * std::sin(double(i) * 0.07 * (c + 1)) + 0.2 * std::sin(double(i) * 0.0031);
            if (bits == 16) {
                const auto s = std::uint16_t(std::int16_t(v * 32000));
                data.push_back(std::uint8_t(s));
                data.push_back(std::uint8_t(s >> 8));
            } else {
                data.push_back(std::uint8_t(128 + v * 120));
            }
        }
    }
    auto le32 = [](std::vector<std::uint8_t>& b, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
    };
    auto le16 = [](std::vector<std::uint8_t>& b, std::uint32_t v) {
        b.push_back(std::uint8_t(v));
        b.push_back(std::uint8_t(v >> 8));
    };
    const std::uint32_t align = std::uint32_t(channels * bits / 8);
    std::vector<std::uint8_t> f = {'R', 'I', 'F', 'F'};
    le32(f, 36 + std::uint32_t(extra.size() + data.size()));
    for (char c : std::string("WAVEfmt ")) f.push_back(std::uint8_t(c));
    le32(f, 16);
    le16(f, 1);
    le16(f, std::uint32_t(channels));
    le32(f, 22050);
    le32(f, 22050 * align);
    le16(f, align);
    le16(f, std::uint32_t(bits));
    f.insert(f.end(), extra.begin(), extra.end());
    for (char c : std::string("data")) f.push_back(std::uint8_t(c));
    le32(f, std::uint32_t(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// A tree with what the formats care about: text that compresses, bytes
// that do not, an empty file, sizes at the block boundary, nested folders,
// and 16-bit mono and stereo and 8-bit wave files.
void makeTree(const fs::path& root) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i * 7 % 101) + " of text\n";
    writeFile(root / "readme.txt", std::vector<std::uint8_t>(text.begin(), text.end()));
    writeFile(root / "empty", {});
    writeFile(root / "data/noise.bin", patternBytes(70000, 3));
    writeFile(root / "data/block.bin", patternBytes(32768, 4));
    writeFile(root / "data/deep/er/one-more.bin", patternBytes(32769, 5));
    writeFile(root / "sound/mono.wav", waveFile(1, 16, 40000));
    writeFile(root / "sound/stereo.wav", waveFile(2, 16, 20000));
    writeFile(root / "sound/eight.wav", waveFile(1, 8, 9000));
}

class ToolTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path path(const std::string& leaf) const { return dir.path() / leaf; }
    ToolRun run(const std::vector<std::string>& args) { return zem(dir, args); }
};

// ------------------------------------------------------------ round trips --

struct RoundTrip {
    const char* name;
    std::vector<std::string> packOptions;
    std::vector<std::string> keyOptions;
    bool lossy = false;
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class ToolRoundTripTest : public ToolTest, public ::testing::WithParamInterface<RoundTrip> {
protected:
    // Packs `source` with the case's options, verifies it against the
    // source, extracts it and compares the two trees and the file times.
    void roundTrip(const fs::path& source, const std::vector<std::string>& excludes = {}) {
        const RoundTrip& c = GetParam();
        const std::string archive = path("tree.zem").string();
        std::vector<std::string> pack = {"pack", source.string(), "-o", archive, "-q"};
        pack.insert(pack.end(), c.packOptions.begin(), c.packOptions.end());
        pack.insert(pack.end(), c.keyOptions.begin(), c.keyOptions.end());
        for (const auto& e : excludes) pack.insert(pack.end(), {"--exclude", e});
        ToolRun r = run(pack);
        ASSERT_EQ(r.status, 0) << r.err;

        std::vector<std::string> verify = {"verify", archive, "--against", source.string()};
        verify.insert(verify.end(), c.keyOptions.begin(), c.keyOptions.end());
        for (const auto& e : excludes) verify.insert(verify.end(), {"--exclude", e});
        r = run(verify);
        EXPECT_EQ(r.status, 0) << r.err << r.out;

        const fs::path out = path("out");
        std::vector<std::string> extract = {"extract", archive, "-C", out.string(), "-q"};
        extract.insert(extract.end(), c.keyOptions.begin(), c.keyOptions.end());
        r = run(extract);
        ASSERT_EQ(r.status, 0) << r.err;

        auto expected = treeOf(source);
        const auto actual = treeOf(out);
        std::erase_if(expected, [&](const auto& file) {
            for (const auto& e : excludes)
                if (file.first.starts_with(e + "/")) return true;
            return false;
        });
        ASSERT_EQ(expected.size(), actual.size());
        for (const auto& [name, bytes] : expected) {
            auto found = actual.find(name);
            ASSERT_NE(found, actual.end()) << name;
            // A lossy wave file keeps its samples (verify measured them)
            // behind a canonical header; other chunks are dropped.
            const bool lossyWave = c.lossy && name.ends_with(".wav");
            if (lossyWave)
                EXPECT_LE(found->second.size(), bytes.size()) << name;
            else
                EXPECT_EQ(found->second, bytes) << name;
            const auto a = fs::last_write_time(source / name), b = fs::last_write_time(out / name);
            EXPECT_LT(std::chrono::abs(a - b), std::chrono::microseconds(1)) << name;
        }
    }
};

TEST_P(ToolRoundTripTest, GeneratedTree) {
    makeTree(path("src"));
    roundTrip(path("src"));
}

TEST_P(ToolRoundTripTest, GameDataTree) {
    const fs::path data = "/usr/share/games/pingus/data";
    if (!fs::is_directory(data)) GTEST_SKIP() << "pingus-data is not installed";
    // The smaller folders: text, levels in a text format, wave sounds.
    roundTrip(data, {"images", "levels", "music"});
}

INSTANTIATE_TEST_SUITE_P(
    Options, ToolRoundTripTest,
    ::testing::Values(RoundTrip{"Default", {}, {}}, RoundTrip{"Store", {"--store"}, {}},
                      RoundTrip{"Best", {"--best"}, {}},
                      RoundTrip{"Enciphered", {"--encipher"}, {"--keys", "0xDEADBEEF,77"}},
                      RoundTrip{"LossyAudio", {"--audio", "lossy"}, {}, true},
                      RoundTrip{"Backslash", {"--backslash"}, {}},
                      RoundTrip{"OtherMasks", {}, {"--keys", "1,2", "--mask0", "0x55"}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ToolTest, PacksAreReproducibleWhateverTheJobs) {
    makeTree(path("src"));
    std::vector<std::uint8_t> first;
    for (const char* jobs : {"1", "1", "4"}) {
        const std::string archive = path(std::string("jobs") + jobs + ".zem").string();
        ToolRun r =
            run({"pack", path("src").string(), "-o", archive, "-q", "--best", "--jobs", jobs});
        ASSERT_EQ(r.status, 0) << r.err;
        if (first.empty())
            first = readFile(archive);
        else
            EXPECT_EQ(readFile(archive), first) << "jobs " << jobs;
    }
}

TEST_F(ToolTest, EveryByteChangingOptionChangesTheBytes) {
    makeTree(path("src"));
    std::map<std::vector<std::uint8_t>, std::string> seen;
    const std::vector<std::vector<std::string>> variants = {
        {}, {"--store"}, {"--encipher"}, {"--keys", "5,6"}, {"--audio", "lossy"}, {"--backslash"}};
    for (const auto& options : variants) {
        std::vector<std::string> args = {"pack", path("src").string(), "-o", path("a.zem").string(),
                                         "-q"};
        args.insert(args.end(), options.begin(), options.end());
        ASSERT_EQ(run(args).status, 0);
        const std::string label = options.empty() ? "default" : options[0];
        auto [it, fresh] = seen.emplace(readFile(path("a.zem").string()), label);
        EXPECT_TRUE(fresh) << label << " gives the same archive as " << it->second;
    }
}

// ------------------------------------------------- list, info, cat, verify --

// pack --append-to writes the program, then the very archive pack writes
// alone; every reading command finds it there, at the end.
TEST_F(ToolTest, ArchiveAppendedToAProgram) {
    makeTree(path("src"));
    const std::vector<std::uint8_t> program = patternBytes(1 << 20, 9);
    writeFile(path("game"), program);
    fs::permissions(path("game"), fs::perms::owner_exec, fs::perm_options::add);
    const std::string joined = path("game.exe").string(), alone = path("alone.zem").string();
    const std::vector<std::string> keys = {"--keys", "3,4", "--encipher", "-q"};
    std::vector<std::string> pack = {"pack", path("src").string(), "-o",
                                     joined, "--append-to",        path("game").string()};
    pack.insert(pack.end(), keys.begin(), keys.end());
    ToolRun r = run(pack);
    ASSERT_EQ(r.status, 0) << r.err;
    pack = {"pack", path("src").string(), "-o", alone};
    pack.insert(pack.end(), keys.begin(), keys.end());
    ASSERT_EQ(run(pack).status, 0);
    std::vector<std::uint8_t> expected = program;
    const std::vector<std::uint8_t> archive = readFile(alone);
    expected.insert(expected.end(), archive.begin(), archive.end());
    EXPECT_EQ(readFile(joined), expected);
    EXPECT_NE(fs::status(joined).permissions() & fs::perms::owner_exec, fs::perms::none);

    r = run({"list", joined, "--keys", "3,4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("data/deep/er/one-more.bin"), std::string::npos) << r.out;
    r = run({"verify", joined, "--keys", "3,4", "--against", path("src").string()});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    r = run({"cat", joined, "readme.txt", "--keys", "3,4"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::uint8_t> readme = readFile(path("src/readme.txt").string());
    EXPECT_EQ(r.out, std::string(readme.begin(), readme.end()));
    r = run({"extract", joined, "-C", path("out").string(), "--keys", "3,4", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(treeOf(path("out")), treeOf(path("src")));

    // A byte changed inside the appended archive is found and named.
    std::vector<std::uint8_t> damaged = expected;
    damaged[program.size() + 40] ^= 1;
    writeFile(path("damaged.exe"), damaged);
    r = run({"verify", path("damaged.exe").string(), "--keys", "3,4"});
    EXPECT_NE(r.status, 0) << r.out;
}

// An appended archive whose entry's chain runs past the inspection's
// window: the block headers read on their own are read at their place in
// the archive, not at the same offset from the start of the file.
TEST_F(ToolTest, AppendedArchiveWithAChainLongerThanTheWindow) {
    fs::create_directories(path("big"));
    writeFile(path("big/noise.bin"), patternBytes(3 << 20, 5));  // stored: does not shrink
    writeFile(path("game"), patternBytes(1 << 20, 6));
    const std::string joined = path("game.exe").string();
    ASSERT_EQ(run({"pack", path("big").string(), "-o", joined, "--append-to", path("game").string(),
                   "-q", "--keys", "3,4"})
                  .status,
              0);
    ToolRun r = run({"verify", joined, "--keys", "3,4", "--against", path("big").string()});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    r = run({"list", joined, "--keys", "3,4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("noise.bin"), std::string::npos) << r.out;
}

TEST_F(ToolTest, ListInfoAndCatShowWhatWasPacked) {
    makeTree(path("src"));
    const std::string archive = path("a.zem").string();
    ASSERT_EQ(run({"pack", path("src").string(), "-o", archive, "-q", "--encipher", "--audio",
                   "lossy", "--keys", "3,4"})
                  .status,
              0);
    ToolRun r = run({"list", archive, "--keys", "3,4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("data/deep/er/one-more.bin"), std::string::npos);
    EXPECT_NE(r.out.find("audio"), std::string::npos);
    // By name, with a totals line; --sort table keeps the table's order.
    EXPECT_LT(r.out.find("data/block.bin"), r.out.find("empty"));
    EXPECT_LT(r.out.find("empty"), r.out.find("sound/eight.wav"));
    EXPECT_NE(r.out.find("8 entries"), std::string::npos) << r.out;
    const ToolRun table = run({"list", archive, "--keys", "3,4", "--sort", "table"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out, r.out);
    EXPECT_EQ(table.out.size(), r.out.size());
    r = run({"list", archive, "--keys", "3,4", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"name\": \"sound/stereo.wav\""), std::string::npos);
    EXPECT_NE(r.out.find("\"enciphered\": true"), std::string::npos);
    EXPECT_EQ(r.out.find("\"enciphered\": false"), std::string::npos);
    r = run({"info", archive, "--keys", "3,4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("entries     8 (3 audio, 8 enciphered)"), std::string::npos) << r.out;

    r = run({"cat", archive, "DATA/NOISE.BIN", "--keys", "3,4"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto noise = readFile(path("src/data/noise.bin").string());
    EXPECT_EQ(r.out, std::string(noise.begin(), noise.end()));
    r = run({"cat", archive, "no/such/entry", "--keys", "3,4"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no entry matches 'no/such/entry'"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
}

TEST_F(ToolTest, VerifyReportsFilesThatDifferOrAreMissing) {
    makeTree(path("src"));
    const std::string archive = path("a.zem").string();
    ASSERT_EQ(run({"pack", path("src").string(), "-o", archive, "-q"}).status, 0);
    writeFile(path("src/data/noise.bin"), patternBytes(70000, 9));
    writeFile(path("src/new.txt"), {'x'});
    // Sources that match the entry as far as it goes but go on, or stop short.
    auto longer = patternBytes(32768, 4);
    longer.push_back(0);
    writeFile(path("src/data/block.bin"), longer);
    auto shorter = patternBytes(32769, 5);
    shorter.pop_back();
    writeFile(path("src/data/deep/er/one-more.bin"), shorter);
    ToolRun r = run({"verify", archive, "--against", path("src").string()});
    EXPECT_EQ(r.status, 1);
    for (const char* differs : {"data/noise.bin: differs", "data/block.bin: differs",
                                "data/deep/er/one-more.bin: differs", "new.txt: in"})
        EXPECT_NE(r.err.find(differs), std::string::npos) << differs << "\n" << r.err;
    EXPECT_EQ(r.err.find("readme.txt"), std::string::npos) << r.err;
}

TEST_F(ToolTest, VerifyFindsAChainThatDoesNotDecodeToItsSize) {
    // Two blocks of which the first decodes to 10 bytes instead of 32,768.
    writer::EntrySource bad;
    bad.name = "short.bin";
    bad.bytes.assign(32768 + 10, 1);
    bad.precoded = {std::vector<std::uint8_t>(11, 0), std::vector<std::uint8_t>(11, 0)};
    writer::EntrySource good{"good.bin", {1, 2, 3}, 0, {}};
    const std::vector<writer::EntrySource> entries = {good, bad};
    ASSERT_TRUE(writer::writeArchive(path("a.zem").string(), entries, {}).ok);
    ToolRun r = run({"verify", path("a.zem").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("short.bin: block 0 decodes to 10 bytes, expected 32768"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("good.bin"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------- extract --

TEST_F(ToolTest, ExtractRefusesNamesThatLeaveTheFolder) {
    const std::vector<std::string> hostile = {
        "/abs.txt",  "\\abs2.txt",  "C:\\drive.txt",      "c:relative.txt",
        "../up.txt", "..\\up2.txt", "fine/../../up3.txt", "fine\\..\\..\\up4.txt"};
    std::vector<writer::EntrySource> entries;
    for (const std::string& name : hostile) entries.push_back({name, {'b', 'a', 'd'}, 0, {}});
    entries.push_back({"fine/ok.txt", {'o', 'k'}, 0, {}});
    ASSERT_TRUE(writer::writeArchive(path("evil.zem").string(), entries, {}).ok);

    const fs::path target = path("a/b/target");
    ToolRun r = run({"extract", path("evil.zem").string(), "-C", target.string(), "-q"});
    EXPECT_EQ(r.status, 1);
    for (const std::string& name : hostile)
        EXPECT_NE(r.err.find(name + ": refused"), std::string::npos) << name << "\n" << r.err;
    // Only the sound entry was written, nothing above or beside the target.
    EXPECT_EQ(readFile((target / "fine/ok.txt").string()), (std::vector<std::uint8_t>{'o', 'k'}));
    EXPECT_EQ(treeOf(path("a")).size(), 1u);
}

TEST_F(ToolTest, ExtractKeepsExistingFilesUnlessOverwriting) {
    const std::vector<writer::EntrySource> entries = {{"f.txt", {'n', 'e', 'w'}, 0, {}}};
    ASSERT_TRUE(writer::writeArchive(path("a.zem").string(), entries, {}).ok);
    writeFile(path("out/f.txt"), {'o', 'l', 'd'});
    ToolRun r = run({"extract", path("a.zem").string(), "-C", path("out").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("exists"), std::string::npos);
    EXPECT_EQ(readFile(path("out/f.txt").string()), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    r = run({"extract", path("a.zem").string(), "-C", path("out").string(), "--overwrite"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(path("out/f.txt").string()), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
    EXPECT_EQ(treeOf(path("out")).size(), 1u) << "a temporary file was left behind";
}

// A name that is taken is refused before its entry is read: a damaged
// entry behind an existing file is refused as existing, not reported as
// damaged.  With --overwrite the entry is read, found damaged, and the file
// is kept.
TEST_F(ToolTest, ExtractRefusesATakenNameBeforeReadingTheEntry) {
    writer::EntrySource bad;  // two blocks, of which the first decodes short
    bad.name = "bad.bin";
    bad.bytes.assign(32768 + 10, 1);
    bad.precoded = {std::vector<std::uint8_t>(11, 0), std::vector<std::uint8_t>(11, 0)};
    const std::vector<writer::EntrySource> entries = {bad};
    ASSERT_TRUE(writer::writeArchive(path("a.zem").string(), entries, {}).ok);
    const std::vector<std::uint8_t> old = {'o', 'l', 'd'};
    writeFile(path("out/bad.bin"), old);
    ToolRun r = run({"extract", path("a.zem").string(), "-C", path("out").string(), "-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bad.bin exists (--overwrite replaces it)"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    r = run({"extract", path("a.zem").string(), "-C", path("out").string(), "-q", "--overwrite"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bad.bin: cannot be read in full"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(path("out/bad.bin").string()), old);
    EXPECT_EQ(treeOf(path("out")).size(), 1u) << "a temporary file was left behind";
}

#ifndef _WIN32
TEST_F(ToolTest, ExtractDoesNotFollowALinkPlantedInTheFolder) {
    const std::vector<writer::EntrySource> entries = {{"link/inside.txt", {'x'}, 0, {}},
                                                      {"file-link", {'y'}, 0, {}},
                                                      {"plain.txt", {'z'}, 0, {}}};
    ASSERT_TRUE(writer::writeArchive(path("a.zem").string(), entries, {}).ok);
    fs::create_directories(path("elsewhere"));
    writeFile(path("elsewhere/victim"), {'v'});
    fs::create_directories(path("out"));
    fs::create_directory_symlink(path("elsewhere"), path("out/link"));
    fs::create_symlink(path("elsewhere/victim"), path("out/file-link"));

    ToolRun r = run({"extract", path("a.zem").string(), "-C", path("out").string(), "--overwrite"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("link/inside.txt: refused: symbolic link"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("file-link: refused: symbolic link"), std::string::npos) << r.err;
    EXPECT_EQ(treeOf(path("elsewhere")).size(), 1u);
    EXPECT_EQ(readFile(path("elsewhere/victim").string()), std::vector<std::uint8_t>{'v'});
    EXPECT_EQ(readFile(path("out/plain.txt").string()), std::vector<std::uint8_t>{'z'});
}

TEST_F(ToolTest, PackListsNamesEqualButForCase) {
    writeFile(path("src/Music/a.ogg"), {'1'});
    writeFile(path("src/music/A.ogg"), {'2'});
    writeFile(path("src/other.txt"), {'3'});
    ToolRun r = run({"pack", path("src").string(), "-o", path("a.zem").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Music/a.ogg"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("music/A.ogg"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("a.zem")));
}
#endif

// Names in Latin, Cyrillic, Greek, CJK and beyond the Basic Multilingual
// Plane, in the folder packed, the archive's own name and the entries: they
// pass the command line, are stored in UTF-8, listed as they are, read
// through the library (cat) and extracted under the same names, whatever
// the code page on Windows.
TEST_F(ToolTest, UnicodeNamesRoundTrip) {
    const auto u8 = [](const std::string& utf8) {
        return fs::path(std::u8string(utf8.begin(), utf8.end()));
    };
    const auto utf8Of = [](const fs::path& p) {
        const std::u8string text = p.generic_u8string();
        return std::string(text.begin(), text.end());
    };
    const std::vector<std::string> names = {
        "\xC3\x89t\xC3\xA9/Zo\xC3\xAB.sav",                                   // Été/Zoë.sav
        "\xD0\x94\xD0\xBC\xD0\xB8\xD1\x82\xD1\x80\xD0\xB8\xD0\xB9.txt",       // Дмитрий.txt
        "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1/\xE9\x99\xB3.ini",  // Ελλάδα/陳.ini
        "\xE8\xA8\xAD\xE5\xAE\x9A/astral-\xF0\x9F\x98\x80.bin",  // 設定/astral-😀.bin
    };
    const std::string folder = utf8Of(dir.path()) +
                               "/Donn\xC3\xA9"
                               "es";
    for (const std::string& name : names) {
        const std::string text = "bytes of " + name;
        writeFile(u8(folder + "/" + name), std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    const std::string archive = utf8Of(dir.path()) + "/\xD0\xB0\xD1\x80\xD1\x85.zem";

    ToolRun r = run({"pack", folder, "-o", archive, "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"list", archive});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& name : names)
        EXPECT_NE(r.out.find(name), std::string::npos) << name << " not in\n" << r.out;
    r = run({"cat", archive, names[2]});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "bytes of " + names[2]);

    const std::string out = utf8Of(dir.path()) + "/\xE5\x87\xBA";
    r = run({"extract", archive, "-C", out, "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> extracted;
    for (const auto& e : fs::recursive_directory_iterator(u8(out)))
        if (e.is_regular_file()) {
            const std::string name = utf8Of(e.path().lexically_relative(u8(out)));
            extracted.push_back(name);
            std::ifstream in(e.path(), std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "bytes of " + name);
        }
    std::sort(extracted.begin(), extracted.end());
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(extracted, expected);
}

TEST_F(ToolTest, PatchOfPacksOnlyWhatDiffersFromTheBase) {
    writeFile(path("src/same.txt"), {'s', 'a', 'm', 'e'});
    writeFile(path("src/data/edited.bin"), patternBytes(40000, 1));
    writeFile(path("src/grown.txt"), {'1'});
    writeFile(path("src/gone.txt"), {'g'});
    const std::string base = path("base.zem").string(), patch = path("patch.zem").string();
    const std::vector<std::string> keys = {"--keys", "3,4", "--encipher"};
    std::vector<std::string> args = {"pack", path("src").string(), "-o", base, "-q"};
    args.insert(args.end(), keys.begin(), keys.end());
    ASSERT_EQ(run(args).status, 0);

    writeFile(path("src/same.txt"), {'s', 'a', 'm', 'e'});           // rewritten: a new time only
    writeFile(path("src/data/edited.bin"), patternBytes(40000, 2));  // same size
    writeFile(path("src/grown.txt"), {'1', '2'});
    writeFile(path("src/new/added.txt"), {'n'});
    fs::remove(path("src/gone.txt"));
    args = {"pack", path("src").string(), "-o", patch, "--patch-of", base};
    args.insert(args.end(), keys.begin(), keys.end());
    ToolRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("patch: 3 of 4 file(s) differ"), std::string::npos) << r.out;
    // A file gone from the tree is recorded with a deleted-file marker.
    EXPECT_NE(r.out.find("patch: 1 file(s) of " + base + " are gone"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("recorded as deleted:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  gone.txt"), std::string::npos) << r.out;

    r = run({"list", patch, "--keys", "3,4"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"data/edited.bin", "grown.txt", "new/added.txt"})
        EXPECT_NE(r.out.find(name), std::string::npos) << name << " missing from\n" << r.out;
    EXPECT_EQ(r.out.find("same.txt"), std::string::npos) << r.out;
    const std::size_t goneAt = r.out.find("gone.txt");
    ASSERT_NE(goneAt, std::string::npos) << r.out;
    const std::size_t lineStart = r.out.rfind('\n', goneAt) + 1;
    EXPECT_NE(r.out.substr(lineStart, goneAt - lineStart).find(" deleted "), std::string::npos)
        << r.out;
    // The marker stands for no file: extract leaves it out, cat refuses it.
    r = run({"extract", patch, "-C", path("out").string(), "--keys", "3,4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1 deleted-file marker(s) not extracted"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(path("out/gone.txt")));
    EXPECT_TRUE(fs::exists(path("out/grown.txt")));
    r = run({"cat", patch, "gone.txt", "--keys", "3,4"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("gone.txt: recorded as deleted"), std::string::npos) << r.err;

    // Checked against the new tree, a patch is its own entries; without
    // --patch the files it leaves to the base count as missing.
    r = run({"verify", patch, "--keys", "3,4", "--against", path("src").string(), "--patch"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run({"verify", patch, "--keys", "3,4", "--against", path("src").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("same.txt: in "), std::string::npos) << r.err;
    // A file the patch records as deleted must be gone from the tree.
    writeFile(path("src/gone.txt"), {'g'});
    r = run({"verify", patch, "--keys", "3,4", "--against", path("src").string(), "--patch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("gone.txt: recorded as deleted, but"), std::string::npos) << r.err;
    fs::remove(path("src/gone.txt"));

    // The base is read with the pack's keys: others cannot read it.
    r = run({"pack", path("src").string(), "-o", patch, "--patch-of", base, "--keys", "5,6"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("base.zem"), std::string::npos) << r.err;
}

TEST_F(ToolTest, PackListsNamesTooLongForTheFormat) {
    const std::string folder(130, 'd');
    writeFile(path("src") / folder / std::string(129, 'f'), {'1'});  // 260 bytes
    writeFile(path("src") / folder / std::string(128, 'f'), {'1'});  // 259 bytes
    ToolRun r = run({"pack", path("src").string(), "-o", path("a.zem").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("name of 260 bytes"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("name of", r.err.find("name of") + 1), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("a.zem")));
}

// ------------------------------------------------------------- selection --

// An archive whose names exercise folders, case and patterns.
class ToolSelectionTest : public ToolTest {
protected:
    void SetUp() override {
        const std::vector<writer::EntrySource> entries = {
            {"dir/a.txt", {'a'}, 0, {}},       {"dir/sub/b.TXT", {'b'}, 0, {}},
            {"Dir2/c.wav", {'c'}, 0, {}},      {"top.txt", {'t'}, 0, {}},
            {"directory/d.txt", {'d'}, 0, {}},
        };
        ASSERT_TRUE(writer::writeArchive(path("a.zem").string(), entries, {}).ok);
    }
    // The names `list` prints for `args`, in its order.
    std::vector<std::string> listed(const std::vector<std::string>& args, int& status) {
        std::vector<std::string> command = {"list", path("a.zem").string()};
        command.insert(command.end(), args.begin(), args.end());
        const ToolRun r = run(command);
        status = r.status;
        std::vector<std::string> names;
        std::size_t at = r.out.find('\n');  // past the heading
        while (at != std::string::npos && at + 1 < r.out.size()) {
            const std::size_t end = r.out.find('\n', at + 1);
            std::string line = r.out.substr(at + 1, end - at - 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();  // text mode on Windows
            if (line.find("entries") == std::string::npos &&
                line.find(" entry,") == std::string::npos)
                names.push_back(line.substr(line.rfind(' ') + 1));
            at = end;
        }
        return names;
    }
};

TEST_F(ToolSelectionTest, NamesFoldersAndPatternsSelectIgnoringCase) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"all", {}, {"Dir2/c.wav", "dir/a.txt", "dir/sub/b.TXT", "directory/d.txt", "top.txt"}},
        {"entry, any case", {"DIR/A.TXT"}, {"dir/a.txt"}},
        {"folder", {"dir"}, {"dir/a.txt", "dir/sub/b.TXT"}},
        {"folder with slash", {"dir/"}, {"dir/a.txt", "dir/sub/b.TXT"}},
        {"folder contents", {"dir/*"}, {"dir/a.txt", "dir/sub/b.TXT"}},
        {"star stays in a folder", {"*.txt"}, {"top.txt"}},
        {"double star crosses",
         {"**/*.txt"},
         {"dir/a.txt", "dir/sub/b.TXT", "directory/d.txt", "top.txt"}},
        {"question mark", {"dir/?.txt"}, {"dir/a.txt"}},
        {"set", {"[st]op.txt"}, {"top.txt"}},
        {"backslash separator", {"dir\\sub"}, {"dir/sub/b.TXT"}},
        {"several", {"top.txt", "dir2"}, {"Dir2/c.wav", "top.txt"}},
        {"exclude, any case", {"--exclude", "*.TXT"}, {"Dir2/c.wav"}},
        {"exclude a folder",
         {"dir*", "--exclude", "SUB"},
         {"Dir2/c.wav", "dir/a.txt", "directory/d.txt"}},
    };
    for (const Case& c : cases) {
        int status = -1;
        EXPECT_EQ(listed(c.args, status), c.expected) << c.name;
        EXPECT_EQ(status, 0) << c.name;
    }
}

TEST_F(ToolSelectionTest, ANameOrPatternThatSelectsNothingIsNamed) {
    for (const char* command : {"list", "cat", "extract", "verify"}) {
        std::vector<std::string> args = {command, path("a.zem").string(), "dir", "nothing/here",
                                         "*.ogg"};
        if (std::string(command) == "extract")
            args.insert(args.end(), {"-C", path("out").string()});
        const ToolRun r = run(args);
        EXPECT_EQ(r.status, 2) << command;
        EXPECT_NE(r.err.find("'nothing/here', '*.ogg'"), std::string::npos) << command << r.err;
        EXPECT_TRUE(r.out.empty()) << command << r.out;
    }
    EXPECT_FALSE(fs::exists(path("out/dir")));
}

TEST_F(ToolSelectionTest, ExtractCatAndVerifyTakeTheSelection) {
    ToolRun r = run({"extract", path("a.zem").string(), "DIR", "-C", path("out").string(), "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto tree = treeOf(path("out"));
    EXPECT_EQ(tree.size(), 2u);
    EXPECT_TRUE(tree.count("dir/a.txt") && tree.count("dir/sub/b.TXT"));
    r = run({"cat", path("a.zem").string(), "**/*.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "abdt");  // in name order
    r = run({"verify", path("a.zem").string(), "top.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(1 of 5 selected)"), std::string::npos) << r.out;
}

// ------------------------------------------------------------ lossy audio --

TEST_F(ToolTest, LossyAudioTakesRecordingsWithOtherChunksAndKeepsAFloor) {
    const std::vector<std::uint8_t> list = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O'};
    const std::vector<std::uint8_t> fact = {'f', 'a', 'c', 't', 4, 0, 0, 0, 1, 2, 3, 4};
    std::vector<std::uint8_t> both = list;
    both.insert(both.end(), fact.begin(), fact.end());
    writeFile(path("src/listed.wav"), waveFile(1, 16, 30000, both));
    writeFile(path("src/plain.wav"), waveFile(2, 16, 20000));
    // Not PCM (format 3, float): cannot be coded, and says why.
    auto floatWave = waveFile(1, 16, 1000);
    floatWave[20] = 3;
    writeFile(path("src/float.wav"), floatWave);

    const std::string archive = path("a.zem").string();
    ToolRun r = run({"pack", path("src").string(), "-o", archive, "--audio", "lossy"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("2 wave file(s) coded lossy"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 with chunks dropped"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 not coded: wave file not in PCM format"), std::string::npos) << r.out;
    // A lossless pack codes no audio and has nothing to say of it.
    r = run({"pack", path("src").string(), "-o", path("lossless.zem").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("audio"), std::string::npos) << r.out;
    r = run({"list", archive, "listed.wav"});
    EXPECT_NE(r.out.find("audio"), std::string::npos) << r.out;
    // The entry is the samples behind a canonical header: the chunks went.
    r = run({"extract", archive, "-C", path("out").string(), "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto extracted = readFile(path("out/listed.wav").string());
    ASSERT_EQ(extracted.size(), 44u + 60000u);
    EXPECT_EQ(std::string(extracted.begin() + 36, extracted.begin() + 40), "data");
    EXPECT_EQ(readFile(path("out/float.wav").string()), floatWave);

    // A floor above what the coder reaches keeps every file lossless.
    r = run({"pack", path("src").string(), "-o", archive, "--audio", "lossy", "--min-snr", "150"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("2 kept lossless below the 150 dB floor"), std::string::npos) << r.out;
    r = run({"verify", archive, "--against", path("src").string()});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.out.find("lossy audio"), std::string::npos) << r.out;
}

// -------------------------------------------------------------- refusals --

TEST_F(ToolTest, PackReplacesOnlyArchivesUnlessForced) {
    writeFile(path("src/a.txt"), {'a'});
    writeFile(path("notes.txt"), {'k', 'e', 'e', 'p'});
    ToolRun r = run({"pack", path("src").string(), "-o", path("notes.txt").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("not an archive; --force replaces it"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(path("notes.txt").string()),
              (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    // An archive is replaced; anything with --force.
    ASSERT_EQ(run({"pack", path("src").string(), "-o", path("a.zem").string(), "-q"}).status, 0);
    EXPECT_EQ(run({"pack", path("src").string(), "-o", path("a.zem").string(), "-q"}).status, 0);
    r = run({"pack", path("src").string(), "-o", path("notes.txt").string(), "-q", "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(path("notes.txt").string()), readFile(path("a.zem").string()));

    // An archive appended to a program is an archive too: packed again
    // without --force.
    writeFile(path("game"), patternBytes(5000, 2));
    const std::vector<std::string> joined = {
        "pack",        path("src").string(),  "-o", path("game.exe").string(),
        "--append-to", path("game").string(), "-q"};
    ASSERT_EQ(run(joined).status, 0);
    r = run(joined);
    EXPECT_EQ(r.status, 0) << r.err;

    // A program that is itself an archive would hide the one appended to it
    // (a reader finds the archive at the start first): refused.
    for (const char* program : {"a.zem", "game.exe"}) {
        r = run({"pack", path("src").string(), "-o", path("xy.zem").string(), "--append-to",
                 path(program).string()});
        EXPECT_EQ(r.status, 2) << program;
        EXPECT_NE(r.err.find("this is an archive"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(path("xy.zem")));
    }
}

#ifndef _WIN32
// A destination that cannot be written is reported in one line with the
// system's reason, and the command stops there instead of trying every
// entry.  No one may create files in the root of /proc, root included.
TEST_F(ToolTest, ExtractStopsAtADestinationThatCannotBeWritten) {
    if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "no /proc";
    const std::vector<writer::EntrySource> entries = {
        {"a.txt", {'a'}, 0, {}}, {"b.txt", {'b'}, 0, {}}, {"c.txt", {'c'}, 0, {}}};
    ASSERT_TRUE(writer::writeArchive(path("a.zem").string(), entries, {}).ok);
    const ToolRun r = run({"extract", path("a.zem").string(), "-C", "/proc"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("zem: cannot write into /proc: ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists("/proc/a.txt"));
}

// The temporary files pack leaves beside `out` ("<out>.<random>.tmp").
std::vector<fs::path> temporariesOf(const fs::path& out) {
    std::vector<fs::path> found;
    const std::string prefix = out.filename().string() + ".";
    for (const auto& e : fs::directory_iterator(out.parent_path())) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(".tmp")) found.push_back(e.path());
    }
    return found;
}

int waitFor(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST_F(ToolTest, InterruptedPackLeavesNoTemporaryFile) {
    // Enough text that --best on one job takes seconds: the signal comes
    // while the temporary archive is being written.
    std::string text;
    for (std::uint64_t i = 0; text.size() < (24u << 20); ++i)
        text += "line " + std::to_string(i * 7919 % 100003) + " of a long text\n";
    writeFile(path("src/big.txt"), std::vector<std::uint8_t>(text.begin(), text.end()));
    for (int signal : {SIGINT, SIGTERM}) {
        const fs::path out = path("a.zem");
        const pid_t pid = startTool(
            {"pack", path("src").string(), "-o", out.string(), "--best", "--jobs", "1", "-q"});
        ASSERT_GT(pid, 0);
        for (int i = 0; i < 2000 && temporariesOf(out).empty(); ++i) usleep(5000);
        ASSERT_EQ(temporariesOf(out).size(), 1u) << "the pack never started";
        kill(pid, signal);
        const int status = waitFor(pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_TRUE(temporariesOf(out).empty()) << signal;
        EXPECT_FALSE(fs::exists(out)) << signal;
    }
}

// A pack killed outright at any point (no handler runs) leaves under the
// output's name the archive that was there or the whole new one: the new
// one is complete and synced before it takes the name.
TEST_F(ToolTest, APackKilledAnywhereLeavesTheOldArchiveOrTheNewOne) {
    for (int i = 0; i < 24; ++i)
        writeFile(path("src/f" + std::to_string(i) + ".bin"), patternBytes(64 << 10, i + 1));
    writeFile(path("old/only.txt"), {'o', 'l', 'd'});
    const fs::path out = path("a.zem"), fresh = path("fresh.zem");
    ASSERT_EQ(run({"pack", path("src").string(), "-o", fresh.string(), "-q"}).status, 0);
    ASSERT_EQ(run({"pack", path("old").string(), "-o", out.string(), "-q"}).status, 0);
    const std::vector<std::uint8_t> oldBytes = readFile(out.string()),
                                    newBytes = readFile(fresh.string());

    // How long a whole pack takes here, to spread the kills over it.
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(waitFor(startTool({"pack", path("src").string(), "-o", path("timed.zem").string(),
                                 "-q", "--jobs", "1"})),
              0);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
    std::mt19937 random(12345);
    int old = 0, whole = 0;
    for (int round = 0; round < 100; ++round) {
        const pid_t pid =
            startTool({"pack", path("src").string(), "-o", out.string(), "-q", "--jobs", "1"});
        ASSERT_GT(pid, 0);
        usleep(useconds_t(random() % std::uint64_t(span + span / 4 + 1)));
        kill(pid, SIGKILL);
        waitFor(pid);
        const std::vector<std::uint8_t> now = readFile(out.string());
        ASSERT_TRUE(now == oldBytes || now == newBytes)
            << "round " << round << ": " << now.size() << " bytes";
        (now == oldBytes ? old : whole) += 1;
        for (const fs::path& t : temporariesOf(out)) fs::remove(t);
        if (now == newBytes) {
            ASSERT_EQ(run({"pack", path("old").string(), "-o", out.string(), "-q"}).status, 0);
        }
    }
    std::cout << "killed 100 packs: " << old << " left the old archive, " << whole
              << " the new one\n";
}

// Two packs onto one output at once: each writes a temporary of its own, so
// the output is always one whole archive, and the pack whose archive it is
// reported success.
TEST_F(ToolTest, TwoPacksOntoOneOutputLeaveOneWholeArchive) {
    writeFile(path("a/a.txt"), patternBytes(300 << 10, 1));
    writeFile(path("b/b.txt"), patternBytes(300 << 10, 2));
    ASSERT_EQ(run({"pack", path("a").string(), "-o", path("a.zem").string(), "-q"}).status, 0);
    ASSERT_EQ(run({"pack", path("b").string(), "-o", path("b.zem").string(), "-q"}).status, 0);
    const std::vector<std::uint8_t> archiveA = readFile(path("a.zem").string()),
                                    archiveB = readFile(path("b.zem").string());
    const fs::path out = path("out.zem");
    for (int round = 0; round < 10; ++round) {
        const pid_t a = startTool({"pack", path("a").string(), "-o", out.string(), "-q"});
        const pid_t b = startTool({"pack", path("b").string(), "-o", out.string(), "-q"});
        const int statusA = waitFor(a), statusB = waitFor(b);
        const std::vector<std::uint8_t> now = readFile(out.string());
        ASSERT_TRUE(now == archiveA || now == archiveB) << "round " << round;
        const int winner = now == archiveA ? statusA : statusB;
        EXPECT_TRUE(WIFEXITED(winner) && WEXITSTATUS(winner) == 0) << "round " << round;
        EXPECT_TRUE(temporariesOf(out).empty()) << "round " << round;
    }
}
#endif

// Matching keeps one set of positions in the pattern, so many stars against
// long names that almost match cost no more than a plain pattern (trying
// every split for every star ran for minutes on these).
TEST_F(ToolTest, PatternsOfManyStarsOnLongNamesMatchQuickly) {
    std::vector<writer::EntrySource> entries;
    for (char last : {'a', 'c', 'd', 'b'})
        entries.push_back({"d/" + std::string(240, 'a') + last, {'x'}, 0, {}});
    ASSERT_TRUE(writer::writeArchive(path("a.zem").string(), entries, {}).ok);
    for (const char* pattern : {"d/*a*a*a*a*a*a*a*a*a*a*a*a*b", "**a**a**a**a**a**a**a**a**a**b",
                                "*/*a*a*a*?*a*a*a*[ab]*a*a*a*[b]"}) {
        const ToolRun r = run({"list", path("a.zem").string(), pattern});
        EXPECT_EQ(r.status, 0) << pattern << ": " << r.err;
        EXPECT_NE(r.out.find(std::string(240, 'a') + "b"), std::string::npos) << pattern;
        EXPECT_EQ(r.out.find(std::string(240, 'a') + "c"), std::string::npos) << pattern;
    }
}

// ---------------------------------------------------------- crafted tables --

// One entry of 20,000 one-byte blocks and 2,000 table records leading to it:
// its chain is walked once, not once per record.
TEST_F(ToolTest, ListWalksASharedChainOnce) {
    writer::EntrySource entry;
    entry.name = "shared.bin";
    entry.precoded.assign(20000, std::vector<std::uint8_t>{kPayloadStored});
    writer::Options options;
    options.digests = false;  // the table ends the file
    ASSERT_TRUE(writer::writeArchive(path("one.zem").string(), {&entry, 1}, options).ok);
    std::vector<std::uint8_t> bytes = readFile(path("one.zem").string());
    const writer::KeyWords keys;
    std::uint8_t header[kArchiveHeaderSize];
    std::memcpy(header, bytes.data() + 4, sizeof header);
    cipherBuffer(header, sizeof header, keys.key0(), keys.key1());
    const std::uint32_t tableOffset = loadLe32(header + 4);
    std::vector<std::uint8_t> record(bytes.begin() + tableOffset, bytes.end());
    ASSERT_EQ(record.size(), kTableEntrySize);
    cipherBuffer(record.data(), kTableEntrySize, keys.key0(), keys.key1());
    std::vector<std::uint8_t> table;
    for (int i = 0; i < 2000; ++i) table.insert(table.end(), record.begin(), record.end());
    cipherBuffer(table.data(), std::uint32_t(table.size()), keys.key0(), keys.key1());
    bytes.resize(tableOffset);
    bytes.insert(bytes.end(), table.begin(), table.end());
    storeLe32(header + 8, std::uint32_t(table.size()));
    cipherBuffer(header, sizeof header, keys.key0(), keys.key1());
    std::memcpy(bytes.data() + 4, header, sizeof header);
    writeFile(path("crafted.zem"), bytes);

    ToolRun r = run({"list", path("crafted.zem").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("2000 entries"), std::string::npos) << r.out.substr(r.out.size() - 200);
    r = run({"info", path("crafted.zem").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("40000000"), std::string::npos) << r.out;
}

// ----------------------------------------------------- bad archives, usage --

TEST_F(ToolTest, BadArchivesGiveOneLineAndStatusTwo) {
    writeFile(path("src/a.txt"), patternBytes(5000, 1));
    writeFile(path("src/b.txt"), patternBytes(5000, 2));
    const std::string good = path("good.zem").string();
    ASSERT_EQ(run({"pack", path("src").string(), "-o", good, "-q", "--keys", "10,20"}).status, 0);
    const auto bytes = readFile(good);
    writeFile(path("cut.zem"), std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 30));
    writeFile(path("text.zem"), {'h', 'e', 'l', 'l', 'o', '\n'});

    struct Case {
        const char* name;
        std::string archive;
        std::string keys;
        const char* phrase;
    };
    const Case cases[] = {{"not an archive", path("text.zem").string(), "10,20", "not an archive"},
                          {"truncated", path("cut.zem").string(), "10,20", "truncated archive"},
                          {"wrong keys", good, "10,21", "wrong key words"},
                          {"missing", path("none.zem").string(), "10,20", "no such file"}};
    for (const Case& c : cases) {
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"list", c.archive},
              {"info", c.archive},
              {"verify", c.archive},
              {"cat", c.archive, "a.txt"},
              {"extract", c.archive, "-C", path("out").string()}}) {
            std::vector<std::string> args = command;
            args.insert(args.end(), {"--keys", c.keys});
            ToolRun r = run(args);
            EXPECT_EQ(r.status, 2) << c.name << ": " << command[0];
            EXPECT_NE(r.err.find(c.phrase), std::string::npos) << c.name << ": " << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_TRUE(r.out.empty()) << c.name << ": " << command[0] << ": " << r.out;
        }
    }
    EXPECT_FALSE(fs::exists(path("out")) && !fs::is_empty(path("out")));
}

TEST_F(ToolTest, BadUsageGivesStatusTwoAndHelpStatusZero) {
    makeTree(path("src"));
    const std::string src = path("src").string(), out = path("a.zem").string();
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"frobnicate"},
        {"pack", src},
        {"pack", src, "-o", out, "--store", "--best"},
        {"pack", src, "-o", out, "--audio", "loud"},
        {"pack", src, "-o", out, "--keys", "12"},
        {"pack", src, "-o", out, "--keys", "1,0x1FFFFFFFF"},
        {"pack", src, "-o", out, "--quiet", "--progress"},
        {"pack", path("nothing").string(), "-o", out},
        {"list"},
    };
    for (const auto& args : bad) {
        ToolRun r = run(args);
        std::string line;
        for (const auto& a : args) line += a + " ";
        EXPECT_EQ(r.status, 2) << line;
        EXPECT_FALSE(r.err.empty()) << line;
    }
    EXPECT_FALSE(fs::exists(out));
    ToolRun r = run({"frobnicate"});
    EXPECT_EQ(r.err.rfind("zem: unknown command 'frobnicate'", 0), 0u) << r.err;
    // What is missing is named with the system's reason.
    r = run({"pack", path("nothing").string(), "-o", out});
    EXPECT_EQ(r.err.find("not a folder"), std::string::npos) << r.err;
#ifndef _WIN32
    EXPECT_NE(r.err.find("nothing: No such file or directory"), std::string::npos) << r.err;
#endif
    r = run({"pack", src, "-o", out, "--key-file", path("none.keys").string()});
    EXPECT_NE(r.err.find("none.keys: No such file or directory"), std::string::npos) << r.err;
    r = run({"list", "--bogus-option", "x.zem"});
    EXPECT_EQ(r.err.rfind("zem: ", 0), 0u) << r.err;
    r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("zem ", 0), 0u) << r.out;
    for (const char* command : {"pack", "list", "info", "cat", "extract", "verify"}) {
        const ToolRun help = run({command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_NE(help.out.find("Usage"), std::string::npos) << command;
    }
    // cat needs a NAME: its help does not offer a default.
    r = run({"cat", "--help"});
    EXPECT_EQ(r.out.find("default: all"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zem::test

#endif
