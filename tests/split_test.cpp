// zem pack --split: whole archives of at most the size given, cut between
// files in name order, that together hold every file once, read back
// through the library when all are registered, come out the same on every
// run and with --update; a file that cannot fit in a part is refused by
// name before anything is written.
#if defined(ZEM_TOOL_PATH) && defined(ZEM_HAVE_WRITER)

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "writer/archive_writer.h"
#include "zem.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zem::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class SplitTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path tree = dir.path() / "tree", outDir = dir.path() / "out";
    std::vector<std::string> files;  // the tree's names, sorted

    void SetUp() override {
        // Fourteen files that do not compress (5 to 18 KiB) and one text
        // that does, a few to a part of 40 KiB.
        for (int i = 0; i < 14; ++i) {
            const std::string name = (i < 7 ? "a/" : "b/") + std::to_string(10 + i) + ".bin";
            writeFile(tree / name, patternBytes(5000 + i * 1000, std::uint32_t(i) + 7));
            files.push_back(name);
        }
        std::string text;
        for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i % 41) + "\n";
        writeFile(tree / "c/text.txt", Bytes(text.begin(), text.end()));
        files.push_back("c/text.txt");
        std::sort(files.begin(), files.end());
        fs::create_directories(outDir);
    }
    ToolOutput pack(const std::string& leaf, std::vector<std::string> options) {
        std::vector<std::string> args = {"pack", tree.string(), "-o", (outDir / leaf).string()};
        args.insert(args.end(), options.begin(), options.end());
        return runTool(dir, args);
    }
    // The files an output named `leaf` was written as: leaf, then its
    // numbered parts while they exist.
    std::vector<std::string> partsOf(const std::string& leaf) const {
        std::vector<std::string> parts = {(outDir / leaf).string()};
        while (fs::exists(writer::partPath(parts[0], parts.size())))
            parts.push_back(writer::partPath(parts[0], parts.size()));
        return parts;
    }
    std::vector<std::string> outNames() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(outDir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The entry names `zem list --json` shows for an archive, in its order.
    std::vector<std::string> listed(const std::string& archive) {
        const ToolOutput r = runTool(dir, {"list", archive, "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> names;
        const std::string key = "\"name\": \"";
        for (std::size_t at = r.out.find(key); at != std::string::npos;
             at = r.out.find(key, at + 1)) {
            const std::size_t from = at + key.size();
            names.push_back(r.out.substr(from, r.out.find('"', from) - from));
        }
        return names;
    }
};

TEST_F(SplitTest, PartsAreWholeArchivesThatHoldEveryFileOnce) {
    ToolOutput r = pack("set.zem", {"--split", "40K", "--jobs", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> parts = partsOf("set.zem");
    ASSERT_GE(parts.size(), 4u);
    EXPECT_NE(r.out.find("split into " + std::to_string(parts.size()) + " parts"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(parts.back()), std::string::npos) << "the summary names the parts";

    std::vector<std::string> seen;
    for (const std::string& part : parts) {
        EXPECT_LE(fs::file_size(part), 40u << 10) << part;
        r = runTool(dir, {"verify", part});
        EXPECT_EQ(r.status, 0) << part << "\n" << r.out << r.err;
        const std::vector<std::string> names = listed(part);
        EXPECT_FALSE(names.empty()) << part;
        seen.insert(seen.end(), names.begin(), names.end());
    }
    EXPECT_EQ(seen, files) << "every file once, later parts holding later names";

    // A host registers every part and finds every file, whole.
    std::vector<Zem_read*> archives;
    for (const std::string& part : parts) {
        archives.push_back(zemCreate(part.c_str()));
        ASSERT_NE(archives.back(), nullptr) << part;
        EXPECT_TRUE(zemArchiveSetKeys(archives.back(), 0, 0)) << part;
    }
    for (const std::string& name : files) {
        const Bytes expected = readFile((tree / name).string());
        const std::int32_t handle = zemOpen(name.c_str(), true);
        ASSERT_GE(handle, 0) << name;
        Bytes bytes(expected.size() + 1);
        EXPECT_EQ(zemRead(handle, bytes.data(), std::uint32_t(bytes.size())),
                  std::int32_t(expected.size()))
            << name;
        bytes.pop_back();
        EXPECT_TRUE(bytes == expected) << name;
        zemClose(handle);
    }
    for (Zem_read* archive : archives) zemArchiveRelease(archive);

    // The same parts on every run, whatever the jobs.
    r = pack("again.zem", {"--split", "40K", "--jobs", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> again = partsOf("again.zem");
    ASSERT_EQ(again.size(), parts.size());
    for (std::size_t k = 0; k < parts.size(); ++k)
        EXPECT_TRUE(readFile(again[k]) == readFile(parts[k])) << again[k];
}

// An update onto its own parts writes what a full pack writes: parts equal
// byte for byte, and none left over when the set shrinks.
TEST_F(SplitTest, AnUpdateWritesTheSamePartsAsAFullPack) {
    ASSERT_EQ(pack("set.zem", {"--split", "40K"}).status, 0);
    const std::size_t before = partsOf("set.zem").size();
    writeFile(tree / "a/11.bin", patternBytes(7000, 99));
    fs::remove(tree / "b/20.bin");
    fs::remove(tree / "b/21.bin");
    fs::remove(tree / "b/22.bin");
    ToolOutput r = pack("full.zem", {"--split", "40K"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = pack("set.zem", {"--split", "40K", "--update", (outDir / "set.zem").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Every unchanged file is copied, whichever part of OLD holds it.
    EXPECT_NE(r.out.find("11 file(s) reused, 1 coded (0 new), 3 dropped"), std::string::npos)
        << r.out;
    const std::vector<std::string> full = partsOf("full.zem"), set = partsOf("set.zem");
    ASSERT_EQ(set.size(), full.size());
    ASSERT_LT(set.size(), before);
    EXPECT_NE(r.out.find("removed " + std::to_string(before - set.size()) + " part(s)"),
              std::string::npos)
        << r.out;
    for (std::size_t k = 0; k < set.size(); ++k)
        EXPECT_TRUE(readFile(set[k]) == readFile(full[k])) << set[k];
    EXPECT_EQ(outNames().size(), 2 * full.size());

    // Packed again onto itself with nothing changed: the first part is
    // compared with the file it replaces as it is written, and cut back when
    // its last entry moves on to the next part.
    r = pack("set.zem", {"--split", "40K"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (std::size_t k = 0; k < set.size(); ++k)
        EXPECT_TRUE(readFile(set[k]) == readFile(full[k])) << set[k];
}

// An entry damaged in a later part of OLD is coded from its file; the
// others of that part are still copied, and the parts are the full pack's.
TEST_F(SplitTest, AnUpdateCodesWhatIsDamagedInALaterPart) {
    ASSERT_EQ(pack("set.zem", {"--split", "40K"}).status, 0);
    const std::vector<std::string> set = partsOf("set.zem");
    ASSERT_GE(set.size(), 3u);
    // b/23.bin does not compress: its bytes lie stored in a part after the
    // first.
    const Bytes content = patternBytes(18000, 20);
    bool damaged = false;
    for (std::size_t k = 1; k < set.size() && !damaged; ++k) {
        Bytes part = readFile(set[k]);
        const auto at =
            std::search(part.begin(), part.end(), content.begin() + 100, content.begin() + 164);
        if (at == part.end()) continue;
        *at ^= 0x40;
        writeFile(set[k], part);
        damaged = true;
    }
    ASSERT_TRUE(damaged);

    ToolOutput r = pack("new.zem", {"--split", "40K", "--update", set[0]});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("14 file(s) reused, 1 coded"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 entry of"), std::string::npos) << r.out;
    ASSERT_EQ(pack("full.zem", {"--split", "40K"}).status, 0);
    const std::vector<std::string> full = partsOf("full.zem"), updated = partsOf("new.zem");
    ASSERT_EQ(updated.size(), full.size());
    for (std::size_t k = 0; k < full.size(); ++k)
        EXPECT_TRUE(readFile(updated[k]) == readFile(full[k])) << updated[k];
}

// Refused before anything is written: a file whose entry could not fit in
// a part of its own, named; sizes that are none or past the format's
// limit; --split with --append-to, whose output is one file.
TEST_F(SplitTest, RefusesWhatCannotBeSplitBeforeWriting) {
    // Past the part stored, and a wave file of two blocks, which the audio
    // coder may make longer than stored (38 KiB of text fit).
    writeFile(tree / "b/big.bin", patternBytes(45000, 5));
    Bytes wave = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    wave.resize(38000);
    writeFile(tree / "b/tone.wav", wave);
    ToolOutput r = pack("set.zem", {"--split", "40K"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("b/big.bin: 45000 bytes"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("b/tone.wav: 38000 bytes"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2 file(s) too large"), std::string::npos) << r.err;
    EXPECT_TRUE(outNames().empty());
    fs::remove(tree / "b/big.bin");
    fs::remove(tree / "b/tone.wav");

    writeFile(dir.path() / "program", {1, 2, 3});
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--split", "40X"}, "is not a size"},
        {{"--split", "99999999999999999999"}, "is not a size"},
        {{"--split", "2G"}, "past the format's limit"},
        {{"--split", "64"}, "below the 116 bytes of an archive without entries"},
        {{"--split", "40K", "--append-to", (dir.path() / "program").string()}, "cannot be --split"},
    };
    for (const auto& [options, message] : cases) {
        r = pack("set.zem", options);
        EXPECT_NE(r.status, 0) << options[1];
        EXPECT_NE(r.err.find(message), std::string::npos) << options[1] << ": " << r.err;
    }
    EXPECT_TRUE(outNames().empty());
}

#ifndef _WIN32
// Stopped after it finished two parts, a split pack leaves the earlier set
// of parts as it was, and nothing else.
TEST_F(SplitTest, AStoppedSplitPackLeavesTheEarlierSetWhole) {
    ASSERT_EQ(pack("set.zem", {"--split", "40K"}).status, 0);
    std::vector<std::pair<std::string, Bytes>> before;
    for (const std::string& name : outNames())
        before.emplace_back(name, readFile((outDir / name).string()));
    ASSERT_GE(before.size(), 4u);
    // Parts of 2 MiB: three files that do not compress, one a part, then
    // text that --best on one job codes for seconds.
    for (int i = 0; i < 3; ++i)
        writeFile(tree / ("a/0" + std::to_string(i) + ".bin"), patternBytes(1100000, 40 + i));
    for (int i = 0; i < 16; ++i) {
        std::string text;
        for (std::uint64_t k = 0; text.size() < (1500u << 10); ++k)
            text += "line " + std::to_string((k + 1000 * i) * 7919 % 100003) + " of a text\n";
        writeFile(tree / ("z/" + std::to_string(10 + i) + ".txt"), Bytes(text.begin(), text.end()));
    }

    std::vector<std::string> args = {
        "pack",   tree.string(), "-o", (outDir / "set.zem").string(), "--split", "2M", "--best",
        "--jobs", "1",           "-q"};
    const pid_t pid = startTool(args);
    ASSERT_GT(pid, 0);
    auto waitingPart = [&] {
        for (const std::string& name : outNames())
            if (name.starts_with("set.002.zem.")) return true;
        return false;
    };
    for (int i = 0; i < 4000 && !waitingPart(); ++i) usleep(5000);
    EXPECT_TRUE(waitingPart()) << "no third part was begun";
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    std::vector<std::pair<std::string, Bytes>> after;
    for (const std::string& name : outNames())
        after.emplace_back(name, readFile((outDir / name).string()));
    EXPECT_TRUE(after == before) << after.size() << " files";
}
#endif

}  // namespace
}  // namespace zem::test

#endif
