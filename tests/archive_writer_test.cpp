// The archive writer: names it refuses, the layout it writes (block chains,
// block forms, table order), archives that read back through the library,
// output that does not depend on the number of jobs, and the temporary file.
#include "writer/archive_writer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "codec/cipher.h"
#include "codec/format.h"
#include "core/state.h"
#include "support/archive_fixture.h"
#include "support/temp_dir.h"
#include "zem.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace zem {
namespace {

using test::entry;
using writer::Compression;

writer::Options optionsWith(Compression compression, bool encipher, unsigned jobs = 1) {
    writer::Options o;
    o.keys.word0 = test::kWord0;
    o.keys.word1 = test::kWord1;
    o.compression = compression;
    o.encipher = encipher;
    o.jobs = jobs;
    return o;
}

// Entries whose blocks compress well, not at all, or are empty.
std::vector<writer::EntrySource> mixedEntries() {
    std::vector<writer::EntrySource> entries = {
        entry("noise.bin", 100000), entry("empty.bin", 0),    entry("one.bin", 1),
        entry("exact.bin", 32768),  entry("over.bin", 32769),
    };
    writer::EntrySource text;
    text.name = "Text/Readme.TXT";
    for (int i = 0; i < 4000; ++i) {
        std::string line = "line " + std::to_string(i % 37) + " of a repetitive text\n";
        text.bytes.insert(text.bytes.end(), line.begin(), line.end());
    }
    entries.push_back(text);
    return entries;
}

TEST(ArchiveWriterTest, RefusesNamesTheArchiveCannotHold) {
    test::TempDir dir;
    const struct {
        const char* label;
        std::vector<std::string> names;
        std::vector<std::string> listed;  // must appear in the message
    } cases[] = {
        {"empty", {"a", ""}, {"empty"}},
        {"too long", {std::string(260, 'x'), "b"}, {std::string(260, 'x')}},
        {"case", {"Dir/A.txt", "b", "dir/a.TXT"}, {"\"Dir/A.txt\"", "\"dir/a.TXT\""}},
    };
    std::string target = dir.write("old.kvr", {1, 2, 3});
    for (const auto& c : cases) {
        std::vector<writer::EntrySource> entries;
        for (const auto& n : c.names) entries.push_back(entry(n, 3));
        auto result = writer::writeArchive(target, entries, optionsWith(Compression::Fast, false));
        EXPECT_FALSE(result.ok) << c.label;
        EXPECT_EQ(result.error.find('\n'), std::string::npos) << c.label;
        for (const auto& l : c.listed)
            EXPECT_NE(result.error.find(l), std::string::npos) << c.label << ": " << result.error;
        EXPECT_EQ(test::readFile(target), (std::vector<std::uint8_t>{1, 2, 3})) << c.label;
        EXPECT_EQ(dir.names(), std::vector<std::string>{"old.kvr"}) << c.label;
    }
    // 259 bytes are accepted.
    std::vector<writer::EntrySource> ok = {entry(std::string(259, 'x'), 3)};
    EXPECT_TRUE(writer::writeArchive(target, ok, optionsWith(Compression::Fast, false)).ok);
}

// Walks an entry's block chain in the archive bytes; checks every
// prevBlockSize and returns each payload's (deciphered) type byte.
std::vector<std::uint8_t> blockTypes(const std::vector<std::uint8_t>& file,
                                     std::uint32_t dataOffset, std::uint32_t blocks,
                                     bool enciphered, const KeyedTable& keys) {
    std::vector<std::uint8_t> types;
    std::uint32_t at = dataOffset, previous = 0;
    for (std::uint32_t k = 0; k < blocks; ++k) {
        EXPECT_LE(at + 5, file.size());
        if (at + 5 > file.size()) break;
        std::uint32_t header = loadLe32(&file[at]);
        std::uint32_t size = header & 0xFFFF;
        if (k > 0) {
            EXPECT_EQ(header >> 16, previous) << "block " << k;
        }
        std::uint8_t type = file[at + 4];
        if (enciphered) cipherBuffer(&type, 1, keys.key0, keys.key1);
        types.push_back(type);
        previous = size;
        at += 4 + size;
    }
    return types;
}

TEST(ArchiveWriterTest, WritesChainsThatReadBack) {
    test::TempDir dir;
    const auto entries = mixedEntries();
    for (Compression compression : {Compression::Store, Compression::Fast, Compression::Best}) {
        for (bool encipher : {false, true}) {
            std::string path = dir.file("a.kvr");
            auto result = writer::writeArchive(path, entries, optionsWith(compression, encipher));
            ASSERT_TRUE(result.ok) << result.error;
            ASSERT_EQ(result.entries.size(), entries.size());
            test::KeyedArchive archive(path);
            const ArchiveRecord& record = state().archives.back();
            const auto file = test::readFile(path);

            for (std::size_t i = 0; i < entries.size(); ++i) {
                const auto& e = entries[i];
                const auto& report = result.entries[i];
                std::int32_t h = zemOpen(e.name.c_str(), true);
                ASSERT_GE(h, 0) << e.name;
                const FileSlot& slot = state().handles[h];
                const std::uint32_t blocks =
                    std::max<std::uint32_t>(1, std::uint32_t((e.bytes.size() + 32767) / 32768));
                EXPECT_EQ(slot.blockCount, blocks) << e.name;
                EXPECT_EQ(report.blocks, blocks) << e.name;
                auto types = blockTypes(file, slot.dataOffset, blocks, encipher, *record.keyed);
                for (std::uint8_t t : types) {
                    EXPECT_LE(t, compression == Compression::Store ? 0 : 1) << e.name;
                }
                if (e.name == "noise.bin") {
                    // Incompressible blocks are stored.
                    EXPECT_EQ(report.storedBlocks, blocks);
                    EXPECT_EQ(report.storedSize, 100000u + blocks * 5);
                }
                if (e.name == "Text/Readme.TXT" && compression != Compression::Store) {
                    EXPECT_GT(report.lzBlocks, 0u);
                }

                std::vector<std::uint8_t> back(e.bytes.size() + 1);
                EXPECT_EQ(zemRead(h, back.data(), std::uint32_t(back.size())),
                          std::int32_t(e.bytes.size()))
                    << e.name;
                back.pop_back();
                EXPECT_EQ(back, e.bytes) << e.name;
                EXPECT_TRUE(zemClose(h));
            }
        }
    }
}

TEST(ArchiveWriterTest, TableIsSortedByKeyTiesInInputOrder) {
    test::TempDir dir;
    // "ba" and "ab" share a key; input order decides their order.
    std::vector<writer::EntrySource> entries = {entry("zz", 1), entry("ba", 2), entry("ab", 3),
                                                entry("b", 4)};
    test::KeyedArchive archive(test::writeArchive(dir, "a.kvr", entries));
    const auto& table = state().archives.back().keyed->table;
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(table[0].nameTail)), "B");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(table[1].nameTail)), "BA");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(table[2].nameTail)), "AB");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(table[3].nameTail)), "ZZ");
}

