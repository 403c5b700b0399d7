// The archive writer: names it refuses, the layout it writes (block chains,
// block forms, table order), archives that read back through the library,
// output that does not depend on the number of jobs, the temporary file,
// and archives cut into parts.
#include "writer/archive_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// ---------------------------------------------------------------- parts --

// Entries streamed from memory; reading entry `failAt` fails.
struct MemoryInput : writer::EntryInput {
    const std::vector<writer::EntrySource>* entries = nullptr;
    std::size_t failAt = SIZE_MAX, current = 0, at = 0;
    bool open(std::size_t index, std::string& error) override {
        current = index;
        at = 0;
        if (index == failAt) error = (*entries)[index].name + ": cannot open";
        return index != failAt;
    }
    bool read(std::uint8_t* out, std::size_t n, std::string&) override {
        std::copy_n((*entries)[current].bytes.begin() + std::ptrdiff_t(at), n, out);
        at += n;
        return true;
    }
    bool finish(std::string&) override { return true; }
};

writer::WriteResult writeStreamed(const std::string& path,
                                  const std::vector<writer::EntrySource>& entries,
                                  const writer::Options& options, std::size_t failAt = SIZE_MAX) {
    std::vector<writer::StreamEntry> stream;
    for (const auto& e : entries) stream.push_back({e.name, e.bytes.size(), e.fileTime});
    MemoryInput input;
    input.entries = &entries;
    input.failAt = failAt;
    return writer::writeArchiveStreaming(path, stream, input, options);
}

// Twelve entries of 9 to 31 KiB that do not compress: a few to a part of
// 64 KiB.
std::vector<writer::EntrySource> partEntries() {
    std::vector<writer::EntrySource> entries;
    for (int i = 0; i < 12; ++i)
        entries.push_back(entry("part/e" + std::to_string(10 + i), 9000 + i * 2000, 1000 + i));
    return entries;
}

// The format's limit cuts nothing off an archive that fits: the bytes are
// those of a build that never cuts.  A lower limit cuts at entry
// boundaries, in order, into whole archives of at most that many bytes that
// together hold every entry once, the same for any number of jobs and
// for either build.
TEST(ArchiveWriterThreadedTest, CutsIntoWholePartsAtTheLimit) {
    test::TempDir dir;
    const auto entries = partEntries();
    writer::Options options = optionsWith(Compression::Fast, true);
    auto result = writeStreamed(dir.file("whole.zem"), entries, options);
    ASSERT_TRUE(result.ok) << result.error;
    options.partLimit = writer::kMaxArchiveSize;
    result = writeStreamed(dir.file("limit.zem"), entries, options);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.parts, std::vector<std::string>{dir.file("limit.zem")});
    EXPECT_EQ(test::readFile(dir.file("limit.zem")), test::readFile(dir.file("whole.zem")));

    options.partLimit = 64 << 10;
    std::vector<std::vector<std::uint8_t>> first;
    for (unsigned jobs : {1u, 3u}) {
        options.jobs = jobs;
        const std::string path = dir.file("j" + std::to_string(jobs) + ".zem");
        result = writeStreamed(path, entries, options);
        ASSERT_TRUE(result.ok) << result.error;
        ASSERT_GE(result.parts.size(), 4u);
        EXPECT_EQ(result.parts[1], dir.file("j" + std::to_string(jobs) + ".001.zem"));
        std::vector<std::vector<std::uint8_t>> parts;
        for (const std::string& part : result.parts) parts.push_back(test::readFile(part));
        if (first.empty()) first = parts;
        EXPECT_EQ(parts, first) << jobs << " jobs";
    }
    // The build from memory cuts the same parts.
    const writer::WriteResult fromMemory =
        writer::writeArchive(dir.file("m.zem"), entries, options);
    ASSERT_TRUE(fromMemory.ok) << fromMemory.error;
    std::vector<std::vector<std::uint8_t>> memoryParts;
    for (const std::string& part : fromMemory.parts) memoryParts.push_back(test::readFile(part));
    EXPECT_EQ(memoryParts, first);

    // Each part alone reads back its entries, in name order after the
    // previous part's, and no other: every entry once in all.
    std::size_t next = 0;
    for (const std::string& part : result.parts) {
        EXPECT_LE(test::readFile(part).size(), options.partLimit) << part;
        test::KeyedArchive archive(part);
        const std::size_t start = next;
        for (; next < entries.size(); ++next) {
            const std::int32_t handle = zemOpen(entries[next].name.c_str(), true);
            if (handle < 0) break;
            std::vector<std::uint8_t> bytes(entries[next].bytes.size() + 1);
            EXPECT_EQ(zemRead(handle, bytes.data(), std::uint32_t(bytes.size())),
                      std::int32_t(entries[next].bytes.size()));
            bytes.pop_back();
            EXPECT_EQ(bytes, entries[next].bytes) << entries[next].name;
            zemClose(handle);
        }
        EXPECT_GT(next, start) << part << " holds no entry";
        for (std::size_t k = next; k < entries.size(); ++k)
            EXPECT_LT(zemOpen(entries[k].name.c_str(), true), 0)
                << entries[k].name << " in " << part;
    }
    EXPECT_EQ(next, entries.size());
}

