// Reading a whole data tree: every entry of a zem archive through zemRead
// (from the file, and held in memory), against the same files read loose
// with read() (each file, and all their bytes in one file), and through
// PhysicsFS from a zip of them (zip -6; from the file, and mounted from
// memory), all with 64 KiB requests, in one run.
//
// The data is the installed game data tree (see support/bench_data.h).  The
// archives and the zip are built once, in a temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <physfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/bench_data.h"
#include "writer/archive_writer.h"
#include "zem.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kRequest = 64 * 1024;

struct Fixture {
    fs::path dir;
    std::vector<zem::bench::DataFile> files;
    std::size_t totalBytes = 0;
    std::string storedArchive, lzArchive, zip;
    std::string oneFile;  // every file's bytes, one after another, in one loose file

    Fixture() {
        files = zem::bench::loadGameData();
        dir = fs::temp_directory_path() / ("zem-bench-read-" + std::to_string(::getpid()));
        fs::create_directories(dir / "loose");
        std::vector<zem::writer::EntrySource> entries;
        for (auto& f : files) {
            totalBytes += f.bytes.size();
            fs::path p = dir / "loose" / f.name;
            fs::create_directories(p.parent_path());
            std::ofstream(p, std::ios::binary)
                .write(reinterpret_cast<const char*>(f.bytes.data()),
                       std::streamsize(f.bytes.size()));
            entries.push_back({f.name, f.bytes, 0, {}});
        }
        oneFile = (dir / "all.bin").string();
        {
            std::ofstream all(oneFile, std::ios::binary);
            for (auto& f : files)
                all.write(reinterpret_cast<const char*>(f.bytes.data()),
                          std::streamsize(f.bytes.size()));
        }
        zem::writer::Options options;
        options.jobs = 2;
        options.compression = zem::writer::Compression::Store;
        storedArchive = (dir / "stored.kvr").string();
        zem::writer::writeArchive(storedArchive, entries, options);
        options.compression = zem::writer::Compression::Fast;
        lzArchive = (dir / "lz.kvr").string();
        zem::writer::writeArchive(lzArchive, entries, options);
        zip = (dir / "data.zip").string();
        std::string command =
            "cd '" + (dir / "loose").string() + "' && zip -q -r -6 '" + zip + "' .";
        if (std::system(command.c_str()) != 0) zip.clear();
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

std::vector<std::uint8_t> wholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Reads every entry of the registered `archive` once per iteration.
void readEntries(benchmark::State& state, Zem_read* archive) {
    Fixture& f = fixture();
    archive->SetKeys(0, 0);
    std::vector<std::uint8_t> buffer(kRequest);
    for (auto _ : state) {
        for (auto& file : f.files) {
            std::int32_t h = zemOpen(file.name.c_str(), true);
            while (zemRead(h, buffer.data(), kRequest) > 0) {
            }
            zemClose(h);
        }
    }
    archive->Release();
    state.SetBytesProcessed(std::int64_t(state.iterations() * f.totalBytes));
}

void readArchive(benchmark::State& state, const std::string& path) {
    if (fixture().files.empty()) return state.SkipWithError("no game data installed");
    readEntries(state, zemCreate(path.c_str()));
}

// The same archive held in memory (zemCreateFromMemory): no system call.
void readArchiveFromMemory(benchmark::State& state, const std::string& path) {
    if (fixture().files.empty()) return state.SkipWithError("no game data installed");
    const std::vector<std::uint8_t> bytes = wholeFile(path);
    readEntries(state, zemCreateFromMemory(bytes.data(), bytes.size(), nullptr, nullptr));
}

void BM_ZemStoredArchive(benchmark::State& state) { readArchive(state, fixture().storedArchive); }
void BM_ZemLzArchive(benchmark::State& state) { readArchive(state, fixture().lzArchive); }
void BM_ZemLzArchiveMemory(benchmark::State& state) {
    readArchiveFromMemory(state, fixture().lzArchive);
}

void BM_LooseRead(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.files.empty()) return state.SkipWithError("no game data installed");
    std::vector<std::uint8_t> buffer(kRequest);
    std::vector<std::string> paths;
    for (auto& file : f.files) paths.push_back((f.dir / "loose" / file.name).string());
    for (auto _ : state) {
        for (auto& p : paths) {
            int fd = ::open(p.c_str(), O_RDONLY);
            while (::read(fd, buffer.data(), kRequest) > 0) {
            }
            ::close(fd);
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * f.totalBytes));
}

// The stored archive's baseline: the same bytes read() from one loose file,
// one open for all of them, in the same requests.
void BM_LooseOneFile(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.files.empty()) return state.SkipWithError("no game data installed");
    std::vector<std::uint8_t> buffer(kRequest);
    for (auto _ : state) {
        int fd = ::open(f.oneFile.c_str(), O_RDONLY);
        while (::read(fd, buffer.data(), kRequest) > 0) {
        }
        ::close(fd);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * f.totalBytes));
}

void readZip(benchmark::State& state, bool fromMemory) {
    Fixture& f = fixture();
    if (f.files.empty() || f.zip.empty()) return state.SkipWithError("no data or no zip");
    PHYSFS_init(nullptr);
    const std::vector<std::uint8_t> bytes =
        fromMemory ? wholeFile(f.zip) : std::vector<std::uint8_t>();
    if (fromMemory)
        PHYSFS_mountMemory(bytes.data(), bytes.size(), nullptr, "data.zip", nullptr, 0);
    else
        PHYSFS_mount(f.zip.c_str(), nullptr, 0);
    std::vector<std::uint8_t> buffer(kRequest);
    for (auto _ : state) {
        for (auto& file : f.files) {
            PHYSFS_File* in = PHYSFS_openRead(file.name.c_str());
            while (PHYSFS_readBytes(in, buffer.data(), kRequest) > 0) {
            }
            PHYSFS_close(in);
        }
    }
    PHYSFS_deinit();
    state.SetBytesProcessed(std::int64_t(state.iterations() * f.totalBytes));
}

void BM_PhysfsZip(benchmark::State& state) { readZip(state, false); }
void BM_PhysfsZipMemory(benchmark::State& state) { readZip(state, true); }

BENCHMARK(BM_LooseRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LooseOneFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZemStoredArchive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZemLzArchive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZemLzArchiveMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhysfsZip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhysfsZipMemory)->Unit(benchmark::kMillisecond);

}  // namespace
