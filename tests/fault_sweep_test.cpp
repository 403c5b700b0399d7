// The fault sweep: every scenario runs once with every call through the
// platform seam counted, then once more for each operation and each n up to
// that count with the n-th call of the operation failing (once, and from
// then on), allocations included: those through the seam, and those of
// operator new anywhere else (tests/support/counting_new.cpp), which throw
// std::bad_alloc where they fail.  After every run:
//  - a failure is reported by the result of the call it hit, unless the
//    operation is one whose failure the scenario may absorb (a best-effort
//    step such as flushing a folder or restoring an attribute);
//  - nothing leaks: every file the run opened is closed, every block it
//    allocated is released, no handle stays occupied, the leak counters and
//    the archive registry are as before;
//  - a file being replaced is wholly old or wholly new, exactly as the
//    results said, and a temporary file is left only beside an old target
//    (holding the new content) or when the fault hit its removal;
//  - a failed read left the position where it was, and the same read
//    repeated without the fault delivers the right bytes.
// The number of failing runs is printed at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/state.h"
#include "support/archive_fixture.h"
#include "support/write_fixture.h"
#include "zem.h"

namespace zem {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::FaultInjector;
using test::Op;

constexpr std::size_t kOldSize = 100000;  // spans windows and blocks
constexpr std::size_t kNewSize = 70000;   // shorter, so an overlay keeps a tail

// One run of a scenario: the injector, whether any call reported failure,
// and what the cleanup must close or release.
struct Run {
    FaultInjector* faults = nullptr;
    bool reported = false;
    std::vector<std::int32_t> handles;
    std::vector<Zem_read*> objects;
    // Write scenarios: what the calls answered (closed: the last zemClose).
    bool opened = false, writesOk = true, closed = false;
    std::int32_t listed = -1;  // listing scenarios: the names reported
};

// Files of one run, made fresh before it.
struct Files {
    test::TempDir dir;
    std::string loose = dir.file("loose.bin");
    std::string target = dir.file("save.dat");
    std::string temp = target + ".tmp";
    std::string archive = dir.file("data.kvr");
    // Names a run passes, made before it: the run's own allocations must
    // not meet the failures planned for the library's.
    std::string upperTarget = dir.file("SAVE.DAT");
    std::string upperLoose = dir.file("DATA/LOOSE.BIN");
    std::string relativeTarget = "save.dat";  // inside the write folder
    std::string folder = dir.path().string();
    Bytes old = test::patternBytes(kOldSize, 3);
    Bytes written = test::patternBytes(kNewSize, 4);
    Zem_read* keyed = nullptr;  // registered and keyed before the run

    void writeArchive() {
        writer::EntrySource e{"data/big.bin", old, 0, {}};
        test::writeArchive(dir, "data.kvr", {e}, true);
    }
    ~Files() {
        if (keyed) zemArchiveRelease(keyed);
    }
};

// Reads n bytes at the handle's position and checks them against `want`.  A
// failed read must leave the position; it is then repeated without faults.
void checkedRead(Run& run, std::int32_t h, std::uint32_t n, const Bytes& want) {
    const std::int32_t before = zemSeek(h, 0, 1);
    ASSERT_GE(before, 0);
    Bytes got;
    {
        test::OwnAllocations own;
        got.resize(n);
    }
    std::int32_t r = zemRead(h, got.data(), n);
    if (r < 0) {
        run.reported = true;
        EXPECT_EQ(zemSeek(h, 0, 1), before) << "a failed read moved the position";
        run.faults->heal();
        r = zemRead(h, got.data(), n);
    }
    const std::size_t expected = std::min<std::size_t>(n, want.size() - std::size_t(before));
    ASSERT_EQ(r, std::int32_t(expected)) << "read " << n << " at " << before;
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + r, want.begin() + before))
        << "wrong bytes for " << n << " at " << before;
}

