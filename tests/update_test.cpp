// zem pack --update: whatever OLD holds and however the tree changed, the
// archive is the one a full pack of the tree writes, byte for byte; the
// summary says what was copied, coded and dropped, and why OLD could not
// serve; an update onto its own output that is stopped leaves OLD whole.
#if defined(ZEM_TOOL_PATH) && defined(ZEM_HAVE_WRITER)

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "codec/format.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "writer/digest.h"
#include "zem_config.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zem::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A canonical 16-bit mono wave file of a tone.
Bytes waveFile(std::uint32_t frames, double pitch) {
    Bytes f;
    auto le = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) f.push_back(std::uint8_t(v >> (8 * i)));
    };
    for (char c : std::string("RIFF")) f.push_back(std::uint8_t(c));
    le(36 + frames * 2, 4);
    for (char c : std::string("WAVEfmt ")) f.push_back(std::uint8_t(c));
    le(16, 4), le(1, 2), le(1, 2), le(22050, 4), le(44100, 4), le(2, 2), le(16, 2);
    for (char c : std::string("data")) f.push_back(std::uint8_t(c));
    le(frames * 2, 4);
    for (std::uint32_t i = 0; i < frames; ++i)
        le(std::uint16_t(std::int16_t(12000 * std::sin(double(i) * pitch))), 2);
    return f;
}

Bytes textBytes(int lines, int seed) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += "line " + std::to_string(i * seed % 997) + " of text\n";
    return Bytes(text.begin(), text.end());
}

// Ten files: text, noise, empty, several blocks, a wave file.
void makeTree(const fs::path& root) {
    writeFile(root / "readme.txt", textBytes(3000, 7));
    writeFile(root / "empty", {});
    writeFile(root / "data/noise.bin", patternBytes(70000, 3));
    writeFile(root / "data/block.bin", patternBytes(32768, 4));
    writeFile(root / "data/deep/more.txt", textBytes(9000, 11));
    writeFile(root / "levels/one.txt", textBytes(200, 13));
    writeFile(root / "levels/two.txt", textBytes(300, 17));
    writeFile(root / "levels/three.txt", textBytes(400, 19));
    writeFile(root / "sound/tone.wav", waveFile(30000, 0.05));
    writeFile(root / "sound/other.wav", waveFile(20000, 0.11));
}

// The offset of the first payload byte of the entry whose stored name is
// `name`, found by walking an archive packed without key words.
std::uint32_t firstPayloadOf(const Bytes& archive, const std::string& name) {
    // Entries lie back to back from offset 20; each is 32 + name + chain.
    std::uint32_t at = 20;
    auto decipher = [&](std::uint32_t from, std::uint32_t n) {
        Bytes run(archive.begin() + from, archive.begin() + from + n);
        for (std::uint32_t j = 0; j < n; ++j)
            run[j] ^= std::uint8_t((j % 8 < 4 ? ZEM_KEY_MASK0 : ZEM_KEY_MASK1) >> (8 * (j % 4)));
        return run;
    };
    for (;;) {
        const Bytes header = decipher(at, kEntryHeaderSize);
        const std::uint32_t nameLength = loadLe32(header.data() + 24) & 0x7FFF;
        const std::uint32_t blocks = loadLe32(header.data() + 20);
        const Bytes stored = decipher(at + kEntryHeaderSize, nameLength);
        std::uint32_t chain = at + kEntryHeaderSize + nameLength;
        if (std::string(stored.begin(), stored.end()) == name) return chain + kBlockHeaderSize;
        for (std::uint32_t k = 0; k < blocks; ++k)
            chain += kBlockHeaderSize + (loadLe32(archive.data() + chain) & 0xFFFF);
        at = chain;
    }
}

