// Opening by name, and the record cipher.
//
// Open and close: 100,000 small entries of one zem archive, found by name
// through zemOpen, against open() and close() of the same 100,000 files
// lying loose in one directory, and against PhysicsFS opening them from a
// zip of that directory (zip -0).  Names vary in length and letters as the
// files of a game's data tree do; every run visits them in the same
// shuffled order.
//
// Cipher: cipherBuffer over a block-sized buffer (32,772 bytes, the largest
// stored payload) and over 8 MiB, against memcpy of the same sizes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <physfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "codec/cipher.h"
#include "writer/archive_writer.h"
#include "zem.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFiles = 100000;

// The names and contents, always the same; the archive, the loose files and
// the zip are each built on first use, so that one benchmark can run alone.
struct Fixture {
    fs::path dir;
    std::vector<zem::writer::EntrySource> entries;
    std::vector<std::string> names;  // in visiting order

    Fixture() {
        dir = fs::temp_directory_path() / ("zem-bench-open-" + std::to_string(::getpid()));
        fs::create_directories(dir / "loose");
        std::mt19937 random(12345);
        const char* kinds[] = {"tex_", "snd_", "lvl_", "obj_", "ui_", "font_", "anim_"};
        const char* extensions[] = {".png", ".wav", ".txt", ".bin", ".dat"};
        entries.reserve(kFiles);
        for (std::size_t i = 0; i < kFiles; ++i) {
            std::string name = kinds[random() % 7];
            std::size_t letters = 4 + random() % 16;
            for (std::size_t k = 0; k < letters; ++k) name += char('a' + random() % 26);
            name += "_" + std::to_string(i) + extensions[random() % 5];
            std::vector<std::uint8_t> bytes(64 + random() % 200, std::uint8_t(i));
            entries.push_back({name, std::move(bytes), 0, {}});
            names.push_back(name);
        }
        std::shuffle(names.begin(), names.end(), random);
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Full paths of the loose files, in visiting order.
    const std::vector<std::string>& loose() {
        if (loose_.empty()) {
            for (auto& e : entries)
                std::ofstream(dir / "loose" / e.name, std::ios::binary)
                    .write(reinterpret_cast<const char*>(e.bytes.data()),
                           std::streamsize(e.bytes.size()));
            for (auto& n : names) loose_.push_back((dir / "loose" / n).string());
        }
        return loose_;
    }
    // Empty when it cannot be built.
    const std::string& archive() {
        if (archive_.empty()) {
            zem::writer::Options options;
            options.jobs = 2;
            std::string path = (dir / "data.kvr").string();
            if (zem::writer::writeArchive(path, entries, options).ok) archive_ = path;
        }
        return archive_;
    }
    const std::string& zip() {
        if (zip_.empty()) {
            loose();
            std::string path = (dir / "data.zip").string();
            std::string command =
                "cd '" + (dir / "loose").string() + "' && zip -q -0 -r '" + path + "' .";
            if (std::system(command.c_str()) == 0) zip_ = path;
        }
        return zip_;
    }

private:
    std::vector<std::string> loose_;
    std::string archive_, zip_;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_OpenCloseArchive(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.archive().empty()) return state.SkipWithError("cannot build the archive");
    Zem_read* archive = zemCreate(f.archive().c_str());
    archive->SetKeys(0, 0);
    std::size_t i = 0;
    for (auto _ : state) {
        std::int32_t h = zemOpen(f.names[i].c_str(), true);
        if (h < 0) return state.SkipWithError("an entry was not found");
        zemClose(h);
        if (++i == f.names.size()) i = 0;
    }
    archive->Release();
    state.SetItemsProcessed(state.iterations());
}

void BM_OpenCloseLoose(benchmark::State& state) {
    const std::vector<std::string>& loose = fixture().loose();
    std::size_t i = 0;
    for (auto _ : state) {
        int fd = ::open(loose[i].c_str(), O_RDONLY);
        if (fd < 0) return state.SkipWithError("a file was not found");
        ::close(fd);
        if (++i == loose.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OpenClosePhysfsZip(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.zip().empty()) return state.SkipWithError("cannot build the zip");
    PHYSFS_init(nullptr);
    PHYSFS_mount(f.zip().c_str(), nullptr, 0);
    std::size_t i = 0;
    for (auto _ : state) {
        PHYSFS_File* in = PHYSFS_openRead(f.names[i].c_str());
        if (!in) {
            PHYSFS_deinit();
            return state.SkipWithError("an entry was not found");
        }
        PHYSFS_close(in);
        if (++i == f.names.size()) i = 0;
    }
    PHYSFS_deinit();
    state.SetItemsProcessed(state.iterations());
}

void BM_Cipher(benchmark::State& state) {
    std::vector<std::uint8_t> buffer(std::size_t(state.range(0)), 0x5A);
    for (auto _ : state) {
        zem::cipherBuffer(buffer.data(), std::uint32_t(buffer.size()), 0x9E3779B9, 0x7F4A7C15);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<std::uint8_t> from(std::size_t(state.range(0)), 0x5A), to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_OpenCloseLoose);
BENCHMARK(BM_OpenCloseArchive);
BENCHMARK(BM_OpenClosePhysfsZip);
BENCHMARK(BM_Cipher)->Arg(32772)->Arg(8 << 20);
BENCHMARK(BM_Memcpy)->Arg(32772)->Arg(8 << 20);

}  // namespace
