// zemStat reports exactly what zemOpen opens, and zemListFolder lists it:
// one rule decides which archive record can be opened, whether a listing
// has read the archive's names or not.  A table of names over archives at
// mount points and an override patch with deleted-file markers, damaged
// records, audio entries whose wave header is missing or cannot be read,
// a loose folder and the write folder.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "codec/format.h"
#include "core/state.h"
#include "support/archive_fixture.h"
#include "support/fault_injection.h"
#include "support/temp_dir.h"
#include "zem.h"

namespace zem {
namespace {

namespace fs = std::filesystem;
using test::entry;
using test::KeyedArchive;
using test::TempDir;

const std::string kLongName = std::string(250, 'n') + "_258.bin";  // 258 bytes

writer::EntrySource precoded(const std::string& name, std::size_t size,
                             std::vector<std::uint8_t> payload) {
    writer::EntrySource e;
    e.name = name;
    e.bytes.resize(size);
    e.precoded = {std::move(payload)};
    return e;
}

// An audio entry: type byte 8, a wave header, a few samples.
writer::EntrySource audio(const std::string& name) {
    std::vector<std::uint8_t> payload{8};
    const auto header = test::patternBytes(kWaveHeaderSize, 3);
    payload.insert(payload.end(), header.begin(), header.end());
    payload.resize(payload.size() + 20, 0x80);
    return precoded(name, kWaveHeaderSize + 100, payload);
}

// The table record of the entry stored as `name` in the last archive
// registered.
const TableEntry& recordOf(const std::string& name) {
    std::string tail = upperAscii(name);
    if (tail.size() > kNameTailSize) tail = tail.substr(tail.size() - kNameTailSize);
    for (const TableEntry& e : state().archives.back().keyed->table)
        if (std::strncmp(reinterpret_cast<const char*>(e.nameTail), tail.c_str(), kNameTailSize) ==
            0)
            return e;
    ADD_FAILURE() << name;
    return state().archives.back().keyed->table.front();
}

// Names listed, by their upper-cased form.
struct Listed {
    std::uint32_t size;
    bool inArchive;
};

std::map<std::string, Listed> listAll() {
    std::map<std::string, Listed> names;
    EXPECT_GE(zemListFolder(
                  "", true,
                  [](const char* name, std::uint32_t size, bool inArchive, void* c) {
                      (*static_cast<std::map<std::string, Listed>*>(c))[upperAscii(name)] = {
                          size, inArchive};
                      return true;
                  },
                  &names),
              0);
    return names;
}

// For each name and either order: zemStat finds it exactly when zemOpen
// opens it, with the size the handle reads; and once listed, an archive
// entry is listed as zemStat reports it.
void expectAgreement(const std::vector<std::string>& names, const char* when,
                     const std::map<std::string, Listed>* listed = nullptr) {
    for (const std::string& name : names) {
        for (bool archiveFirst : {true, false}) {
            SCOPED_TRACE(name.substr(0, 40) + (archiveFirst ? " archive first " : " loose first ") +
                         when);
            ZemStat st{};
            const bool stated = zemStat(name.c_str(), archiveFirst, &st);
            const std::int32_t h = zemOpen(name.c_str(), archiveFirst);
            ASSERT_EQ(stated, h >= 0);
            if (h < 0) continue;
            EXPECT_EQ(zemSeek(h, 0, 2), std::int32_t(st.size));
            EXPECT_TRUE(zemClose(h));
            if (listed && archiveFirst && st.inArchive) {
                const auto at = listed->find(upperAscii(name));
                ASSERT_NE(at, listed->end());
                EXPECT_EQ(at->second.size, st.size);
                EXPECT_TRUE(at->second.inArchive);
            }
        }
    }
}

class OpenStatAgreementTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
        put("loose/gone.txt", 31);
        put("loose/loose.txt", 32);
        put("loose/readme.txt", 33);
        put("loose/damaged.txt", 34);
        put("saves/save.dat", 40);
        put("saves/patched.txt", 41);
    }
    void TearDown() override {
        zemRemoveLooseFolder(dir_.file("loose").c_str(), "");
        zemSetWriteFolder(nullptr);
        fs::current_path(previous_);
    }
    void put(const std::string& name, std::size_t size) {
        fs::create_directories(fs::path(dir_.file(name)).parent_path());
        dir_.write(name, test::patternBytes(size));
    }