struct UpdateCase {
    const char* name;
    std::vector<std::string> oldOptions;  // how OLD was packed (of the original tree)
    std::vector<std::string> newOptions;  // the update and the full pack
    std::function<void(const fs::path& tree)> change;
    // OLD as packed, before the update reads it.
    std::function<void(const fs::path& old)> spoil;
    std::vector<std::string> expected;  // lines of the summary
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

void editTree(const fs::path& tree) {
    writeFile(tree / "levels/two.txt", textBytes(300, 23));        // changed
    writeFile(tree / "levels/four.txt", textBytes(500, 29));       // new
    fs::remove(tree / "data/block.bin");                           // removed
    fs::rename(tree / "levels/one.txt", tree / "levels/uno.txt");  // renamed
}

void flipPayloadByte(const fs::path& old, const std::string& entry) {
    Bytes bytes = readFile(old.string());
    bytes[firstPayloadOf(bytes, entry) + 10] ^= 0x40;
    writeFile(old, bytes);
}

// Cuts the digest record and its trailer off: an archive as written before
// digests.
void dropDigests(const fs::path& old) {
    Bytes bytes = readFile(old.string());
    const std::uint32_t size = loadLe32(bytes.data() + bytes.size() - 8);
    bytes.resize(bytes.size() - 8 - size);
    writeFile(old, bytes);
}

// OLD's digest record read, edited and written back with its own digest
// and the archive digest made again: OLD as a writer would have made it,
// had it meant these digests.
void editRecord(const fs::path& old,
                const std::function<void(Bytes& archive, writer::DigestRecord& record)>& edit) {
    Bytes bytes = readFile(old.string());
    const auto location = writer::locateDigestRecord(
        std::span(bytes).subspan(bytes.size() - writer::kDigestTrailerSize), bytes.size());
    ASSERT_TRUE(location);
    std::string problem;
    auto record = writer::decodeDigestRecord(
        std::span(bytes).subspan(location->offset, location->size), *location, problem);
    ASSERT_TRUE(record) << problem;
    bytes.resize(location->offset);
    edit(bytes, *record);
    record->archive = writer::digestOf(std::span(bytes).first(record->covered));
    const Bytes encoded = writer::encodeDigestRecord(*record);
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    writeFile(old, bytes);
}

// The content digests of an archive packed without key words.
writer::Digest contentDigestOf(const Bytes& bytes) {
    return writer::digestOf(bytes, writer::contentSeed(ZEM_KEY_MASK0, ZEM_KEY_MASK1));
}

// levels/one.txt rewritten with other bytes of its size, and OLD's record
// made to say that its entry, whose blocks still hold the old bytes, holds
// the new ones: every stored digest right, the content digest a lie.
Bytes otherContent() {
    const std::string good = "GOOD CONTENT. ";
    Bytes bytes(textBytes(200, 13).size());
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(good[i % good.size()]);
    return bytes;
}
void rewriteOne(const fs::path& tree) { writeFile(tree / "levels/one.txt", otherContent()); }
void claimOtherContent(const fs::path& old) {
    editRecord(old, [](Bytes&, writer::DigestRecord& record) {
        for (writer::EntryDigest& item : record.entries)
            if (item.content == contentDigestOf(textBytes(200, 13)))
                item.content = contentDigestOf(otherContent());
    });
}

// The LZ payload of levels/two.txt made into bytes that do not decode, and
// its stored digest made again to match them.
void spoilCodingKeepDigests(const fs::path& old) {
    editRecord(old, [](Bytes& bytes, writer::DigestRecord& record) {
        const std::uint32_t payload = firstPayloadOf(bytes, "levels/two.txt");
        const std::uint32_t size = loadLe32(bytes.data() + payload - kBlockHeaderSize) & 0xFFFF;
        ASSERT_EQ(bytes[payload], kPayloadLz);
        std::fill(bytes.begin() + payload + 1, bytes.begin() + payload + size, 0xFF);
        for (writer::EntryDigest& item : record.entries)
            if (item.entryOffset < payload && payload < item.entryOffset + item.storedSize)
                item.stored =
                    writer::digestOf(std::span(bytes).subspan(item.entryOffset, item.storedSize));
    });
}

const std::vector<UpdateCase> kCases = {
    {"unchanged", {}, {}, nullptr, nullptr, {"10 file(s) reused, 0 coded (0 new), 0 dropped"}},
    {"changed, added, removed and renamed",
     {},
     {},
     editTree,
     nullptr,
     // uno.txt is one.txt's content: copied; one.txt and block.bin dropped.
     {"8 file(s) reused, 2 coded (1 new), 2 dropped"}},
    {"best", {"--best"}, {"--best"}, editTree, nullptr, {"8 file(s) reused, 2 coded (1 new)"}},
    {"other compression",
     {},
     {"--best"},
     nullptr,
     nullptr,
     {"was packed with the default compression, this pack uses --best: every file coded afresh",
      "0 file(s) reused, 10 coded (0 new), 0 dropped"}},
    {"stored, then key words and encipherment changed",
     {"--store", "--keys", "1,2"},
     {"--store", "--keys", "3,4", "--encipher", "--old-keys", "1,2"},
     nullptr,
     nullptr,
     {"10 file(s) reused"}},
    {"enciphered, then plain",
     {"--keys", "5,6", "--encipher"},
     {"--keys", "5,6"},
     editTree,
     nullptr,
     {"8 file(s) reused, 2 coded (1 new)"}},
    {"lossy audio: wave files coded afresh",
     {"--audio", "lossy"},
     {"--audio", "lossy"},
     nullptr,
     nullptr,
     {"wave files coded afresh", "8 file(s) reused, 2 coded (0 new)"}},
    {"other audio mode",
     {"--audio", "lossy"},
     {},
     nullptr,
     nullptr,
     {"other audio options: wave files coded afresh", "8 file(s) reused, 2 coded"}},
    {"OLD without a digest record",
     {},
     {},
     nullptr,
     dropDigests,
     {"has no digest record: every file coded afresh",
      "0 file(s) reused, 10 coded (0 new), 0 dropped"}},
    {"a damaged entry is coded from source",
     {},
     {},
     nullptr,
     [](const fs::path& old) { flipPayloadByte(old, "data/noise.bin"); },
     {"1 entry of", "damaged", "9 file(s) reused, 1 coded"}},
    {"an entry whose blocks hold other bytes than its content digest names is coded",
     {},
     {},
     rewriteOne,
     claimOtherContent,
     {"1 entry of", "do not decode to the bytes", "9 file(s) reused, 1 coded"}},
    {"an entry whose blocks do not decode is coded",
     {},
     {},
     nullptr,
     spoilCodingKeepDigests,
     {"1 entry of", "do not decode to the bytes", "9 file(s) reused, 1 coded"}},
    {"OLD not an archive",
     {},
     {},
     nullptr,
     [](const fs::path& old) { writeFile(old, textBytes(10, 1)); },
     {"every file coded afresh", "0 file(s) reused, 10 coded; read"}},
};

class UpdateTest : public ::testing::TestWithParam<UpdateCase> {
protected:
    TempDir dir;
    fs::path path(const std::string& leaf) const { return dir.path() / leaf; }
    ToolOutput pack(const fs::path& tree, const fs::path& out, std::vector<std::string> options) {
        std::vector<std::string> args = {"pack", tree.string(), "-o", out.string(), "--jobs", "2"};
        args.insert(args.end(), options.begin(), options.end());
        return runTool(dir, args);
    }
};

// The update, written to a new file and onto OLD itself, equals the full
// pack byte for byte.
TEST_P(UpdateTest, EqualsAFullPack) {
    const UpdateCase& c = GetParam();
    const fs::path tree = path("tree"), old = path("old.zem");
    makeTree(tree);
    ToolOutput r = pack(tree, old, c.oldOptions);
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.change) c.change(tree);
    if (c.spoil) c.spoil(old);