// A build that fails after it cut leaves the earlier set of parts as it
// was and nothing else; a successful one with fewer parts removes the
// earlier set's stale parts (archives only); an entry that cannot fit in a
// part alone fails by name.
TEST(ArchiveWriterTest, PartsReplaceAnEarlierSetWhole) {
    test::TempDir dir;
    auto entries = partEntries();
    writer::Options options = optionsWith(Compression::Fast, false);
    options.partLimit = 48 << 10;
    const std::string path = dir.file("set.zem");
    auto result = writeStreamed(path, entries, options);
    ASSERT_TRUE(result.ok) << result.error;
    const std::size_t count = result.parts.size();
    ASSERT_GE(count, 5u);
    auto snapshot = [&] {
        std::vector<std::vector<std::uint8_t>> bytes;
        for (const std::string& name : dir.names()) bytes.push_back(test::readFile(dir.file(name)));
        return std::make_pair(dir.names(), bytes);
    };
    const auto before = snapshot();

    for (auto& e : entries) e.fileTime += 1;  // other bytes in every part
    result = writeStreamed(path, entries, options, entries.size() - 1);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("part/e21: cannot open"), std::string::npos) << result.error;
    EXPECT_EQ(snapshot(), before);

    entries.push_back(entry("zz", 60 << 10));
    result = writeStreamed(path, entries, options);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("\"zz\" cannot fit"), std::string::npos) << result.error;
    EXPECT_EQ(snapshot(), before);
    entries.pop_back();
    // One block larger than the limit: the entry moves to a part of its
    // own, which it alone takes past the limit.
    options.partLimit = 20 << 10;
    result = writeStreamed(path, {entry("a", 1000), entry("b", 30000)}, options);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("\"b\" cannot fit"), std::string::npos) << result.error;
    EXPECT_EQ(snapshot(), before);
    options.partLimit = 48 << 10;

    // A file beyond the set that is no archive stays.
    dir.write("set." + std::to_string(count + 100) + ".zem", {1, 2, 3});
    options.partLimit = 100 << 10;
    result = writeStreamed(path, entries, options);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_LT(result.parts.size(), count);
    EXPECT_EQ(result.removed.size(), count - result.parts.size());
    for (const std::string& stale : result.removed)
        EXPECT_FALSE(std::filesystem::exists(stale)) << stale;
    std::vector<std::string> expected = {"set." + std::to_string(count + 100) + ".zem"};
    for (const std::string& part : result.parts)
        expected.push_back(std::filesystem::path(part).filename().string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.names(), expected);
}

}  // namespace
}  // namespace zem
