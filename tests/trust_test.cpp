// Trusting archives: the digest record (every changed byte found and named,
// damage told apart from wrong key words, extract and cat checking what
// they deliver), signatures, the reserved words that no longer show the
// key words, archives written without digests, the key sources, and names
// shown with their control characters escaped.
#if defined(ZEM_TOOL_PATH) && defined(ZEM_HAVE_WRITER)

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#endif

#include "codec/cipher.h"
#include "codec/format.h"
#include "support/archive_fixture.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "writer/archive_writer.h"
#include "writer/digest.h"
#ifdef ZEM_HAVE_SODIUM
#include <sodium.h>
#endif

namespace zem::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

void writeBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string keysArg() {
    char text[32];
    std::snprintf(text, sizeof text, "%x,%x", kWord0, kWord1);
    return text;
}

// The digest record of an archive file, and where it lies.
struct FoundRecord {
    writer::DigestLocation location;
    writer::DigestRecord record;
};
FoundRecord findRecord(const Bytes& file) {
    FoundRecord found;
    auto location =
        writer::locateDigestRecord(std::span(file).last(writer::kDigestTrailerSize), file.size());
    EXPECT_TRUE(location);
    if (!location) return found;
    found.location = *location;
    std::string problem;
    auto record = writer::decodeDigestRecord(
        std::span(file).subspan(location->offset, location->size), *location, problem);
    EXPECT_TRUE(record) << problem;
    if (record) found.record = *record;
    return found;
}

// The file with its record replaced by `record` (re-encoded, so that the
// record's own digest holds and only what was changed in it differs).
Bytes withRecord(const Bytes& file, const FoundRecord& found, const writer::DigestRecord& record) {
    Bytes out(file.begin(), file.begin() + found.location.offset);
    const Bytes encoded = writer::encodeDigestRecord(record);
    out.insert(out.end(), encoded.begin(), encoded.end());
    return out;
}

class TrustTest : public ::testing::Test {
protected:
    TempDir dir;
    ToolOutput run(std::vector<std::string> args, bool keyed = true) {
        if (keyed) args.insert(args.end(), {"--keys", keysArg()});
        return runTool(dir, args);
    }
    // A small archive: a plain and an enciphered-name entry of a few bytes,
    // and an empty one.
    std::string smallArchive(const std::string& leaf, bool encipher = true) {
        return writeArchive(dir, leaf,
                            {entry("a.txt", 9, 1), entry("dir/b.bin", 40, 2), entry("empty", 0)},
                            encipher);
    }
};

// ----------------------------------------------------------------- digests --

TEST_F(TrustTest, VerifyDetectsEverySingleByteChange) {
    // Every kind of record, as few bytes as can show them: one process per
    // byte.
    const std::string path =
        writeArchive(dir, "tiny.kvr", {entry("a.txt", 9, 1), entry("empty", 0)}, true);
    const Bytes good = readFile(path);
    ASSERT_EQ(run({"verify", path, "-q"}).status, 0);
    const std::string damaged = dir.file("damaged.kvr");
    std::size_t step = 1;
#ifdef _WIN32
    step = 17;  // every process start under wine costs a second or more
#endif
    for (std::size_t at = 0; at < good.size(); at += step) {
        Bytes bytes = good;
        bytes[at] ^= 0x5A;
        writeBytes(damaged, bytes);
        const ToolOutput r = run({"verify", damaged, "-q"});
        EXPECT_NE(r.status, 0) << "byte " << at << " of " << good.size() << " changed unseen";
        EXPECT_FALSE(r.err.empty()) << "byte " << at;
    }
}

