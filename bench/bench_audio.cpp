// The audio codec on real 16-bit recordings (the wave files of alsa-utils,
// or $ZEM_BENCH_WAVES, a directory of them).
//
// Decoding: decodeAudioBlock over a few MB of those recordings, looped into
// one mono 16-bit wave file and coded lossy, against memcpy of the decoded
// size and zlib inflate of the same PCM in the same 32,768-byte blocks.  All
// three count decoded bytes.
//
// Coding, per file: the coder's speed, its SNR ("snr_db"), the SNR of the
// greedy closed-loop coder with the best single table ("greedy_db", with
// "greedy_table"), the table the coder used most ("table"), and the lossy
// entry's size over the plain LZ-compressed file ("size_vs_lz", LZ at the
// default level, 32 KiB blocks, each stored when LZ does not shrink it).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/audio_decode.h"
#include "codec/lz_decode.h"
#include "writer/audio_encode.h"
#include "writer/lz_encode.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zem::writer::AudioCoding;
using zem::writer::AudioMode;
using zem::writer::LzLevel;

constexpr std::size_t kBlock = 32768;
constexpr std::size_t kLoopedBytes = 4u << 20;

struct Wave {
    std::string name;
    Bytes bytes;
};

std::vector<Wave> loadWaves() {
    const char* env = std::getenv("ZEM_BENCH_WAVES");
    const std::filesystem::path dir = env ? env : "/usr/share/sounds/alsa";
    std::vector<Wave> waves;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".wav") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        Bytes bytes(std::istreambuf_iterator<char>(in), {});
        // Mono 16-bit PCM with the canonical header only: the looped file
        // joins their samples.
        if (bytes.size() > 44 && bytes[22] == 1 && bytes[34] == 16 &&
            std::memcmp(&bytes[36], "data", 4) == 0)
            waves.push_back({entry.path().filename().string(), std::move(bytes)});
    }
    std::sort(waves.begin(), waves.end(),
              [](const Wave& a, const Wave& b) { return a.name < b.name; });
    return waves;
}

const std::vector<Wave>& waves() {
    static const std::vector<Wave> w = loadWaves();
    return w;
}

void putLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The recordings' samples looped to kLoopedBytes, behind the first one's
// header with its sizes rewritten, and that file coded lossy.
struct Looped {
    Bytes file;
    AudioCoding coding;
    std::vector<Bytes> zlibBlocks;  // the same decoded stream, deflated
};

const Looped& looped() {
    static const Looped l = [] {
        Looped out;
        if (waves().empty()) return out;
        out.file.assign(waves()[0].bytes.begin(), waves()[0].bytes.begin() + 44);
        while (out.file.size() < 44 + kLoopedBytes)
            for (const Wave& w : waves())
                out.file.insert(out.file.end(), w.bytes.begin() + 44, w.bytes.end());
        out.file.resize(44 + kLoopedBytes);
        putLe32(&out.file[4], static_cast<std::uint32_t>(out.file.size() - 8));
        putLe32(&out.file[40], static_cast<std::uint32_t>(kLoopedBytes));
        out.coding = zem::writer::codeWaveFile(out.file, AudioMode::Lossy, LzLevel::Fast);
        for (std::size_t at = 0; at < out.file.size(); at += kBlock) {
            const std::size_t n = std::min(kBlock, out.file.size() - at);
            uLongf size = compressBound(n);
            Bytes z(size);
            compress2(z.data(), &size, &out.file[at], n, 6);
            z.resize(size);
            out.zlibBlocks.push_back(std::move(z));
        }
        return out;
    }();
    return l;
}

void BM_AudioDecode(benchmark::State& state) {
    const Looped& l = looped();
    if (!l.coding.coded) return state.SkipWithError("no 16-bit recordings to code");
    Bytes dst(kBlock);
    const std::uint8_t* header = l.file.data();
    for (auto _ : state) {
        for (const Bytes& p : l.coding.payloads) {
            const zem::Decoded n = zem::decodeAudioBlock(
                p.data(), static_cast<std::uint32_t>(p.size()), dst.data(), kBlock, header);
            benchmark::DoNotOptimize(n);
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * l.file.size()));
    std::size_t stored = 0;
    for (const Bytes& p : l.coding.payloads) stored += p.size();
    state.counters["stored_ratio"] = double(stored) / double(l.file.size());
    state.counters["snr_db"] = l.coding.snrDb;
}
BENCHMARK(BM_AudioDecode);

void BM_AudioMemcpyBaseline(benchmark::State& state) {
    const Looped& l = looped();
    if (l.file.empty()) return state.SkipWithError("no 16-bit recordings");
    Bytes dst(kBlock);
    for (auto _ : state) {
        for (std::size_t at = 0; at < l.file.size(); at += kBlock) {
            const std::size_t n = std::min(kBlock, l.file.size() - at);
            std::memcpy(dst.data(), &l.file[at], n);
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * l.file.size()));
}
BENCHMARK(BM_AudioMemcpyBaseline);

void BM_AudioZlibInflateBaseline(benchmark::State& state) {
    const Looped& l = looped();
    if (l.file.empty()) return state.SkipWithError("no 16-bit recordings");
    Bytes dst(kBlock);
    std::size_t stored = 0;
    for (const Bytes& z : l.zlibBlocks) stored += z.size();
    for (auto _ : state) {
        for (const Bytes& z : l.zlibBlocks) {
            uLongf n = kBlock;
            uncompress(dst.data(), &n, z.data(), z.size());
            benchmark::DoNotOptimize(n);
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * l.file.size()));
    state.counters["stored_ratio"] = double(stored) / double(l.file.size());
}
BENCHMARK(BM_AudioZlibInflateBaseline);

// Bytes of the file LZ-coded in 32 KiB blocks, each stored when LZ does not
// shrink it (as the archive writer does), type bytes included.
std::size_t lzSize(const Bytes& file) {
    std::size_t total = 0;
    for (std::size_t at = 0; at < file.size(); at += kBlock) {
        const std::size_t n = std::min(kBlock, file.size() - at);
        const Bytes lz = zem::writer::encodeLzPayload({&file[at], n}, LzLevel::Fast);
        total += std::min(lz.size(), n + 1);
    }
    return total;
}

void BM_AudioCode(benchmark::State& state, const Wave* wave) {
    AudioCoding coding;
    for (auto _ : state) {
        coding = zem::writer::codeWaveFile(wave->bytes, AudioMode::Lossy, LzLevel::Fast);
        benchmark::DoNotOptimize(coding.payloads.data());
    }
    if (!coding.coded) return state.SkipWithError(coding.reason.c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wave->bytes.size()));
    double greedy = -1e9;
    int greedyTable = 0;
    for (int t = 0; t < 7; ++t) {
        const double snr = zem::writer::codeWaveFileGreedy(wave->bytes, t).snrDb;
        if (snr > greedy) greedy = snr, greedyTable = t;
    }
    std::size_t stored = 0;
    for (const Bytes& p : coding.payloads) stored += p.size();
    const std::size_t lz = lzSize(wave->bytes);
    state.counters["snr_db"] = coding.snrDb;
    state.counters["greedy_db"] = greedy;
    state.counters["greedy_table"] = greedyTable;
    state.counters["table"] = coding.table;
    state.counters["size_vs_lz"] = double(stored) / double(lz);
    state.counters["lz_vs_pcm"] = double(lz) / double(wave->bytes.size());
}

const bool registered = [] {
    for (const Wave& w : waves())
        benchmark::RegisterBenchmark(("BM_AudioCode/" + w.name).c_str(), BM_AudioCode, &w)
            ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
