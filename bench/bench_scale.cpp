// Game-scale reading: lookups among colliding keys, SetKeys on a large
// table, reads on two threads, and a read that must not wait for another
// thread's slow disk.
//
// Numbered names: 100,000 entries "file000000.dat" ... "file099999.dat",
// whose keys (length and byte sum) fall on 46 values.  Open + close by name
// against open() + close() of the same names lying loose in one directory,
// visited in the same shuffled order.
//
// SetKeys on that 100,000-entry table, against what loading the table costs
// without the index (one positioned read and the decipher, which is all
// SetKeys did before the index and its checks).
//
// Threads: every LZ entry of the game data read whole with 64 KiB requests,
// the entries dealt out to one or two threads (each its own handles), in
// real time; bytes per second on two threads over one gives the scaling.
//
// Slow disk: every positioned read of one archive is delayed by 5 ms through
// the platform seam while a thread reads its entries without pause; another
// thread reads 4 KiB of a loose file in the page cache and records how long
// each read takes.  Reported: the 50th, 99th percentile and the maximum.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "codec/format.h"
#include "codec/records.h"
#include "core/state.h"
#include "platform/platform.h"
#include "support/bench_data.h"
#include "writer/archive_writer.h"
#include "zem.h"
#include "zem_config.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNumbered = 100000;
constexpr std::uint32_t kRequest = 64 * 1024;

// A directory of the run's own, removed at exit.
struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("zem-bench-scale-" + std::to_string(::getpid()));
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

struct Numbered {
    std::vector<std::string> names;  // shuffled
    std::string archive;
    std::vector<std::string> loose;

    Numbered() {
        std::vector<zem::writer::EntrySource> entries;
        fs::create_directories(scratch() / "numbered");
        for (std::size_t i = 0; i < kNumbered; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "file%06zu.dat", i);
            std::vector<std::uint8_t> bytes(64, std::uint8_t(i));
            std::ofstream(scratch() / "numbered" / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), 64);
            entries.push_back({name, std::move(bytes), 0, {}});
            names.push_back(name);
        }
        std::shuffle(names.begin(), names.end(), std::mt19937(12345));
        for (auto& n : names) loose.push_back((scratch() / "numbered" / n).string());
        zem::writer::Options options;
        options.jobs = 2;
        archive = (scratch() / "numbered.kvr").string();
        if (!zem::writer::writeArchive(archive, entries, options).ok) archive.clear();
    }
};

Numbered& numbered() {
    static Numbered n;
    return n;
}

void BM_NumberedOpenCloseArchive(benchmark::State& state) {
    Numbered& n = numbered();
    if (n.archive.empty()) return state.SkipWithError("cannot build the archive");
    Zem_read* archive = zemCreate(n.archive.c_str());
    archive->SetKeys(0, 0);
    std::size_t i = 0;
    for (auto _ : state) {
        std::int32_t h = zemOpen(n.names[i].c_str(), true);
        if (h < 0) return state.SkipWithError("an entry was not found");
        zemClose(h);
        if (++i == n.names.size()) i = 0;
    }
    archive->Release();
    state.SetItemsProcessed(state.iterations());
}