// Opens `name` and reads it in pieces that cross windows and blocks, with a
// seek back, asks its time and closes it.
void readThrough(Run& run, const char* name, bool archiveFirst, const Bytes& want) {
    std::int32_t h = zemOpen(name, archiveFirst);
    if (h < 0) {
        run.reported = true;
        return;
    }
    run.handles.push_back(h);
    checkedRead(run, h, 1000, want);
    checkedRead(run, h, 40000, want);
    ASSERT_EQ(zemSeek(h, 500, 0), 500);
    checkedRead(run, h, 70000, want);
    checkedRead(run, h, 40000, want);
    ZemFileTime time;
    if (!zemGetTime(h, &time, true)) run.reported = true;
    if (!zemClose(h)) run.reported = true;
}

// Writes the new bytes through a handle in two pieces and closes it; `asked`
// is the name given to zemOpenWrite when it is not the target's own.
void writeThrough(Run& run, const Files& files, std::uint32_t flags,
                  const std::string& asked = {}) {
    std::int32_t h = zemOpenWrite((asked.empty() ? files.target : asked).c_str(), flags);
    if (h < 0) {
        run.reported = true;
        return;
    }
    run.opened = true;
    run.handles.push_back(h);
    const std::uint32_t half = kNewSize / 2;
    if (zemWrite(h, files.written.data(), half) != std::int32_t(half)) run.writesOk = false;
    if (zemWrite(h, files.written.data() + half, half) != std::int32_t(half)) run.writesOk = false;
    run.closed = zemClose(h);
    if (!run.writesOk || !run.closed) run.reported = true;
}

struct Scenario {
    const char* name;
    std::function<void(Files&)> prepare;  // outside the injector
    std::function<void(Files&, Run&)> body;
    std::function<void(const Files&, const Run&, Op)> verify;  // after the cleanup
    std::set<Op> absorbed;  // operations whose failure may go unreported
};

// The target after a write scenario: what it must hold for what the calls
// answered, and what may stand beside it.
void verifyWrite(const Files& files, const Run& run, Op failed, std::uint32_t flags,
                 bool targetExisted) {
    Bytes expectedNew = files.written;
    if (targetExisted && !(flags & ZEM_WRITE_TRUNCATE))
        expectedNew.insert(expectedNew.end(), files.old.begin() + kNewSize, files.old.end());
    const bool isNew = run.opened && run.writesOk && run.closed;
    const bool keptNew = run.opened && run.writesOk && !run.closed;
    if (isNew) {
        EXPECT_EQ(test::readFile(files.target), expectedNew) << "the target is not wholly new";
    } else if (targetExisted) {
        EXPECT_EQ(test::readFile(files.target), files.old) << "the target is not wholly old";
    } else {
        EXPECT_FALSE(fs::exists(files.target)) << "a target appeared although a call failed";
    }
    if (keptNew && fs::exists(files.temp)) {
        EXPECT_EQ(test::readFile(files.temp), expectedNew) << "the temporary file is not new";
    } else if (!keptNew && failed != Op::Remove) {
        EXPECT_FALSE(fs::exists(files.temp)) << "a temporary file was left";
    }
}

bool ownerCanWrite(const std::string& name) {
    return (fs::status(name).permissions() & fs::perms::owner_write) != fs::perms::none;
}

