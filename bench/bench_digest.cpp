// The digest record's costs on real game data, side by side with the work
// they ride on:
//
//   BM_Pack/0 and /1        writeArchiveStreaming (as zem pack runs it, one
//                           job) without and with digests and a signature
//                           (the signature only when libsodium is found:
//                           see the label)
//   BM_VerifyDecode         what verify does to every entry besides its
//                           digests: decode every block, read it through
//                           zemRead
//   BM_VerifyDigests        what the digests add: XXH3-128 over every
//                           stored byte and over every decoded byte
//
// Their ratios are in docs/benchmarks.md.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/bench_data.h"
#include "writer/archive_writer.h"
#include "writer/digest.h"
#include "zem.h"

#ifdef ZEM_HAVE_SODIUM
#include <sodium.h>

#include "blake2b.h"
#endif

namespace {

namespace fs = std::filesystem;

struct Data {
    std::vector<zem::writer::EntrySource> entries;
    std::uint64_t bytes = 0;
    fs::path dir;
    std::string archive;  // with digests

    Data() {
        for (auto& f : zem::bench::loadGameData(64u << 20)) {
            bytes += f.bytes.size();
            entries.push_back({f.name, std::move(f.bytes), 0, {}});
        }
        dir = fs::temp_directory_path() / ("zem-bench-digest-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        archive = (dir / "data.kvr").string();
        if (!entries.empty() && !zem::writer::writeArchive(archive, entries, {}).ok)
            archive.clear();
    }
    ~Data() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

Data& data() {
    static Data d;
    return d;
}

// The entries' bytes served from memory, as the tool serves files.
class MemoryInput : public zem::writer::EntryInput {
public:
    explicit MemoryInput(const std::vector<zem::writer::EntrySource>& entries)
        : entries_(entries) {}
    bool open(std::size_t index, std::string&) override {
        index_ = index;
        at_ = 0;
        return true;
    }
    bool read(std::uint8_t* out, std::size_t n, std::string&) override {
        if (n) std::memcpy(out, entries_[index_].bytes.data() + at_, n);
        at_ += n;
        return true;
    }
    bool finish(std::string&) override { return true; }

private:
    const std::vector<zem::writer::EntrySource>& entries_;
    std::size_t index_ = 0, at_ = 0;
};

void BM_Pack(benchmark::State& state) {
    Data& d = data();
    if (d.entries.empty()) return state.SkipWithError("no game data installed");
    zem::writer::Options options;
    options.digests = state.range(0) != 0;
    options.randomReserved = state.range(0) != 0;
    zem::writer::Signer signer;
    std::string label = options.digests ? "digests" : "no digests";
#ifdef ZEM_HAVE_SODIUM
    std::vector<std::uint8_t> secret(crypto_sign_SECRETKEYBYTES);
    if (options.digests && sodium_init() >= 0) {
        crypto_sign_keypair(signer.publicKey.data(), secret.data());
        signer.sign = [&](std::span<const std::uint8_t> bytes) {
            std::array<std::uint8_t, zem::writer::kSignatureSize> s{};
            crypto_sign_detached(s.data(), nullptr, bytes.data(), bytes.size(), secret.data());
            return s;
        };
        signer.strongHasher = [] { return std::make_unique<zem::cli::Blake2bHasher>(); };
        options.signer = &signer;
        label += " + signature";
    }
#endif
    const std::string path = (d.dir / "pack.kvr").string();
    std::vector<zem::writer::StreamEntry> stream;
    for (const auto& e : d.entries) stream.push_back({e.name, e.bytes.size(), e.fileTime});
    for (auto _ : state) {
        MemoryInput input(d.entries);
        if (!zem::writer::writeArchiveStreaming(path, stream, input, options).ok)
            return state.SkipWithError("pack failed");
    }
    state.SetLabel(label);
    state.SetBytesProcessed(std::int64_t(state.iterations() * d.bytes));
}

void BM_VerifyDecode(benchmark::State& state) {
    Data& d = data();
    if (d.archive.empty()) return state.SkipWithError("no archive");
    Zem_read* archive = zemCreate(d.archive.c_str());
    archive->SetKeys(0, 0);
    std::vector<std::uint8_t> buffer(1u << 20);
    for (auto _ : state) {
        for (const auto& e : d.entries) {
            const std::int32_t h = zemOpen(e.name.c_str(), true);
            while (zemRead(h, buffer.data(), std::uint32_t(buffer.size())) > 0) {
            }
            zemClose(h);
        }
    }
    archive->Release();
    state.SetBytesProcessed(std::int64_t(state.iterations() * d.bytes));
}

void BM_VerifyDigests(benchmark::State& state) {
    Data& d = data();
    if (d.archive.empty()) return state.SkipWithError("no archive");
    std::vector<std::uint8_t> buffer(1u << 20);
    const std::uint64_t seed = zem::writer::contentSeed(ZEM_KEY_MASK0, ZEM_KEY_MASK1);
    for (auto _ : state) {
        // The stored bytes, read from the file as verify reads them.
        std::ifstream in(d.archive, std::ios::binary);
        zem::writer::DigestHasher stored;
        while (in.read(reinterpret_cast<char*>(buffer.data()), std::streamsize(buffer.size())) ||
               in.gcount() > 0)
            stored.update(buffer.data(), std::size_t(in.gcount()));
        benchmark::DoNotOptimize(stored.digest());
        // The decoded bytes, already in memory in verify.
        for (const auto& e : d.entries)
            benchmark::DoNotOptimize(zem::writer::digestOf(e.bytes, seed));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * d.bytes));
}

}  // namespace

BENCHMARK(BM_Pack)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_VerifyDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyDigests)->Unit(benchmark::kMillisecond);