    TempDir dir_, archives_;
    fs::path previous_;
};

TEST_F(OpenStatAgreementTest, StatListAndOpenAgreeOnEveryName) {
    const std::string base =
        test::writeArchive(archives_, "base.zem",
                           {entry("readme.txt", 10), entry("gone.txt", 11),
                            entry("damaged.txt", 12), entry("other.bin", 70000), audio("sound.wav"),
                            // An audio entry whose block cannot hold its wave header.
                            precoded("short.wav", kWaveHeaderSize + 10, {8, 1, 2, 3})});
    std::uint32_t damagedEntry = 0;
    {
        KeyedArchive probe(base);
        damagedEntry = recordOf("damaged.txt").entryOffset;
    }
    {
        // damaged.txt's EntryHeader counts one block more than its size
        // needs (bytes 20..23; the record cipher XORs each byte, so flipping
        // stored bits flips deciphered ones): its records disagree.
        std::fstream f(base, std::ios::in | std::ios::out | std::ios::binary);
        char count = 0;
        f.seekg(damagedEntry + 20);
        f.read(&count, 1);
        f.seekp(damagedEntry + 20);
        f.put(char(count ^ (1 ^ 2)));
    }
    const std::string patch =
        test::writeArchive(archives_, "patch.zem",
                           {precoded("gone.txt", 0, {kPayloadDeleted}), entry("patched.txt", 12)});
    const std::string mod =
        test::writeArchive(archives_, "mod.zem", {entry("maps/a.map", 13), entry(kLongName, 14)});
    const std::string second =
        test::writeArchive(archives_, "second.zem", {entry("damaged.txt", 15), entry("x.txt", 16)});

    KeyedArchive baseArchive(base);
    KeyedArchive secondArchive(second);
    Zem_read* patchArchive = zemCreateOverride(patch.c_str());
    ASSERT_NE(patchArchive, nullptr);
    ASSERT_TRUE(patchArchive->SetKeys(test::kWord0, test::kWord1));
    KeyedArchive modArchive(mod);
    ASSERT_TRUE(zemMountArchive(modArchive.get(), "mods/m"));
    ASSERT_TRUE(zemAddLooseFolder(dir_.file("loose").c_str(), "", true));
    ASSERT_TRUE(zemSetWriteFolder(dir_.file("saves").c_str()));

    const std::vector<std::string> names = {
        "readme.txt", "README.TXT",   "gone.txt",  "patched.txt",       "damaged.txt",
        "sound.wav",  "short.wav",    "other.bin", "mods/m/maps/a.map", "mods/m/" + kLongName,
        "x.txt",      "loose.txt",    "save.dat",  "missing.txt",       "maps/a.map",
        "mods/m",     "mods/m/x.txt",
    };
    expectAgreement(names, "before a listing");
    const std::map<std::string, Listed> listed = listAll();
    expectAgreement(names, "after a listing", &listed);
    EXPECT_EQ(listed.count("SHORT.WAV"), 0u);
    EXPECT_EQ(listed.count("GONE.TXT"), 1u);  // the loose copy: the patch hides the archive's
    patchArchive->Release();
}

// An audio entry whose wave header cannot be read (the file ends inside
// it) is opened by no lookup: neither zemStat nor the listing report it,
// before or after a listing, while the records before it stay found.
TEST_F(OpenStatAgreementTest, AudioEntryWhoseWaveHeaderCannotBeReadIsFoundNowhere) {
    const std::string path =
        test::writeArchive(archives_, "audio.zem", {entry("first.txt", 10), audio("sound.wav")});
    KeyedArchive archive(path);
    const TableEntry& sound = recordOf("sound.wav");
    test::FaultInjector faults;
    faults.cutFileAt(state().archives.back().file->source.fileHandle(),
                     sound.dataOffset + kBlockHeaderSize + 1 + 10);
    const std::vector<std::string> names = {"first.txt", "sound.wav"};
    expectAgreement(names, "before a listing");
    const std::map<std::string, Listed> listed = listAll();
    EXPECT_EQ(listed.count("SOUND.WAV"), 0u);
    EXPECT_EQ(listed.count("FIRST.TXT"), 1u);
    expectAgreement(names, "after a listing", &listed);
    ZemStat st{};
    EXPECT_FALSE(zemStat("sound.wav", true, &st));
}

}  // namespace
}  // namespace zem