std::vector<Scenario> scenarios() {
    std::vector<Scenario> list;
    // Without change notices (none to be had, a watch refused, notices
    // lost) the case folding checks its folders by stat: nothing to report.
    const std::set<Op> noticesBestEffort = {Op::OpenChangeNotices, Op::WatchFolder,
                                            Op::ReadChangeNotices};
    // A commit may fail to look up or restore an attribute, or to remove a
    // temporary file, and an open to learn the target's identity (wanted
    // only to refuse other writers of it), without anything to report.  The
    // case folding within such a lookup may fail too (a folder's stat or
    // listing): the steps that matter fold the name again, and the checks
    // of the target hold them to the outcome.
    std::set<Op> commitBestEffort = {Op::GetAttributes, Op::SetAttributes, Op::Remove,
                                     Op::NameId,        Op::FolderStatus,  Op::ReadFolderNames};
    commitBestEffort.insert(noticesBestEffort.begin(), noticesBestEffort.end());

    list.push_back(
        {"read a loose file",
         [](Files& f) { f.dir.write("loose.bin", f.old); },
         [](Files& f, Run& run) { readThrough(run, f.loose.c_str(), false, f.old); },
         [](const Files& f, const Run&, Op) { EXPECT_EQ(test::readFile(f.loose), f.old); },
         {}});

    list.push_back({"read an archive entry",
                    [](Files& f) {
                        f.writeArchive();
                        f.keyed = zemCreate(f.archive.c_str());
                        ASSERT_NE(f.keyed, nullptr);
                        ASSERT_TRUE(zemArchiveSetKeys(f.keyed, test::kWord0, test::kWord1));
                    },
                    [](Files& f, Run& run) { readThrough(run, "data/big.bin", true, f.old); },
                    [](const Files&, const Run&, Op) {},
                    {}});

    // The Release that ends the object, within the run, cannot report a
    // failed close.
    list.push_back({"create, key and read an archive",
                    [](Files& f) { f.writeArchive(); },
                    [](Files& f, Run& run) {
                        Zem_read* object = zemCreate(f.archive.c_str());
                        if (!object) {
                            run.reported = true;
                            return;
                        }
                        run.objects.push_back(object);
                        if (!zemArchiveSetKeys(object, test::kWord0, test::kWord1)) {
                            run.reported = true;
                            run.faults->heal();
                            ASSERT_TRUE(zemArchiveSetKeys(object, test::kWord0, test::kWord1));
                        }
                        readThrough(run, "data/big.bin", true, f.old);
                        run.objects.pop_back();
                        zemArchiveRelease(object);
                    },
                    [](const Files&, const Run&, Op) {},
                    {Op::Close}});

    for (std::uint32_t flags : {ZEM_WRITE_VIA_TEMP, ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE}) {
        const bool truncate = flags & ZEM_WRITE_TRUNCATE;
        list.push_back({truncate ? "write via temp, truncating" : "write via temp, overlaying",
                        [](Files& f) { f.dir.write("save.dat", f.old); },
                        [flags](Files& f, Run& run) { writeThrough(run, f, flags); },
                        [flags](const Files& f, const Run& run, Op failed) {
                            verifyWrite(f, run, failed, flags, true);
                        },
                        commitBestEffort});
    }

    list.push_back({"write via temp onto a read-only target",
                    [](Files& f) {
                        f.dir.write("save.dat", f.old);
                        fs::permissions(f.target,
                                        fs::perms::owner_write | fs::perms::group_write |
                                            fs::perms::others_write,
                                        fs::perm_options::remove);
                    },
                    [](Files& f, Run& run) { writeThrough(run, f, ZEM_WRITE_VIA_TEMP); },
                    [](const Files& f, const Run& run, Op failed) {
                        verifyWrite(f, run, failed, ZEM_WRITE_VIA_TEMP, true);
                        // An old target keeps its attribute unless restoring it was the
                        // failure; on POSIX a new one keeps the old permission bits.
                        const bool isNew = run.opened && run.writesOk && run.closed;
#ifdef _WIN32
                        if (!isNew && failed != Op::SetAttributes) {
                            EXPECT_FALSE(ownerCanWrite(f.target));
                        }
#else
                        if (isNew || failed != Op::SetAttributes) {
                            EXPECT_FALSE(ownerCanWrite(f.target));
                        }
#endif
                    },
                    commitBestEffort});

    list.push_back({"write via temp, no target yet", [](Files&) {},
                    [](Files& f, Run& run) { writeThrough(run, f, ZEM_WRITE_VIA_TEMP); },
                    [](const Files& f, const Run& run, Op failed) {
                        verifyWrite(f, run, failed, ZEM_WRITE_VIA_TEMP, false);
                    },
                    commitBestEffort});

    // The name asked differs from the target's in case only; the temporary
    // file takes the name as asked.
    list.push_back(
        {"write via temp, name in other case",
         [](Files& f) {
             f.dir.write("save.dat", f.old);
             f.temp = f.dir.file("SAVE.DAT.tmp");
         },
         [](Files& f, Run& run) { writeThrough(run, f, ZEM_WRITE_VIA_TEMP, f.upperTarget); },
         [](const Files& f, const Run& run, Op failed) {
             verifyWrite(f, run, failed, ZEM_WRITE_VIA_TEMP, true);
         },
         commitBestEffort});

    // A relative name in the write folder: where it leads and its folder
    // are learnt on the disk first, and a failure there refuses the open.
    list.push_back({"write via temp in the write folder",
                    [](Files& f) {
                        f.dir.write("save.dat", f.old);
                        ASSERT_TRUE(zemSetWriteFolder(f.folder.c_str()));
                    },
                    [](Files& f, Run& run) {
                        writeThrough(run, f, ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE,
                                     f.relativeTarget);
                    },
                    [](const Files& f, const Run& run, Op failed) {
                        EXPECT_TRUE(zemSetWriteFolder(nullptr));
                        verifyWrite(f, run, failed, ZEM_WRITE_VIA_TEMP | ZEM_WRITE_TRUNCATE, true);
                    },
                    commitBestEffort});

#ifndef _WIN32
    // The name is found by the case folding: every call of its cache of
    // folder listings (folder status, listing, change notices) is swept.  A
    // failed stat or listing of a folder on the way leaves nothing known of
    // the name, and the open fails; without change notices (none to be had,
    // a watch refused, notices lost) the folders are checked by stat.
    list.push_back(
        {"read a loose file named in other case",
         [](Files& f) {
             fs::create_directory(f.dir.path() / "Data");
             f.dir.write("Data/loose.bin", f.old);
         },
         [](Files& f, Run& run) { readThrough(run, f.upperLoose.c_str(), false, f.old); },
         [](const Files& f, const Run&, Op) {
             EXPECT_EQ(test::readFile(f.dir.file("Data/loose.bin")), f.old);
         },
         noticesBestEffort});
#endif

    // Listing reads the archive's names and the disk folder.
    list.push_back({"list a folder over an archive and the disk",
                    [](Files& f) {
                        f.dir.write("loose.bin", f.old);
                        f.writeArchive();
                        f.keyed = zemCreate(f.archive.c_str());
                        ASSERT_NE(f.keyed, nullptr);
                        ASSERT_TRUE(zemArchiveSetKeys(f.keyed, test::kWord0, test::kWord1));
                    },
                    [](Files& f, Run& run) {
                        int seen = 0;
                        const auto count = [](const char*, std::uint32_t, bool, void* c) {
                            ++*static_cast<int*>(c);
                            return true;
                        };
                        const std::int32_t n = zemListFolder(f.folder.c_str(), false, count, &seen);
                        if (n < 0) {
                            run.reported = true;
                            return;
                        }
                        run.listed = n;
                        EXPECT_EQ(seen, n);
                    },
                    [](const Files&, const Run& run, Op op) {
                        if (run.listed < 0) return;
                        if (op == Op::OpenRead)
                            EXPECT_LE(run.listed, 2);
                        else
                            EXPECT_EQ(run.listed, 2) << "data.kvr and loose.bin";
                    },
                    // An archive record that cannot be read is left out of
                    // the listing, as zemOpen passes over it; so is a disk
                    // file that does not open (the listing opens each one
                    // and closes it again, and a failed close of it changes
                    // nothing).
                    {Op::ReadAt, Op::OpenRead, Op::Close}});

    list.push_back({"delete",
                    [](Files& f) { f.dir.write("save.dat", f.old); },
                    [](Files& f, Run& run) {
                        run.closed = zemDelete(f.target.c_str());
                        if (!run.closed) run.reported = true;
                    },
                    [](const Files& f, const Run& run, Op) {
                        EXPECT_EQ(fs::exists(f.target), !run.closed);
                        if (!run.closed) {
                            EXPECT_EQ(test::readFile(f.target), f.old);
                        }
                    },
                    {}});
    return list;
}