TEST(ArchiveWriterThreadedTest, OutputIsTheSameForAnyNumberOfJobs) {
    test::TempDir dir;
    const auto entries = mixedEntries();
    std::vector<std::uint8_t> first;
    for (unsigned jobs : {1u, 1u, 3u, 8u}) {
        std::string path = dir.file("j" + std::to_string(jobs) + ".kvr");
        auto result =
            writer::writeArchive(path, entries, optionsWith(Compression::Fast, true, jobs));
        ASSERT_TRUE(result.ok) << result.error;
        auto bytes = test::readFile(path);
        if (first.empty()) first = bytes;
        EXPECT_EQ(bytes, first) << jobs << " jobs";
    }
}

TEST(ArchiveWriterTest, ReplacesTheTargetOnlyWhenComplete) {
    test::TempDir dir;
    std::string target = dir.write("a.kvr", {9, 9});
    auto result = writer::writeArchive(target, std::vector{entry("x", 5)},
                                       optionsWith(Compression::Fast, false));
    ASSERT_TRUE(result.ok);
    // Magic, header, the entry, the table, then the digest record of one
    // entry and its trailer.
    EXPECT_EQ(test::readFile(target).size(),
              4u + 16 + 32 + 1 + 4 + 6 + 28 + writer::kDigestFixedSize + writer::kDigestEntrySize +
                  16 + writer::kDigestTrailerSize);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"a.kvr"});

    // A folder that cannot hold the temporary file: the error says why and
    // nothing is written.
    const std::string nowhere = dir.file("missing/a.kvr");
    result = writer::writeArchive(nowhere, std::vector{entry("y", 5)},
                                  optionsWith(Compression::Fast, false));
    EXPECT_FALSE(result.ok);
#ifdef _WIN32
    const char* reason = ".tmp: ";  // the system's own words vary by release and language
#else
    const char* reason = "No such file or directory";
#endif
    EXPECT_NE(result.error.find(reason), std::string::npos) << result.error;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"a.kvr"});
}

#ifndef _WIN32
// The temporary file has a fresh name of its own: what stands at any other
// name (a user's file, a folder, a link planted at the name an older writer
// used) is neither opened, followed nor removed.  It is private until it
// replaces the target, which then keeps the permissions of the file it
// replaced, or a new file's.
TEST(ArchiveWriterTest, TheTemporaryFileIsPrivateAndTouchesNothingElse) {
    test::TempDir dir;
    const std::string target = dir.file("a.kvr"), outside = dir.write("outside", {7, 7});
    dir.write("a.kvr.tmp", {1});
    std::filesystem::create_directory(dir.file("a.kvr.0.tmp"));
    std::filesystem::create_symlink(outside, dir.file("a.kvr.link.tmp"));

    mode_t modeSeen = 0;
    auto watchTemporary = [&](const std::string& temporary) {
        struct stat st {};
        ASSERT_EQ(::lstat(temporary.c_str(), &st), 0) << temporary;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        modeSeen = st.st_mode & 0777;
    };
    const std::vector<writer::EntrySource> entries = {entry("x", 5)};
    std::vector<writer::StreamEntry> stream = {{"x", 5, 0}};
    struct OneEntry : writer::EntryInput {
        const std::vector<std::uint8_t>* bytes;
        bool open(std::size_t, std::string&) override { return true; }
        bool read(std::uint8_t* out, std::size_t n, std::string&) override {
            std::copy_n(bytes->begin(), n, out);
            return true;
        }
        bool finish(std::string&) override { return true; }
    } input;
    input.bytes = &entries[0].bytes;
    writer::StreamHooks hooks;
    hooks.created = watchTemporary;

    const mode_t mask = ::umask(027);
    auto result = writer::writeArchiveStreaming(target, stream, input, writer::Options{}, hooks);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(modeSeen, 0600u);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "a new file's permissions";

    ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
    result = writer::writeArchiveStreaming(target, stream, input, writer::Options{}, hooks);
    ::umask(mask);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u) << "the replaced file's permissions";

    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.kvr", "a.kvr.0.tmp", "a.kvr.link.tmp",
                                                     "a.kvr.tmp", "outside"}));
    EXPECT_EQ(test::readFile(dir.file("a.kvr.tmp")), std::vector<std::uint8_t>{1});
    EXPECT_EQ(test::readFile(outside), (std::vector<std::uint8_t>{7, 7}));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("a.kvr.link.tmp")));
}
#endif

}  // namespace
}  // namespace zem