void BM_NumberedOpenCloseLoose(benchmark::State& state) {
    Numbered& n = numbered();
    std::size_t i = 0;
    for (auto _ : state) {
        int fd = ::open(n.loose[i].c_str(), O_RDONLY);
        if (fd < 0) return state.SkipWithError("a file was not found");
        ::close(fd);
        if (++i == n.loose.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_NumberedSetKeys(benchmark::State& state) {
    Numbered& n = numbered();
    Zem_read* archive = zemCreate(n.archive.c_str());
    for (auto _ : state) {
        if (!archive->SetKeys(0, 0)) return state.SkipWithError("SetKeys failed");
    }
    archive->Release();
}

// The table load alone: header, one positioned read of the table, decipher.
void BM_NumberedTableLoad(benchmark::State& state) {
    Numbered& n = numbered();
    const zem::platform::Io& io = zem::platform::io();
    zem::platform::FileHandle file = io.openRead(n.archive.c_str(), true, nullptr);
    const zem::CipherKeys keys =
        zem::keysFromWords(0, 0, std::uint32_t(ZEM_KEY_MASK0), std::uint32_t(ZEM_KEY_MASK1));
    for (auto _ : state) {
        std::uint8_t stored[zem::kArchiveHeaderSize];
        io.readAt(file, 4, stored, sizeof stored);
        const zem::ArchiveHeader header = zem::decipherHeader(stored, keys);
        std::vector<zem::TableEntry> table(header.recordCount());
        io.readAt(file, header.tableOffset, table.data(),
                  header.recordCount() * zem::kTableEntrySize);
        zem::decipherTable(table, keys);
        benchmark::DoNotOptimize(table.data());
    }
    io.close(file);
}

// The game data's files as LZ entries.
struct GameArchive {
    std::vector<zem::bench::DataFile> files;
    std::size_t totalBytes = 0;
    std::string path;

    GameArchive() {
        files = zem::bench::loadGameData();
        std::vector<zem::writer::EntrySource> entries;
        for (auto& f : files) {
            totalBytes += f.bytes.size();
            entries.push_back({f.name, f.bytes, 0, {}});
        }
        zem::writer::Options options;
        options.jobs = 2;
        options.compression = zem::writer::Compression::Fast;
        path = (scratch() / "game.kvr").string();
        if (files.empty() || !zem::writer::writeArchive(path, entries, options).ok) path.clear();
    }
};

GameArchive& game() {
    static GameArchive g;
    return g;
}

// Every thread reads its share of the entries (every n-th, by thread index)
// whole, each through handles of its own.
void BM_ThreadsReadLzEntries(benchmark::State& state) {
    GameArchive& g = game();
    static Zem_read* archive = nullptr;
    if (state.thread_index() == 0) {
        archive = zemCreate(g.path.c_str());
        if (archive) archive->SetKeys(0, 0);
    }
    std::vector<std::uint8_t> buffer(kRequest);
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (std::size_t i = std::size_t(state.thread_index()); i < g.files.size();
             i += std::size_t(state.threads())) {
            std::int32_t h = zemOpen(g.files[i].name.c_str(), true);
            if (h < 0) return state.SkipWithError("an entry was not found");
            std::int32_t got;
            while ((got = zemRead(h, buffer.data(), kRequest)) > 0) bytes += std::size_t(got);
            zemClose(h);
        }
    }
    state.SetBytesProcessed(std::int64_t(bytes));
    if (state.thread_index() == 0 && archive) {
        archive->Release();
        archive = nullptr;
    }
}

// Delays every positioned read of one file by 5 ms.
struct SlowFile {
    static inline std::atomic<zem::platform::FileHandle> file{zem::platform::kInvalidFile};
    static inline bool (*passOn)(zem::platform::FileHandle, std::uint32_t, void*,
                                 std::uint32_t) noexcept = nullptr;
    static bool readAt(zem::platform::FileHandle f, std::uint32_t offset, void* into,
                       std::uint32_t n) noexcept {
        if (f == file.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return passOn(f, offset, into, n);
    }
};

void BM_CachedReadBesideSlowArchive(benchmark::State& state) {
    GameArchive& g = game();
    if (g.path.empty()) return state.SkipWithError("no game data installed");
    const std::string loosePath = (scratch() / "cached.bin").string();
    {
        std::vector<char> bytes(1 << 20, 'x');
        std::ofstream(loosePath, std::ios::binary)
            .write(bytes.data(), std::streamsize(bytes.size()));
    }
    Zem_read* archive = zemCreate(g.path.c_str());
    archive->SetKeys(0, 0);
    zem::platform::Io& io = zem::platform::io();
    SlowFile::passOn = io.readAt;
    io.readAt = &SlowFile::readAt;
    SlowFile::file =
        zem::state().archives.back().file->source.fileHandle();  // no other thread runs yet

    std::atomic<bool> stop{false};
    std::thread slow([&] {
        std::vector<std::uint8_t> buffer(kRequest);
        while (!stop) {
            for (auto& f : g.files) {
                if (stop) break;
                std::int32_t h = zemOpen(f.name.c_str(), true);
                while (!stop && zemRead(h, buffer.data(), kRequest) > 0) {
                }
                zemClose(h);
            }
        }
    });

    std::int32_t h = zemOpen(loosePath.c_str(), false);
    std::vector<double> micros;
    std::uint8_t page[4096];
    std::uint32_t at = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        zemSeek(h, std::int32_t(at), 0);
        zemRead(h, page, sizeof page);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        at = (at + 40000) % (1 << 20);  // a new window almost every time
    }
    stop = true;
    slow.join();
    zemClose(h);
    io.readAt = SlowFile::passOn;
    archive->Release();
    std::sort(micros.begin(), micros.end());
    auto at_ = [&](double q) { return micros[std::size_t(q * double(micros.size() - 1))]; };
    state.counters["p50_us"] = at_(0.5);
    state.counters["p99_us"] = at_(0.99);
    state.counters["max_us"] = micros.back();
}

BENCHMARK(BM_NumberedOpenCloseLoose);
BENCHMARK(BM_NumberedOpenCloseArchive);
BENCHMARK(BM_NumberedSetKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NumberedTableLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreadsReadLzEntries)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedReadBesideSlowArchive)->Iterations(2000)->UseRealTime();

}  // namespace
