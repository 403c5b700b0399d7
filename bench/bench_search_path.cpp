// The search path: zemStat against the open it spares, and lookups through
// mount points against the same lookups at the root.
//
// Stat: 10,000 small entries of one archive, each looked at by zemStat,
// against zemOpen + zemClose of the same names, before and after a listing
// has read the archive's names; and 10,000 loose files
// looked at by zemStat (by full name, and by a name relative to an added
// loose folder), against one stat() of the same full names.
//
// Mounts: the same 10,000 names "modK/..." (K from 0 to 9) looked up by
// zemStat and by zemOpen + zemClose, once in one archive at the root that
// stores them whole, once in ten archives each mounted at its "modK" and
// storing the names below it.  Every run visits the names in the same
// shuffled order.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "writer/archive_writer.h"
#include "zem.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFiles = 10000;
constexpr std::size_t kMods = 10;

struct Fixture {
    fs::path dir;
    std::vector<std::string> leaves;    // the name below "modK/", by file
    std::vector<std::size_t> order;     // visiting order
    std::vector<std::string> whole;     // "modK/leaf", in visiting order
    std::vector<std::string> loose;     // full paths of the loose files, in visiting order
    std::vector<std::string> relative;  // the same below the loose folder
    std::string rootArchive;
    std::vector<std::string> modArchives;

