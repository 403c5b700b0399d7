// The archive output compared with the file it replaces: written as the
// bytes come, nothing touches that file while they are equal; a difference
// anywhere (early, late, only in the header written last, a longer or a
// shorter file) gives exactly the new bytes; a file changed in place while
// it was compared stops the write instead of being copied; and the digests
// of the parts and of the whole are those of the bytes.
#if defined(ZEM_HAVE_WRITER)

#include "writer/output_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "writer/digest.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace zem::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using writer::OutputFile;

constexpr std::size_t kHeaderAt = 4, kHeaderSize = 16;

// Writes `bytes` through `out` as the archive writer does: a 4-byte start,
// the header reserved and written last, the rest in pieces of uneven size
// (some crossing the 1 MiB windows), each a part of its own.
bool writeLikeAnArchive(OutputFile& out, const Bytes& bytes,
                        const std::function<void(std::size_t)>& afterPiece = {}) {
    if (!out.append(bytes.data(), kHeaderAt) || !out.reserve(kHeaderSize)) return false;
    std::size_t at = kHeaderAt + kHeaderSize, piece = 1;
    while (at < bytes.size()) {
        out.cut();
        const std::size_t n = std::min(bytes.size() - at, piece);
        if (!out.append(bytes.data() + at, n)) return false;
        at += n;
        piece = piece * 7 % 700001 + 13;
        if (afterPiece) afterPiece(at);
    }
    out.cut();
    return out.writeAt(kHeaderAt, bytes.data() + kHeaderAt, kHeaderSize);
}

#ifndef _WIN32
struct Identity {
    ino_t inode = 0;
    std::int64_t changed = 0;
    bool operator==(const Identity&) const = default;
};
Identity identityOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_ino, std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}
#endif

struct Case {
    const char* name;
    std::function<Bytes(Bytes)> old;  // the file at the final path, from the new bytes
    bool leftAlone;
};

TEST(OutputFileTest, GivesTheNewBytesAndLeavesAnEqualFileAlone) {
    const Bytes next = patternBytes(2600000, 5);
    const std::vector<Case> cases = {
        {"equal", [](Bytes b) { return b; }, true},
        {"first byte", [](Bytes b) { return b[0] ^= 1, b; }, false},
        {"header only", [](Bytes b) { return b[kHeaderAt + 9] ^= 1, b; }, false},
        {"last byte", [](Bytes b) { return b.back() ^= 1, b; }, false},
        {"a byte after the first window", [](Bytes b) { return b[(1u << 20) + 3] ^= 1, b; }, false},
        {"longer", [](Bytes b) { return b.push_back(0), b; }, false},
        {"shorter", [](Bytes b) { return b.pop_back(), b; }, false},
        {"empty", [](Bytes) { return Bytes(); }, false},
        {"absent", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("out.zem");
        if (c.old) dir.write("out.zem", c.old(next));
#ifndef _WIN32
        const Identity before = identityOf(path);
#endif
        {
            OutputFile out(path);
            ASSERT_TRUE(out.good()) << out.error();
            ASSERT_TRUE(writeLikeAnArchive(out, next)) << out.error();
            Bytes start(kHeaderAt + kHeaderSize);
            ASSERT_TRUE(out.readAt(0, start.data(), start.size())) << out.error();
            EXPECT_TRUE(std::equal(start.begin(), start.end(), next.begin()));
            ASSERT_EQ(out.commit(), "");
            EXPECT_EQ(out.leftAlone(), c.leftAlone);
        }
        EXPECT_TRUE(readFile(path) == next);
        EXPECT_EQ(dir.names(), std::vector<std::string>{"out.zem"});
#ifndef _WIN32
        if (c.leftAlone) {
            EXPECT_TRUE(identityOf(path) == before) << "the equal file was rewritten";
        }
#endif
    }
}

// The digest of the whole is known without reading the file back exactly
// when every byte equals the old file's; the parts' digests always.
TEST(OutputFileTest, DigestsOfThePartsAndOfTheWhole) {
    const Bytes next = patternBytes(1500000, 9);
    for (const bool same : {true, false}) {
        SCOPED_TRACE(same);
        TempDir dir;
        Bytes old = next;
        if (!same) old[kHeaderAt] ^= 1;
        const std::string path = dir.write("out.zem", old);
        OutputFile out(path);
        ASSERT_TRUE(writeLikeAnArchive(out, next)) << out.error();
        const std::optional<writer::Digest> whole = out.digestIfSame();
        EXPECT_EQ(whole.has_value(), same);
        if (whole) {
            EXPECT_EQ(*whole, writer::digestOf(next));
        }
        // Every part after the reserved header, and none that holds it.
        ASSERT_FALSE(out.parts().empty());
        std::uint64_t covered = kHeaderAt + kHeaderSize;
        for (const OutputFile::Part& p : out.parts()) {
            EXPECT_EQ(p.from, covered);
            EXPECT_EQ(p.digest, writer::digestOf(std::span<const std::uint8_t>(next).subspan(
                                    p.from, p.to - p.from)));
            covered = p.to;
        }
        EXPECT_EQ(covered, next.size());
    }
}

// The file to be replaced is changed in place after its first bytes were
// compared: at the first difference the copy of those bytes no longer
// matches what was compared, and the write stops rather than use them.
TEST(OutputFileTest, AFileChangedWhileComparedStopsTheWrite) {
    TempDir dir;
    Bytes next = patternBytes(3000000, 3);
    Bytes old = next;
    old[2500000] ^= 1;  // the difference, found late
    const std::string path = dir.write("out.zem", old);
    Bytes meddled = old;
    meddled[1000] ^= 0x80;  // already compared when the other program writes it
    {
        OutputFile out(path);
        bool changed = false;
        const bool written = writeLikeAnArchive(out, next, [&](std::size_t at) {
            if (!changed && at > 2000000) {
                std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
                file.seekp(1000);
                file.put(char(meddled[1000]));
                changed = true;
            }
        });
        ASSERT_TRUE(changed);
        EXPECT_FALSE(written);
        EXPECT_NE(out.error().find("changed while the archive was compared"), std::string::npos)
            << out.error();
        EXPECT_NE(out.commit(), "");
    }
    EXPECT_TRUE(readFile(path) == meddled) << "the other program's file was replaced";
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.zem"});
}

}  // namespace
}  // namespace zem::test

#endif
