// The cost of case folding loose names: a disk-first zemOpen of an archive
// entry, where the disk misses first, with the folding switched off (the
// baseline: the name as given, one failed open()) and on (the miss also
// looks the name up without regard to case, in cached folder listings).
//
// Two trees, each with an archive holding "DATA/LEVELnnn.MAP":
//   NoFolder   the disk has no folder of that name at all;
//   LooseData  the disk has "data/" with 200 loose files, none of them the
//              entry, so the folding finds the folder and misses in it.
// The names are relative to the working directory, as a game's are; the
// fixture ages the folders past the cache's quiet period before the runs.
//
// LooseHit opens a loose file that exists as named, after a miss has put
// its folders' listings in the cache: the name as given is opened first, so
// with the folding on an exact hit costs nothing more.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "writer/archive_writer.h"
#include "zem.h"

namespace fs = std::filesystem;

namespace {

constexpr int kEntries = 64;

std::string entryName(int i) { return "DATA/LEVEL" + std::to_string(i) + ".MAP"; }

struct Tree {
    fs::path root;
    Zem_read* archive = nullptr;

    Tree(const std::string& leaf, bool looseData) {
        root = fs::temp_directory_path() /
               ("zem-bench-fold-" + leaf + "-" + std::to_string(::getpid()));
        fs::create_directories(root);
        if (looseData) {
            fs::create_directories(root / "data");
            for (int i = 0; i < 200; ++i)
                std::ofstream(root / "data" / ("loose" + std::to_string(i) + ".txt")) << i;
        }
        std::vector<zem::writer::EntrySource> entries;
        for (int i = 0; i < kEntries; ++i)
            entries.push_back(
                {entryName(i), std::vector<std::uint8_t>(300, std::uint8_t(i)), 0, {}});
        const std::string path = (root / "data.zem").string();
        zem::writer::Options options;
        if (!zem::writer::writeArchive(path, entries, options).ok) return;
        archive = zemCreate(path.c_str());
        if (archive && !zemArchiveSetKeys(archive, 0, 0)) {
            zemArchiveRelease(archive);
            archive = nullptr;
        }
    }
    ~Tree() {
        if (archive) zemArchiveRelease(archive);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

Tree& tree(bool looseData) {
    static Tree noFolder("none", false), loose("loose", true);
    static bool aged = false;
    if (!aged) {
        // Listings of folders changed in the last two seconds are not kept.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        aged = true;
    }
    return looseData ? loose : noFolder;
}

// Opens and closes `names` in turn, disk first, from the tree's folder with
// the folding switched as asked.  The missing entry opened first puts the
// listings of "." and "data" (where there is one) in the cache.
void openEach(benchmark::State& state, bool looseData, bool fold,
              const std::vector<std::string>& names) {
    Tree& t = tree(looseData);
    if (!t.archive) {
        state.SkipWithError("the archive cannot be built");
        return;
    }
    const fs::path previous = fs::current_path();
    fs::current_path(t.root);
    zemSetLooseCaseFold(fold);
    const std::int32_t first = zemOpen(entryName(0).c_str(), false);
    if (first >= 0) zemClose(first);
    std::size_t next = 0;
    for (auto _ : state) {
        const std::int32_t handle = zemOpen(names[next].c_str(), false);
        if (handle < 0) {
            state.SkipWithError(("not found: " + names[next]).c_str());
            break;
        }
        zemClose(handle);
        next = (next + 1) % names.size();
    }
    zemSetLooseCaseFold(true);
    fs::current_path(previous);
}

std::vector<std::string> names(const std::string& prefix, const std::string& suffix) {
    std::vector<std::string> list;
    for (int i = 0; i < kEntries; ++i) list.push_back(prefix + std::to_string(i) + suffix);
    return list;
}

void BM_DiskFirstEntryOpen_Exact(benchmark::State& state) {
    openEach(state, state.range(0) != 0, false, names("DATA/LEVEL", ".MAP"));
}
void BM_DiskFirstEntryOpen_Folding(benchmark::State& state) {
    openEach(state, state.range(0) != 0, true, names("DATA/LEVEL", ".MAP"));
}
void BM_LooseHit(benchmark::State& state) {
    openEach(state, true, state.range(0) != 0, names("data/loose", ".txt"));
}

}  // namespace

BENCHMARK(BM_LooseHit)->ArgName("fold")->Arg(0)->Arg(1);
BENCHMARK(BM_DiskFirstEntryOpen_Exact)->ArgName("looseData")->Arg(0)->Arg(1);
BENCHMARK(BM_DiskFirstEntryOpen_Folding)->ArgName("looseData")->Arg(0)->Arg(1);