TEST_F(TrustTest, VerifyNamesTheChangedPartAndItsBytes) {
    const std::string path = smallArchive("small.kvr");
    const Bytes good = readFile(path);
    const FoundRecord found = findRecord(good);
    ASSERT_EQ(found.record.entries.size(), 3u);
    const writer::EntryDigest& b = found.record.entries[1];  // table order: keys ascending
    struct Case {
        const char* label;
        std::uint64_t at;
        std::string expected;
    };
    const auto range = [](std::uint64_t from, std::uint64_t to) {
        return "stored bytes " + std::to_string(from) + "-" + std::to_string(to);
    };
    // Bytes whose change leaves every record readable, so that verify gets
    // as far as naming them: a reserved word, a name tail's padding, the
    // last byte of an entry's chain and a byte of the record.
    const Case cases[] = {
        {"header", 5, "the archive header: " + range(0, 20)},
        {"table", found.record.tableOffset + 12 + 7,
         "the file table: " +
             range(found.record.tableOffset, found.record.tableOffset + found.record.tableSize)},
        {"last payload byte", b.entryOffset + b.storedSize - 1,
         range(b.entryOffset, b.entryOffset + b.storedSize)},
        {"record", found.location.offset + 20, "damaged digest record"},
    };
    for (const Case& c : cases) {
        Bytes bytes = good;
        bytes[c.at] ^= 1;
        writeBytes(dir.file("d.kvr"), bytes);
        const ToolOutput r = run({"verify", dir.file("d.kvr"), "-q"});
        EXPECT_EQ(r.status, 1) << c.label << ": " << r.err;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.label << ": " << r.err;
    }
}

TEST_F(TrustTest, DamageIsToldApartFromWrongKeyWords) {
    const std::string path = smallArchive("small.kvr");
    const Bytes good = readFile(path);
    const FoundRecord found = findRecord(good);
    Bytes table = good, header = good;
    table[found.record.tableOffset + 1] ^= 0x40;  // a record's key
    header[12] ^= 0x01;                           // the table's size
    writeBytes(dir.file("table.kvr"), table);
    writeBytes(dir.file("header.kvr"), header);
    struct Case {
        const char* label;
        std::string archive;
        std::string keys;
        const char* phrase;
    };
    const Case cases[] = {
        {"damaged table", dir.file("table.kvr"), keysArg(), "damaged archive: the file table"},
        {"damaged header", dir.file("header.kvr"), keysArg(),
         "damaged archive: the archive header"},
        {"wrong keys", path, "1,2", "wrong key words"},
    };
    for (const Case& c : cases) {
        for (const char* command : {"list", "verify", "cat"}) {
            std::vector<std::string> args = {command, c.archive};
            if (std::string(command) == "cat") args.push_back("a.txt");
            args.insert(args.end(), {"--keys", c.keys});
            const ToolOutput r = run(args, false);
            EXPECT_EQ(r.status, 2) << c.label << ": " << command;
            EXPECT_NE(r.err.find(c.phrase), std::string::npos) << c.label << ": " << r.err;
        }
    }
}

// The names of the regular files under `root`, '/' between folders.
std::vector<std::string> filesUnder(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            names.push_back(e.path().lexically_relative(root).generic_string());
    std::sort(names.begin(), names.end());
    return names;
}

