// Lookups among names that share a key and a tail.
//
// Tile tree: 40,000 entries "rRRRcCCC/terrain_height.bin" (a 200 x 200 grid):
// one length, byte sums on a few dozen values, one last-16-bytes tail, so
// hundreds to thousands of entries share key and tail.  Against the same
// files named "h_rRRRcCCC.bin", whose tails all differ.  Measured: opening
// and closing every name once after a fresh SetKeys (so a group's names are
// read within the run), and zemStat of every name after a listing.
//
// Hostile table: N records (10,000, 20,000, 40,000) that all share one key
// and tail and name one entry, a table no writer makes; one zemOpen of a
// name of that key and tail that the archive lacks, after a fresh SetKeys.
// Linear time means the time per record stays flat as N doubles.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec/cipher.h"
#include "codec/format.h"
#include "writer/archive_writer.h"
#include "zem.h"
#include "zem_config.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSide = 200;

struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("zem-bench-groups-" + std::to_string(::getpid()));
    Scratch() { fs::create_directories(dir); }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

const fs::path& scratch() {
    static Scratch s;
    return s.dir;
}

// An archive of the grid's tiles under names made by `format` (r, c), and
// those names in a shuffled order.
struct Tiles {
    std::string archive;
    std::vector<std::string> names;

    Tiles(const char* format, const char* leaf) {
        std::vector<zem::writer::EntrySource> entries;
        for (int r = 0; r < kSide; ++r) {
            for (int c = 0; c < kSide; ++c) {
                char name[64];
                std::snprintf(name, sizeof name, format, r, c);
                std::vector<std::uint8_t> bytes(100, std::uint8_t(r * kSide + c));
                entries.push_back({name, std::move(bytes), 0, {}});
                names.push_back(name);
            }
        }
        std::shuffle(names.begin(), names.end(), std::mt19937(12345));
        zem::writer::Options options;
        options.jobs = 2;
        archive = (scratch() / leaf).string();
        if (!zem::writer::writeArchive(archive, entries, options).ok) archive.clear();
    }
};

Tiles& tileTree() {
    static Tiles t("r%03dc%03d/terrain_height.bin", "tiles.zem");
    return t;
}
Tiles& distinctNames() {
    static Tiles t("h_r%03dc%03d.bin", "distinct.zem");
    return t;
}

void openEveryName(benchmark::State& state, Tiles& tiles) {
    if (tiles.archive.empty()) return state.SkipWithError("cannot build the archive");
    Zem_read* archive = zemCreate(tiles.archive.c_str());
    for (auto _ : state) {
        state.PauseTiming();
        archive->SetKeys(0, 0);  // a fresh table: nothing read of its names yet
        state.ResumeTiming();
        for (const std::string& name : tiles.names) {
            const std::int32_t h = zemOpen(name.c_str(), true);
            if (h < 0) return state.SkipWithError("an entry was not found");
            zemClose(h);
        }
    }
    archive->Release();
    state.SetItemsProcessed(state.iterations() * std::int64_t(tiles.names.size()));
}

void statEveryNameAfterAListing(benchmark::State& state, Tiles& tiles) {
    if (tiles.archive.empty()) return state.SkipWithError("cannot build the archive");
    Zem_read* archive = zemCreate(tiles.archive.c_str());
    archive->SetKeys(0, 0);
    zemListFolder(
        "", true, [](const char*, std::uint32_t, bool, void*) { return true; }, nullptr);
    for (auto _ : state) {
        for (const std::string& name : tiles.names) {
            ZemStat st;
            if (!zemStat(name.c_str(), true, &st))
                return state.SkipWithError("a name was not found");
        }
    }
    archive->Release();
    state.SetItemsProcessed(state.iterations() * std::int64_t(tiles.names.size()));
}

void BM_OpenEveryName_TileTree(benchmark::State& state) { openEveryName(state, tileTree()); }
void BM_OpenEveryName_DistinctNames(benchmark::State& state) {
    openEveryName(state, distinctNames());
}
void BM_StatEveryNameAfterListing_TileTree(benchmark::State& state) {
    statEveryNameAfterAListing(state, tileTree());
}
void BM_StatEveryNameAfterListing_DistinctNames(benchmark::State& state) {
    statEveryNameAfterAListing(state, distinctNames());
}

// An archive of one entry whose table is `copies` copies of its record.
std::string hostileArchive(std::uint32_t copies) {
    const std::string path = (scratch() / ("hostile" + std::to_string(copies) + ".zem")).string();
    if (fs::exists(path)) return path;
    std::vector<zem::writer::EntrySource> entries{
        {"ab/one_repeated_name.bin", std::vector<std::uint8_t>(64, 1), 0, {}}};
    zem::writer::Options options;
    if (!zem::writer::writeArchive(path, entries, options).ok) return {};
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    in.close();
    const std::uint32_t key0 = std::uint32_t(ZEM_KEY_MASK0), key1 = std::uint32_t(ZEM_KEY_MASK1);
    std::uint8_t header[zem::kArchiveHeaderSize];
    std::memcpy(header, &bytes[4], sizeof header);
    zem::cipherBuffer(header, sizeof header, key0, key1);
    const std::uint32_t at = zem::loadLe32(header + 4);
    std::vector<std::uint8_t> record(bytes.begin() + at, bytes.begin() + at + zem::kTableEntrySize);
    zem::cipherBuffer(record.data(), zem::kTableEntrySize, key0, key1);  // the one record
    std::vector<std::uint8_t> table;
    for (std::uint32_t c = 0; c < copies; ++c)
        table.insert(table.end(), record.begin(), record.end());
    zem::cipherBuffer(table.data(), std::uint32_t(table.size()), key0, key1);
    zem::storeLe32(header + 4, std::uint32_t(bytes.size()));
    zem::storeLe32(header + 8, std::uint32_t(table.size()));
    zem::cipherBuffer(header, sizeof header, key0, key1);
    std::memcpy(&bytes[4], header, sizeof header);
    bytes.insert(bytes.end(), table.begin(), table.end());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

void BM_HostileTableOpen(benchmark::State& state) {
    const auto copies = std::uint32_t(state.range(0));
    const std::string path = hostileArchive(copies);
    if (path.empty()) return state.SkipWithError("cannot build the archive");
    Zem_read* archive = zemCreate(path.c_str());
    for (auto _ : state) {
        state.PauseTiming();
        archive->SetKeys(0, 0);
        state.ResumeTiming();
        // Same key and tail as every record, a name none of them holds.
        if (zemOpen("ba/one_repeated_name.bin", true) >= 0) return state.SkipWithError("found");
    }
    archive->Release();
    state.SetItemsProcessed(state.iterations() * copies);  // records per second
}

}  // namespace

BENCHMARK(BM_OpenEveryName_TileTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenEveryName_DistinctNames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatEveryNameAfterListing_TileTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatEveryNameAfterListing_DistinctNames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileTableOpen)->Arg(10000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);