    Fixture() {
        dir = fs::temp_directory_path() / ("zem-bench-search-" + std::to_string(::getpid()));
        fs::create_directories(dir / "loose");
        std::mt19937 random(4242);
        const char* kinds[] = {"tex_", "snd_", "lvl_", "obj_", "ui_", "font_", "anim_"};
        const char* extensions[] = {".png", ".wav", ".txt", ".bin", ".dat"};
        for (std::size_t i = 0; i < kFiles; ++i) {
            std::string name = kinds[random() % 7];
            const std::size_t letters = 4 + random() % 16;
            for (std::size_t k = 0; k < letters; ++k) name += char('a' + random() % 26);
            leaves.push_back(name + "_" + std::to_string(i) + extensions[random() % 5]);
        }
        for (std::size_t i = 0; i < kFiles; ++i) order.push_back(i);
        std::shuffle(order.begin(), order.end(), random);

        std::vector<zem::writer::EntrySource> all;
        std::vector<std::vector<zem::writer::EntrySource>> mods(kMods);
        for (std::size_t i = 0; i < kFiles; ++i) {
            std::vector<std::uint8_t> bytes(64 + i % 200, std::uint8_t(i));
            const std::string mod = "mod" + std::to_string(i % kMods);
            all.push_back({mod + "/" + leaves[i], bytes, 0, {}});
            mods[i % kMods].push_back({leaves[i], bytes, 0, {}});
            fs::create_directories(dir / "loose" / mod);
            std::ofstream(dir / "loose" / mod / leaves[i], std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
        for (std::size_t i : order) {
            const std::string name = "mod" + std::to_string(i % kMods) + "/" + leaves[i];
            whole.push_back(name);
            relative.push_back(name);
            loose.push_back((dir / "loose" / name).string());
        }
        zem::writer::Options options;
        options.jobs = 2;
        rootArchive = (dir / "root.zem").string();
        if (!zem::writer::writeArchive(rootArchive, all, options).ok) rootArchive.clear();
        for (std::size_t k = 0; k < kMods; ++k) {
            std::string path = (dir / ("mod" + std::to_string(k) + ".zem")).string();
            if (zem::writer::writeArchive(path, mods[k], options).ok) modArchives.push_back(path);
        }
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Archives registered for one benchmark and released after it.
struct Registered {
    std::vector<Zem_read*> archives;
    ~Registered() {
        for (Zem_read* a : archives) zemArchiveRelease(a);
    }
    bool add(const std::string& path, const char* mountPoint) {
        Zem_read* a = zemCreate(path.c_str());
        if (!a) return false;
        archives.push_back(a);
        return zemArchiveSetKeys(a, 0, 0) && zemMountArchive(a, mountPoint);
    }
};

bool rootOnly(Registered& r) {
    return !fixture().rootArchive.empty() && r.add(fixture().rootArchive, "");
}

// The same archive after a listing has read its names (a folder no archive
// holds: the listing reads every archive's names all the same).
bool rootListed(Registered& r) {
    return rootOnly(r) &&
           zemListFolder(
               "no-such-folder", true, [](const char*, std::uint32_t, bool, void*) { return true; },
               nullptr) == 0;
}

bool tenMounted(Registered& r) {
    const Fixture& f = fixture();
    if (f.modArchives.size() != kMods) return false;
    for (std::size_t k = 0; k < kMods; ++k)
        if (!r.add(f.modArchives[k], ("mod" + std::to_string(k)).c_str())) return false;
    return true;
}

template <bool (*Setup)(Registered&)>
void BM_StatEntry(benchmark::State& state) {
    Registered r;
    if (!Setup(r)) return state.SkipWithError("cannot build or register the archives");
    const std::vector<std::string>& names = fixture().whole;
    std::size_t i = 0;
    for (auto _ : state) {
        ZemStat st;
        if (!zemStat(names[i].c_str(), true, &st)) return state.SkipWithError("not found");
        benchmark::DoNotOptimize(st.size);
        if (++i == names.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

template <bool (*Setup)(Registered&)>
void BM_OpenCloseEntry(benchmark::State& state) {
    Registered r;
    if (!Setup(r)) return state.SkipWithError("cannot build or register the archives");
    const std::vector<std::string>& names = fixture().whole;
    std::size_t i = 0;
    for (auto _ : state) {
        const std::int32_t h = zemOpen(names[i].c_str(), true);
        if (h < 0) return state.SkipWithError("not found");
        zemClose(h);
        if (++i == names.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_StatSystem(benchmark::State& state) {
    const std::vector<std::string>& names = fixture().loose;
    std::size_t i = 0;
    for (auto _ : state) {
        struct stat st;
        if (::stat(names[i].c_str(), &st) != 0) return state.SkipWithError("not found");
        benchmark::DoNotOptimize(st.st_size);
        if (++i == names.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// zemStat of a loose file by its full name (no folder added), or by its
// name below a loose folder added at the root.
void BM_StatLoose(benchmark::State& state) {
    const Fixture& f = fixture();
    const bool inFolder = state.range(0) != 0;
    const std::string folder = (f.dir / "loose").string();
    if (inFolder && !zemAddLooseFolder(folder.c_str(), "", true))
        return state.SkipWithError("cannot add the folder");
    const std::vector<std::string>& names = inFolder ? f.relative : f.loose;
    std::size_t i = 0;
    for (auto _ : state) {
        ZemStat st;
        if (!zemStat(names[i].c_str(), false, &st)) return state.SkipWithError("not found");
        benchmark::DoNotOptimize(st.size);
        if (++i == names.size()) i = 0;
    }
    if (inFolder) zemRemoveLooseFolder(folder.c_str(), "");
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_StatEntry<rootOnly>)->Name("BM_StatEntry/root");
BENCHMARK(BM_OpenCloseEntry<rootOnly>)->Name("BM_OpenCloseEntry/root");
BENCHMARK(BM_StatEntry<rootListed>)->Name("BM_StatEntry/rootListed");
BENCHMARK(BM_OpenCloseEntry<rootListed>)->Name("BM_OpenCloseEntry/rootListed");
BENCHMARK(BM_StatEntry<tenMounted>)->Name("BM_StatEntry/tenMounted");
BENCHMARK(BM_OpenCloseEntry<tenMounted>)->Name("BM_OpenCloseEntry/tenMounted");
BENCHMARK(BM_StatSystem);
BENCHMARK(BM_StatLoose)->Arg(0)->Arg(1);

}  // namespace