    std::vector<std::string> full = c.newOptions;
    // --old-keys only tells the update how to read OLD.
    for (auto it = full.begin(); it != full.end();)
        it = *it == "--old-keys" ? full.erase(it, it + 2) : it + 1;
    r = pack(tree, path("full.zem"), full);
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes expected = readFile(path("full.zem").string());

    std::vector<std::string> update = c.newOptions;
    update.insert(update.end(), {"--update", old.string()});
    r = pack(tree, path("new.zem"), update);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(path("new.zem").string()) == expected);
    for (const std::string& line : c.expected)
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

    update.push_back("--force");  // an OLD that is not an archive may be replaced too
    r = pack(tree, old, update);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(old.string()) == expected) << "onto itself";
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<UpdateCase>& row) {
                             std::string name = row.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

class UpdateToolTest : public UpdateTest {};

// A signed update carries a fresh signature over its own record: the same
// bytes as a signed full pack (Ed25519 signatures are deterministic).
TEST_F(UpdateToolTest, SignedUpdateEqualsASignedFullPack) {
    const fs::path tree = path("tree"), old = path("old.zem");
    makeTree(tree);
    ToolOutput r = runTool(dir, {"keygen", "-o", path("release").string()});
    if (r.status != 0 && r.err.find("not available") != std::string::npos)
        GTEST_SKIP() << "no signatures in this build";
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string key = path("release.key").string();
    ASSERT_EQ(pack(tree, old, {"--sign", key}).status, 0);
    editTree(tree);
    ASSERT_EQ(pack(tree, path("full.zem"), {"--sign", key}).status, 0);
    r = pack(tree, path("new.zem"), {"--sign", key, "--update", old.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(path("new.zem").string()) == readFile(path("full.zem").string()));
    r = runTool(dir, {"verify", path("new.zem").string(), "--public-key",
                      path("release.pub").string(), "--against", tree.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// A patch's deleted-file marker holds the digest of no bytes, as an empty
// file does: an update from the patch codes the empty file, never copies
// the marker for it.
TEST_F(UpdateToolTest, DeletedFileMarkersAreNeverCopied) {
    const fs::path tree = path("tree"), patch = path("patch.zem");
    makeTree(tree);
    writeFile(tree / "gone.txt", textBytes(5, 1));
    ASSERT_EQ(pack(tree, path("base.zem"), {}).status, 0);
    fs::remove(tree / "gone.txt");
    ToolOutput r = pack(tree, patch, {"--patch-of", path("base.zem").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out.find("recorded as deleted"), std::string::npos) << r.out;
    ASSERT_EQ(pack(tree, path("full.zem"), {}).status, 0);
    r = pack(tree, path("new.zem"), {"--update", patch.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(path("new.zem").string()) == readFile(path("full.zem").string())) << r.out;
}

// Sets a file's time to a whole second, which the standard library can set
// again exactly everywhere (it keeps only seconds on Windows), and returns it.
fs::file_time_type keepableTime(const fs::path& file) {
    const fs::file_time_type time =
        std::chrono::floor<std::chrono::seconds>(fs::last_write_time(file));
    fs::last_write_time(file, time);
    return time;
}

// Flips the byte at `at` of `file` and gives it back `time`: an edit that
// keeps both the size and the time.
void rewriteKeepingTime(const fs::path& file, std::uintmax_t at, fs::file_time_type time) {
    Bytes bytes = readFile(file.string());
    bytes[std::size_t(at)] ^= 0x01;
    writeFile(file, bytes);
    fs::last_write_time(file, time);
}

// An update onto its own output that finds nothing changed leaves the file
// as it is; one whose only difference lies in the last entry (a file
// rewritten with its size and time kept, so every entry before it is the
// same) replaces it with the full pack's bytes.
TEST_F(UpdateToolTest, OntoItselfUnchangedOrChangedLate) {
    const fs::path tree = path("tree"), old = path("old.zem");
    makeTree(tree);
    const fs::path last = tree / "sound/tone.wav";
    const auto time = keepableTime(last);
    ASSERT_EQ(pack(tree, old, {}).status, 0);
    const auto modified = fs::last_write_time(old);
    ToolOutput r = pack(tree, old, {"--update", old.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::last_write_time(old), modified) << "an unchanged archive was rewritten";
    EXPECT_NE(r.out.find("already held these bytes: left as it was"), std::string::npos) << r.out;

    rewriteKeepingTime(last, fs::file_size(last) - 2, time);
    ASSERT_EQ(pack(tree, path("full.zem"), {}).status, 0);
    r = pack(tree, old, {"--update", old.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("9 file(s) reused, 1 coded"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("left as it was"), std::string::npos) << r.out;
    EXPECT_TRUE(readFile(old.string()) == readFile(path("full.zem").string()));
}

// An entry larger than the update holds at once (16 MiB) is checked in
// pieces and hashed again as it is copied: copied when intact, coded from
// its file when damaged.
TEST_F(UpdateToolTest, AnEntryLargerThanTheWindowIsCheckedAndCopied) {
    const fs::path tree = path("tree"), old = path("old.zem");
    makeTree(tree);
    writeFile(tree / "data/large.bin", patternBytes((17u << 20) + 12345, 8));
    ASSERT_EQ(pack(tree, old, {"--store"}).status, 0);
    writeFile(tree / "levels/two.txt", textBytes(300, 23));
    ASSERT_EQ(pack(tree, path("full.zem"), {"--store"}).status, 0);
    const Bytes full = readFile(path("full.zem").string());
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged);
        if (damaged) flipPayloadByte(old, "data/large.bin");
        ToolOutput r = pack(tree, path("new.zem"), {"--store", "--update", old.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(damaged ? "9 file(s) reused, 2 coded" : "10 file(s) reused, 1 coded"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(readFile(path("new.zem").string()) == full);
    }
}

// --trust-times takes a file of its entry's size and time as unchanged
// without reading it: one edited with a new time is coded, one rewritten
// with its size and time kept is not (the risk the option documents), and
// an entry found damaged is still coded from its file.
TEST_F(UpdateToolTest, TrustTimesReadsOnlyFilesWhoseSizeOrTimeChanged) {
    const fs::path tree = path("tree"), old = path("old.zem");
    makeTree(tree);
    const fs::path kept = tree / "levels/three.txt";
    const auto time = keepableTime(kept);
    ASSERT_EQ(pack(tree, old, {}).status, 0);
    writeFile(tree / "levels/two.txt", textBytes(300, 23));  // a new time
    rewriteKeepingTime(kept, 0, time);
    flipPayloadByte(old, "data/noise.bin");
    const Bytes full = [&] {
        EXPECT_EQ(pack(tree, path("full.zem"), {}).status, 0);
        return readFile(path("full.zem").string());
    }();

    ToolOutput r = pack(tree, path("new.zem"), {"--update", old.string(), "--trust-times"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("9 file(s) taken as unchanged on their size and time"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("8 file(s) reused, 2 coded"), std::string::npos) << r.out;
    EXPECT_FALSE(readFile(path("new.zem").string()) == full) << "the kept time was not trusted";

    // Without the option the rewritten file is read, and found changed.
    r = pack(tree, path("new.zem"), {"--update", old.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(path("new.zem").string()) == full) << r.out;
    EXPECT_NE(
        runTool(dir, {"pack", tree.string(), "-o", path("x.zem").string(), "--trust-times"}).status,
        0);
}

#ifndef _WIN32
// Stopped while it writes, an update onto its own output leaves OLD as it
// was, and no temporary file.
TEST_F(UpdateToolTest, AnUpdateOntoItselfStoppedLeavesOldWhole) {
    const fs::path tree = path("tree"), old = path("old.zem");
    makeTree(tree);
    ASSERT_EQ(pack(tree, old, {"--best"}).status, 0);
    const Bytes before = readFile(old.string());
    // A large changed file that --best on one job codes for seconds.
    std::string text;
    for (std::uint64_t i = 0; text.size() < (24u << 20); ++i)
        text += "line " + std::to_string(i * 7919 % 100003) + " of a long text\n";
    writeFile(tree / "big.txt", Bytes(text.begin(), text.end()));

    std::vector<std::string> args = {"pack",     tree.string(), "-o",     old.string(),
                                     "--update", old.string(),  "--best", "--jobs",
                                     "1",        "-q"};
    const pid_t pid = startTool(args);
    ASSERT_GT(pid, 0);
    auto temporaries = [&] {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir.path()))
            n += e.path().filename().string().starts_with("old.zem.");
        return n;
    };
    for (int i = 0; i < 2000 && temporaries() == 0; ++i) usleep(5000);
    ASSERT_EQ(temporaries(), 1u) << "the update never started";
    usleep(200000);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_EQ(temporaries(), 0u);
    EXPECT_TRUE(readFile(old.string()) == before);
}
#endif

}  // namespace
}  // namespace zem::test

#endif