bool occupied(std::int32_t handle) {
    LockGuard lock;
    return state().handles.find(handle) != nullptr;
}

void releaseTableStorage() {
    LockGuard lock;
    state().handles.releaseStorageWhenFree();
}

using Counts = std::vector<int>;

// Runs the scenario once, with the n-th call of `op` failing (n = 0: no
// failure), checks everything the header lists, and returns the calls made
// per operation.
Counts runOnce(const Scenario& scenario, Op op, int n, bool persistent) {
    Files files;
    scenario.prepare(files);
    // The case folding's cache starts empty, its change notices not yet
    // opened, so that every run makes the same calls.
    platform::setCaseFoldNotices(true);
    // An empty registry and an empty handle table give up their storage, so
    // that registering an archive and placing a handle grow them through the
    // seam again.
    if (state().archives.empty()) ArchiveRegistry().swap(state().archives);
    releaseTableStorage();
    const std::size_t archivesBefore = state().archives.size();
    const std::size_t slotsBefore = test::occupiedSlots();
    const std::int32_t referencesBefore = state().leaks.references;
    const std::int32_t objectsBefore = state().leaks.objects;

    Run run;
    run.handles.reserve(4);  // so that the run's own records allocate nothing
    run.objects.reserve(4);
    Counts calls(static_cast<std::size_t>(Op::Count), 0);
    bool hit = false;
    {
        FaultInjector faults;
        run.faults = &faults;
        if (n > 0) faults.failNth(op, n, persistent);
        scenario.body(files, run);
        hit = n > 0 && faults.calls(op) >= n;
        faults.heal();

        // The cleanup a host would do: close what is still open (where a
        // failed close kept the handle), release what it holds.
        for (std::int32_t h : run.handles)
            if (occupied(h)) run.closed = zemClose(h);
        for (Zem_read* object : run.objects) zemArchiveRelease(object);

        // The registry's storage stays for the next scenario; the handle
        // table's goes, as every handle is closed again.  The names a
        // listing keeps with an archive stay until its next SetKeys or its
        // release (after this check): they are dropped here as those would.
        releaseTableStorage();
        {
            LockGuard lock;
            for (ArchiveRecord& record : state().archives) record.names.reset();
        }
        const void* registryStorage = state().archives.data();
        // Where a failed close leaves the file open (Windows), the Release
        // that ends an archive object closes it once more; a close that
        // fails every time leaves it open for good.
        const bool closeMayLeak = !platform::kFailedCloseReleases && hit && op == Op::Close &&
                                  persistent && scenario.absorbed.count(Op::Close);
        if (closeMayLeak)
            EXPECT_EQ(faults.liveBlocks({registryStorage}), 0u) << "a block was left allocated";
        else
            test::expectNothingLeft(faults, {registryStorage});
        for (std::size_t i = 0; i < calls.size(); ++i) calls[i] = faults.calls(Op(i));
    }
    // An allocation outside the seam may fail without anything to report
    // where it was only an optimisation (the case folding's cache of folder
    // listings); what matters there is that nothing ends the process, leaks
    // or is lost, which the checks around this one hold.
    if (hit && !scenario.absorbed.count(op) && op != Op::New) {
        EXPECT_TRUE(run.reported) << "the failure was reported by no result";
    }
    if (n == 0) {
        EXPECT_FALSE(run.reported) << "a call failed without a fault";
    }
    scenario.verify(files, run, op);
    EXPECT_EQ(test::occupiedSlots(), slotsBefore) << "a handle stayed occupied";
    EXPECT_EQ(state().archives.size(), archivesBefore);
    EXPECT_EQ(state().leaks.references, referencesBefore);
    EXPECT_EQ(state().leaks.objects, objectsBefore);
    return calls;
}

TEST(FaultSweep, EveryFailureOfEveryCallIsReportedAndLosesNothing) {
    int runs = 0;
    for (const Scenario& scenario : scenarios()) {
        SCOPED_TRACE(scenario.name);
        const Counts counts = runOnce(scenario, Op::Count, 0, false);
        for (std::size_t i = 0; i < counts.size(); ++i) {
            const Op op = Op(i);
            for (int n = 1; n <= counts[i]; ++n) {
                for (bool persistent : {false, true}) {
                    SCOPED_TRACE(std::string(test::opName(op)) + " call " + std::to_string(n) +
                                 (persistent ? " and every later one" : " only"));
                    runOnce(scenario, op, n, persistent);
                    ++runs;
                    if (::testing::Test::HasFatalFailure()) return;
                }
            }
        }
    }
    std::printf("fault sweep: %d failing runs\n", runs);
    RecordProperty("failing_runs", runs);
}

}  // namespace
}  // namespace zem