// A record whose content digests are wrong but consistent in themselves:
// extract and cat check what they deliver as it streams.  cat has written
// the bytes by the time it knows; extract leaves no file (and no temporary
// one) under the destination, and an existing file stays as it was.
TEST_F(TrustTest, ExtractAndCatRefuseContentThatDiffersFromItsDigest) {
    // dir/b.bin spans three blocks, so that the digest runs across blocks.
    const std::string path =
        writeArchive(dir, "small.kvr", {entry("a.txt", 9, 1), entry("dir/b.bin", 70000, 2)}, true);
    const Bytes good = readFile(path);
    const FoundRecord found = findRecord(good);
    writer::DigestRecord record = found.record;
    for (auto& e : record.entries) e.content[0] ^= 1;
    const std::string bad = dir.file("bad.kvr");
    writeBytes(bad, withRecord(good, found, record));
    const Bytes a = entry("a.txt", 9).bytes;

    ToolOutput r = run({"cat", bad, "a.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("a.txt: content does not match its digest"), std::string::npos) << r.err;
    r = run({"cat", bad, "a.txt", "--no-verify"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(a.begin(), a.end()));
    r = run({"cat", path, "dir/b.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 70000u);

    r = run({"extract", bad, "-C", dir.file("out"), "-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("dir/b.bin: content does not match its digest"), std::string::npos)
        << r.err;
    EXPECT_EQ(filesUnder(dir.path() / "out"), std::vector<std::string>{});
    // The careful way, through a named temporary file: taken by --overwrite
    // over a file that exists.
    writeBytes(dir.file("out/a.txt"), {'o', 'l', 'd'});
    r = run({"extract", bad, "a.txt", "-C", dir.file("out"), "-q", "--overwrite"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(filesUnder(dir.path() / "out"), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(readFile(dir.file("out/a.txt")), (Bytes{'o', 'l', 'd'}));

    r = run({"extract", bad, "-C", dir.file("out2"), "-q", "--no-verify"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir.file("out2/a.txt")), a);
    EXPECT_EQ(readFile(dir.file("out2/dir/b.bin")), entry("dir/b.bin", 70000).bytes);

    r = run({"verify", bad, "-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("a.txt: content does not match its digest"), std::string::npos) << r.err;
}

TEST_F(TrustTest, CatOfAnEmptyEntryWritesNothing) {
    const std::string path = smallArchive("small.kvr");
    const ToolOutput r = run({"cat", path, "empty"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.empty());
}

// An archive as the writer made it before digests and random reserved
// words: the library reads it, and the tool checks its geometry and says
// that this is all it could check.
TEST_F(TrustTest, ArchivesWithoutDigestsStillReadAndVerify) {
    writer::Options options;
    options.keys.word0 = kWord0;
    options.keys.word1 = kWord1;
    options.digests = false;
    options.randomReserved = false;
    const std::vector<writer::EntrySource> entries = {entry("a.txt", 9, 1),
                                                      entry("dir/b.bin", 70000, 2)};
    const std::string path = dir.file("old.kvr");
    ASSERT_TRUE(writer::writeArchive(path, entries, options).ok);

    // The layout of before: the table is the last thing in the file and
    // every reserved word is zero.
    const Bytes bytes = readFile(path);
    std::uint8_t header[kArchiveHeaderSize];
    std::copy(bytes.begin() + 4, bytes.begin() + 20, header);
    const std::uint32_t key0 = kWord0 ^ std::uint32_t(ZEM_KEY_MASK0);
    const std::uint32_t key1 = kWord1 ^ std::uint32_t(ZEM_KEY_MASK1);
    cipherBuffer(header, kArchiveHeaderSize, key0, key1);
    EXPECT_EQ(loadLe32(header), 0u);
    EXPECT_EQ(loadLe32(header + 12), 0u);
    EXPECT_EQ(loadLe32(header + 4) + loadLe32(header + 8), bytes.size());

    {
        KeyedArchive archive(path);
        for (const auto& e : entries) {
            const std::int32_t h = zemOpen(e.name.c_str(), true);
            ASSERT_GE(h, 0) << e.name;
            Bytes read(e.bytes.size() + 1);
            EXPECT_EQ(zemRead(h, read.data(), std::uint32_t(read.size())),
                      std::int32_t(e.bytes.size()));
            read.pop_back();
            EXPECT_EQ(read, e.bytes) << e.name;
            zemClose(h);
        }
    }
    ToolOutput r = run({"verify", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("no digest record: only the geometry could be checked"), std::string::npos)
        << r.out;
    r = run({"cat", path, "a.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 9u);
}

// Records that lie about the archive: parts that overlap (each claiming
// the whole file, many times over) cost one pass, not one per part; a
// count that the record's size cannot hold, or a later version, is not
// believed.  The record's own digest is made to hold in each.
TEST_F(TrustTest, HostileDigestRecordsAreNotBelieved) {
    const std::string path = smallArchive("small.kvr");
    const Bytes good = readFile(path);
    const FoundRecord found = findRecord(good);
    // Re-encodes `bytes` (a record and its trailer) with its digest made to
    // hold again.
    auto sealed = [&](Bytes record) {
        const std::size_t body = record.size() - writer::kDigestTrailerSize - 16;
        const writer::Digest d = writer::digestOf(std::span(record).first(body));
        std::copy(d.begin(), d.end(), record.begin() + std::ptrdiff_t(body));
        Bytes out(good.begin(), good.begin() + found.location.offset);
        out.insert(out.end(), record.begin(), record.end());
        return out;
    };

    writer::DigestRecord overlapping = found.record;
    overlapping.archive[0] ^= 1;  // so that the parts are looked at
    overlapping.entries.assign(5000, {0, overlapping.covered, {}, {}});
    Bytes counted = writer::encodeDigestRecord(found.record);
    storeLe32(counted.data() + 8, 0x10000000);  // entry items the record does not hold
    Bytes later = writer::encodeDigestRecord(found.record);
    later[4] = 3;  // version 3

    struct Case {
        const char* label;
        Bytes file;
        int status;
        const char* phrase;
    };
    const Case cases[] = {
        {"overlapping parts", sealed(writer::encodeDigestRecord(overlapping)), 1,
         "claims overlapping parts"},
        {"count beyond the record", sealed(counted), 1, "size or place does not add up"},
        {"later version", sealed(later), 0, "a digest record of a later version"},
    };
    for (const Case& c : cases) {
        writeBytes(dir.file("hostile.kvr"), c.file);
        const ToolOutput r = run({"verify", dir.file("hostile.kvr")});
        EXPECT_EQ(r.status, c.status) << c.label << ": " << r.err;
        EXPECT_NE((r.err + r.out).find(c.phrase), std::string::npos)
            << c.label << ": " << r.err << r.out;
    }
}

// ----------------------------------------------------------- reserved words --

TEST_F(TrustTest, ReservedWordsHideTheKeyWordsAndStayReproducible) {
    const std::vector<writer::EntrySource> entries = {entry("a.txt", 9, 1)};
    auto write = [&](const std::string& leaf, std::optional<std::uint64_t> seed) {
        writer::Options options;
        options.keys.word0 = kWord0;
        options.keys.word1 = kWord1;
        options.seed = seed;
        const std::string path = dir.file(leaf);
        EXPECT_TRUE(writer::writeArchive(path, entries, options).ok);
        return readFile(path);
    };
    const Bytes first = write("1.kvr", {}), again = write("2.kvr", {});
    const Bytes seeded = write("3.kvr", 7), seededAgain = write("4.kvr", 7);
    EXPECT_EQ(first, again);
    EXPECT_EQ(seeded, seededAgain);
    EXPECT_NE(first, seeded);

    // Neither the header's reserved words nor the first entry's show the
    // key words as they stand.
    const std::uint32_t key0 = kWord0 ^ std::uint32_t(ZEM_KEY_MASK0);
    const std::uint32_t key1 = kWord1 ^ std::uint32_t(ZEM_KEY_MASK1);
    for (const Bytes* bytes : {&first, &seeded}) {
        for (std::size_t at : {4u, 16u, 20u, 24u}) {
            const std::uint32_t word = loadLe32(bytes->data() + at);
            EXPECT_NE(word, key0) << "offset " << at;
            EXPECT_NE(word, key1) << "offset " << at;
        }
    }
}

// ---------------------------------------------------------------- signatures --

#ifdef _WIN32
// Whether the file's access list is protected (nothing inherited) and
// grants access to the user running the test alone.
bool onlyTheUserMayOpen(const std::string& path) {
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &acl, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    bool only = GetSecurityDescriptorControl(descriptor, &control, &revision) &&
                (control & SE_DACL_PROTECTED) && acl != nullptr && acl->AceCount == 1;
    void* ace = nullptr;
    HANDLE token = nullptr;
    alignas(TOKEN_USER) std::uint8_t user[256];
    DWORD needed = 0;
    only = only && GetAce(acl, 0, &ace) &&
           static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
           OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
           GetTokenInformation(token, TokenUser, user, sizeof user, &needed) &&
           EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart,
                    reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
    if (token) CloseHandle(token);
    LocalFree(descriptor);
    return only;
}
#endif

// A build without signatures (one made without libsodium) says so for each
// of keygen, --sign and --public-key, and still shows who signed an archive.
TEST_F(TrustTest, BuildsWithoutSignaturesSaySo) {
    ToolOutput r = runTool(dir, {"keygen", "-o", dir.file("alice")});
    if (r.status == 0) GTEST_SKIP() << "this build signs";
    fs::create_directories(dir.path() / "src");
    writeBytes(dir.file("src/a.txt"), {'h', 'i'});
    writeBytes(dir.file("k.key"), {'x'});
    const std::string archive = dir.file("a.kvr");
    ASSERT_EQ(run({"pack", dir.file("src"), "-o", archive, "-q"}).status, 0);
    const std::vector<std::vector<std::string>> commands = {
        {"keygen", "-o", dir.file("bob")},
        {"pack", dir.file("src"), "-o", dir.file("b.kvr"), "--sign", dir.file("k.key")},
        {"verify", archive, "--public-key", dir.file("k.key")}};
    for (const auto& args : commands) {
        r = runTool(dir, args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("signatures are not available in this build"), std::string::npos)
            << args[0] << ": " << r.err;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "b.kvr"));

    // Signed elsewhere: info names the key, verify checks the digests.
    writer::Signer signer;
    signer.publicKey.fill(0xAB);
    signer.sign = [](std::span<const std::uint8_t>) {
        return std::array<std::uint8_t, writer::kSignatureSize>{};
    };
    struct NoHash final : writer::StrongHasher {
        void update(const std::uint8_t*, std::size_t) override {}
        writer::StrongDigest digest() override { return {}; }
    };
    signer.strongHasher = [] { return std::make_unique<NoHash>(); };
    writer::Options options;
    options.keys.word0 = kWord0;
    options.keys.word1 = kWord1;
    options.signer = &signer;
    const std::string signedPath = dir.file("signed.kvr");
    ASSERT_TRUE(writer::writeArchive(signedPath, std::vector{entry("a.txt", 9)}, options).ok);
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "ab";
    r = run({"info", signedPath});
    EXPECT_NE(r.out.find("signed      yes, public key " + hex), std::string::npos) << r.out;
    r = run({"verify", signedPath, "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
}

#ifndef _WIN32
// keygen writes neither file through a link, never replaces what stands at
// either name, and leaves neither file when it cannot write both.
TEST_F(TrustTest, KeygenWritesBothFilesOrNeither) {
    ToolOutput r = runTool(dir, {"keygen", "-o", dir.file("probe")});
    if (r.status != 0 && r.err.find("not available in this build") != std::string::npos)
        GTEST_SKIP() << "this build cannot sign";
    const fs::path victim = dir.path() / "victim";
    struct Case {
        const char* label;
        std::string leaf;  // planted beside the pair
        std::function<void(const fs::path&)> plant;
    };
    const std::vector<Case> cases = {
        {"public key name a link to nothing", "carol.pub",
         [&](const fs::path& at) { fs::create_symlink(victim, at); }},
        {"secret key name a link to nothing", "carol.key",
         [&](const fs::path& at) { fs::create_symlink(victim, at); }},
        {"public key name a folder", "carol.pub",
         [](const fs::path& at) { fs::create_directories(at); }},
    };
    for (const Case& c : cases) {
        const fs::path planted = dir.path() / c.leaf;
        c.plant(planted);
        r = runTool(dir, {"keygen", "-o", dir.file("carol")});
        EXPECT_EQ(r.status, 2) << c.label;
        EXPECT_NE(r.err.find("exists"), std::string::npos) << c.label << ": " << r.err;
        EXPECT_FALSE(fs::exists(victim)) << c.label << ": written through the link";
        for (const char* leaf : {"carol.key", "carol.pub"})
            if (leaf != c.leaf)
                EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / leaf)))
                    << c.label << ": " << leaf << " left behind";
        fs::remove_all(planted);
    }
    // Nothing planted: both files, the secret one private.
    r = runTool(dir, {"keygen", "-o", dir.file("carol")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::status(dir.path() / "carol.key").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "carol.pub"));
}
#endif

TEST_F(TrustTest, SignaturesAreCheckedAgainstTheGivenKey) {
    ToolOutput r = runTool(dir, {"keygen", "-o", dir.file("alice")});
    if (r.status != 0 && r.err.find("not available in this build") != std::string::npos)
        GTEST_SKIP() << "this build cannot sign";
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(runTool(dir, {"keygen", "-o", dir.file("bob")}).status, 0);
#ifdef _WIN32
    // wine keeps no access lists: it turns one into Unix mode bits.
    if (!GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version")) {
        EXPECT_TRUE(onlyTheUserMayOpen(dir.file("alice.key")));
    }
#else
    EXPECT_EQ(fs::status(dir.path() / "alice.key").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
    r = runTool(dir, {"keygen", "-o", dir.file("alice")});
    EXPECT_EQ(r.status, 2) << "an existing key pair was replaced";

    fs::create_directories(dir.path() / "src");
    writeBytes(dir.file("src/a.txt"), {'h', 'i'});
    const std::string archive = dir.file("signed.kvr"), plain = dir.file("plain.kvr");
    ASSERT_EQ(
        run({"pack", dir.file("src"), "-o", archive, "-q", "--sign", dir.file("alice.key")}).status,
        0);
    ASSERT_EQ(run({"pack", dir.file("src"), "-o", plain, "-q"}).status, 0);

    // A record whose signed part changed, its own digest made to hold.
    const Bytes good = readFile(archive);
    const FoundRecord found = findRecord(good);
    writer::DigestRecord forged = found.record;
    forged.entries[0].content[3] ^= 1;
    const std::string tampered = dir.file("tampered.kvr");
    writeBytes(tampered, withRecord(good, found, forged));
#ifdef ZEM_HAVE_SODIUM
    // Records that alice's key signed for real: one of the old version,
    // whose signature covers the XXH3 digests only, and one whose BLAKE2b
    // of the archive is not the archive's (what a crafted XXH3 collision
    // would look like).
    ASSERT_GE(sodium_init(), 0);
    ASSERT_EQ(found.record.version, writer::kDigestVersionStrong);
    const Bytes secretFile = readFile(dir.file("alice.key"));
    const std::string secretHex(secretFile.begin() + secretFile.size() - 129, secretFile.end() - 1);
    std::uint8_t secret[crypto_sign_SECRETKEYBYTES];
    ASSERT_EQ(sodium_hex2bin(secret, sizeof secret, secretHex.data(), secretHex.size(), nullptr,
                             nullptr, nullptr),
              0);
    const auto signedByAlice = [&](writer::DigestRecord record) {
        const Bytes part = writer::signedPart(record);
        crypto_sign_detached(record.signature.data(), nullptr, part.data(), part.size(), secret);
        return withRecord(good, found, record);
    };
    writer::DigestRecord oldStyle = found.record;
    oldStyle.version = writer::kDigestVersion;
    const std::string oldSigned = dir.file("old.kvr"), collided = dir.file("collided.kvr");
    writeBytes(oldSigned, signedByAlice(oldStyle));
    writer::DigestRecord otherBytes = found.record;
    otherBytes.strong[0] ^= 1;
    writeBytes(collided, signedByAlice(otherBytes));
#endif

    const std::string alice = dir.file("alice.pub"), bob = dir.file("bob.pub");
    struct Case {
        const char* label;
        std::string archive, key;
        int status;
        const char* phrase;
    };
    const Case cases[] = {
        {"right key", archive, alice, 0, ""},
        {"other key", archive, bob, 1, "signed with another key"},
        {"unsigned", plain, alice, 1, "no signature"},
        {"tampered", tampered, alice, 1, "bad signature"},
#ifdef ZEM_HAVE_SODIUM
        {"old style", oldSigned, alice, 1, "signed the old way"},
        {"other bytes", collided, alice, 1, "bytes are not the ones that were signed"},
#endif
    };
    for (const Case& c : cases) {
        r = run({"verify", c.archive, "-q", "--public-key", c.key});
        EXPECT_EQ(r.status, c.status) << c.label << ": " << r.err;
        EXPECT_NE(r.err.find(c.phrase), std::string::npos) << c.label << ": " << r.err;
    }

    const Bytes pubFile = readFile(alice);
    const std::string pub(pubFile.begin(), pubFile.end());
    const std::string hex = pub.substr(pub.find(' ') + 1, 64);
    r = run({"info", archive});
    EXPECT_NE(r.out.find("signed      yes, public key " + hex), std::string::npos) << r.out;
    r = run({"info", plain});
    EXPECT_NE(r.out.find("signed      no"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------- key sources --

TEST_F(TrustTest, KeySourcesTakeTheirTurnBelowTheCommandLine) {
    const std::string path = smallArchive("small.kvr");
    // One rule everywhere: hexadecimal, with or without 0x.
    char right[64], rightPrefixed[64], decimal[64], rightHex[64];
    std::snprintf(right, sizeof right, "%x,%X", kWord0, kWord1);
    std::snprintf(rightPrefixed, sizeof rightPrefixed, "0x%08x,0X%x", kWord0, kWord1);
    std::snprintf(decimal, sizeof decimal, "%u,%u", kWord0, kWord1);
    std::snprintf(rightHex, sizeof rightHex, "%08x %08X\n", kWord0, kWord1);
    writeBytes(dir.file("right.keys"), Bytes(rightHex, rightHex + std::strlen(rightHex)));
    writeBytes(dir.file("wrong.keys"), {'1', ',', '2'});
    writeBytes(dir.file("bad.keys"), {'z', 'z'});
    struct Case {
        const char* label;
        const char* keys;  // --keys, or null
        const char* file;  // --key-file, or null
        const char* env;   // ZEM_KEYS, or null
        int status;
    };
    const Case cases[] = {
        {"--keys", right, nullptr, nullptr, 0},
        {"--key-file", nullptr, "right.keys", nullptr, 0},
        {"ZEM_KEYS", nullptr, nullptr, right, 0},
        {"--keys with 0x", rightPrefixed, nullptr, nullptr, 0},
        {"ZEM_KEYS with 0x", nullptr, nullptr, rightPrefixed, 0},
        {"--keys in decimal", decimal, nullptr, nullptr, 2},
        {"ZEM_KEYS in decimal", nullptr, nullptr, decimal, 2},
        {"--keys before --key-file", right, "wrong.keys", "1,2", 0},
        {"--keys before all, wrong", "1,2", "right.keys", right, 2},
        {"--key-file before ZEM_KEYS", nullptr, "right.keys", "1,2", 0},
        {"--key-file before ZEM_KEYS, wrong", nullptr, "wrong.keys", right, 2},
        {"malformed key file", nullptr, "bad.keys", right, 2},
        {"none: 0,0", nullptr, nullptr, nullptr, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"list", path};
        if (c.keys) args.insert(args.end(), {"--keys", c.keys});
        if (c.file) args.insert(args.end(), {"--key-file", dir.file(c.file)});
        setEnvironment("ZEM_KEYS", c.env);
        const ToolOutput r = run(args, false);
        setEnvironment("ZEM_KEYS", nullptr);
        EXPECT_EQ(r.status, c.status) << c.label << ": " << r.err;
        // The words are never repeated in a message.
        EXPECT_EQ(r.err.find(std::to_string(kWord0)), std::string::npos) << c.label;
        EXPECT_EQ(r.err.find("13572468"), std::string::npos) << c.label;
    }
}

// ---------------------------------------------------------------- names --

TEST_F(TrustTest, NamesAreShownWithControlCharactersEscaped) {
    const std::vector<std::string> names = {"two\nlines", "\x1b[31mred", "bell\x07", "c1\xc2\x9b"};
    std::vector<writer::EntrySource> entries;
    for (const std::string& n : names) entries.push_back({n, {'x'}, 0, {}});
    entries.push_back({"caf\xc3\xa9.txt", {'y'}, 0, {}});
    const std::string path = writeArchive(dir, "names.kvr", entries);

    ToolOutput r = run({"list", path});
    ASSERT_EQ(r.status, 0) << r.err;
    // A heading, a line per entry and the totals.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2 + std::ptrdiff_t(entries.size()));
    for (const char* shown : {"two\\x0Alines", "\\x1B[31mred", "bell\\x07", "c1\\xC2\\x9B"})
        EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;
    EXPECT_NE(r.out.find("caf\xc3\xa9.txt"), std::string::npos) << "UTF-8 passes as it is";
    // Windows writes text output with "\r\n" line ends.
    auto control = [](char c) { return std::uint8_t(c) < 0x20 && c != '\n' && c != '\r'; };
    for (char c : r.out) EXPECT_FALSE(control(c)) << int(c);

    // Refusals name the entry the same way, on one line each.
    r = run({"extract", path, "-C", dir.file("out"), "-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("two\\x0Alines: refused"), std::string::npos) << r.err;
    for (char c : r.err) EXPECT_FALSE(control(c)) << int(c);
}

}  // namespace
}  // namespace zem::test

#endif
