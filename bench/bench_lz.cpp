// The LZ block codec against zlib (raw deflate, level 6) and LZ4 (default
// level) on the same 32,768-byte blocks of a real game data tree: decode
// speed, encode speed, and the size each codec stores the blocks in.
//
// Counters: "size_ratio" is compressed bytes over original bytes (lower is
// better); for zem, "with_stored" is the same when every block that does
// not shrink is stored instead, as the archive writer does.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zlib.h>

#include <cstring>
#include <span>
#include <vector>

#include "codec/lz_decode.h"
#include "support/bench_data.h"
#include "writer/lz_encode.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zem::writer::LzLevel;

// Largest block, and also the room every decoder is given for its output, so a block must never
// exceed it.
constexpr std::size_t kBlock = 32768;

// Owns the file bytes and the views cut from them. The spans in `blocks` point into `files`, so
// neither the vector nor a file's bytes may change once the blocks are cut.
struct Corpus {
    std::vector<zem::bench::DataFile> files;
    std::vector<std::span<const std::uint8_t>> blocks;
    std::size_t bytes = 0;
};

// Built on the first call and shared read-only from then on. Returning the local struct keeps the
// spans valid, because moving a vector hands over its heap storage without relocating the
// elements.
const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus out;
        out.files = zem::bench::loadGameData();
        for (const auto& file : out.files)
            for (std::size_t at = 0; at < file.bytes.size(); at += kBlock) {
                // The last block of a file is whatever remains: 70,000 bytes give blocks of
                // 32,768, 32,768 and 4,464. An empty file gives none, so no block has size 0.
                const std::size_t n = std::min(kBlock, file.bytes.size() - at);
                out.blocks.emplace_back(file.bytes.data() + at, n);
                out.bytes += n;
            }
        return out;
    }();
    return c;
}

// Must pass before a benchmark goes on: with no blocks the byte total is 0, and the ratios divide
// by it.
bool haveData(benchmark::State& state) {
    if (!corpus().blocks.empty()) return true;
    state.SkipWithError("no game data: install pingus-data or set ZEM_BENCH_DATA");
    return false;
}

// ---------------------------------------------------------------- coders --

Bytes zemEncode(std::span<const std::uint8_t> block, LzLevel level) {
    return zem::writer::encodeLzPayload(block, level);
}

// Keeps one zlib stream for all blocks, so setting up its state is not part of the time per block.
// Capture it by reference: a copy would share the state that the destructor frees.
class Deflater {
public:
    // Negative window bits select raw deflate, without header or checksum; 15 means a 32,768-byte
    // window, enough to reach back across a whole block.
    Deflater() { deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); }
    ~Deflater() { deflateEnd(&z_); }
    Bytes encode(std::span<const std::uint8_t> block) {
        // Makes each block independent of the one before and sets total_out back to 0, which the
        // final resize relies on.
        deflateReset(&z_);
        // Room for the worst case, so a single Z_FINISH call can complete the stream.
        Bytes out(deflateBound(&z_, block.size()));
        z_.next_in = const_cast<Bytef*>(block.data());
        z_.avail_in = static_cast<uInt>(block.size());
        z_.next_out = out.data();
        z_.avail_out = static_cast<uInt>(out.size());
        if (deflate(&z_, Z_FINISH) != Z_STREAM_END) return {};
        out.resize(z_.total_out);
        return out;
    }

private:
    z_stream z_{};
};

class Inflater {
public:
    Inflater() { inflateInit2(&z_, -15); }
    ~Inflater() { inflateEnd(&z_); }
    // `dst` must have room for kBlock bytes. Returns 0 on failure, which cannot be mistaken for a
    // decoded size since no block is empty.
    std::size_t decode(const Bytes& in, std::uint8_t* dst) {
        inflateReset(&z_);
        z_.next_in = const_cast<Bytef*>(in.data());
        z_.avail_in = static_cast<uInt>(in.size());
        z_.next_out = dst;
        z_.avail_out = kBlock;
        if (inflate(&z_, Z_FINISH) != Z_STREAM_END) return 0;
        return z_.total_out;
    }

private:
    z_stream z_{};
};

Bytes lz4Encode(std::span<const std::uint8_t> block) {
    Bytes out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(block.size()))));
    const int n = LZ4_compress_default(
        reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
        static_cast<int>(block.size()), static_cast<int>(out.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Every block encoded once by each codec, for the decode benchmarks.
struct Encoded {
    // payloads[k] belongs to corpus().blocks[k]; the check before timing pairs them by index.
    std::vector<Bytes> payloads;
    std::size_t bytes = 0;
    std::size_t withStored = 0;  // each block's smaller of payload and stored form
};

template <typename Encode>
Encoded encodeAll(Encode encode) {
    Encoded e;
    for (auto block : corpus().blocks) {
        e.payloads.push_back(encode(block));
        e.bytes += e.payloads.back().size();
        // The stored form counts as the block plus one byte: a 32,768-byte block with a
        // 33,000-byte payload adds 32,769 here, but 33,000 to `bytes`.
        e.withStored += std::min(e.payloads.back().size(), block.size() + 1);
    }
    return e;
}

// Encoded on first use, before the timed loop starts. Decoding is measured on Fast payloads only,
// whichever levels the encode benchmark covers.
const Encoded& zemBlocks() {
    static const Encoded e = encodeAll([](auto b) { return zemEncode(b, LzLevel::Fast); });
    return e;
}
const Encoded& deflateBlocks() {
    static const Encoded e = [] {
        Deflater d;
        return encodeAll([&](auto b) { return d.encode(b); });
    }();
    return e;
}
const Encoded& lz4Blocks() {
    static const Encoded e = encodeAll(lz4Encode);
    return e;
}

// `compressed` must be the total of one pass over the corpus, not of all iterations.
void setRatio(benchmark::State& state, std::size_t compressed) {
    state.counters["size_ratio"] =
        static_cast<double>(compressed) / static_cast<double>(corpus().bytes);
}

// ---------------------------------------------------------------- decode --

template <typename Decode>
void runDecode(benchmark::State& state, const Encoded& encoded, Decode decode) {
    const auto& blocks = corpus().blocks;
    Bytes dst(kBlock);
    // Check every block once before timing.
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const std::size_t n = decode(encoded.payloads[k], dst.data());
        // Sizes are compared first, so memcmp runs only when n equals the block's length.
        if (n != blocks[k].size() || std::memcmp(dst.data(), blocks[k].data(), n) != 0) {
            state.SkipWithError("a block did not decode to its bytes");
            return;
        }
    }
    for (auto _ : state) {
        for (const Bytes& payload : encoded.payloads) {
            // The result and the written buffer must count as used, or the optimizer could drop
            // the decoding.
            benchmark::DoNotOptimize(decode(payload, dst.data()));
            benchmark::ClobberMemory();
        }
    }
    // Counts original bytes, not compressed ones, so the speeds compare across codecs whatever
    // their ratios.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().bytes));
    setRatio(state, encoded.bytes);
}

void BM_DecodeZem(benchmark::State& state) {
    if (!haveData(state)) return;
    runDecode(state, zemBlocks(), [](const Bytes& p, std::uint8_t* dst) -> std::size_t {
        // A failed decode becomes 0, which the check before timing rejects.
        return zem::decodeLzBlock(p.data(), static_cast<std::uint32_t>(p.size()), dst, kBlock)
            .value_or(0);
    });
    state.counters["with_stored"] =
        static_cast<double>(zemBlocks().withStored) / static_cast<double>(corpus().bytes);
}
BENCHMARK(BM_DecodeZem)->Unit(benchmark::kMillisecond);

void BM_DecodeInflate(benchmark::State& state) {
    if (!haveData(state)) return;
    Inflater inflater;
    runDecode(state, deflateBlocks(),
              [&](const Bytes& p, std::uint8_t* dst) { return inflater.decode(p, dst); });
}
BENCHMARK(BM_DecodeInflate)->Unit(benchmark::kMillisecond);

void BM_DecodeLz4(benchmark::State& state) {
    if (!haveData(state)) return;
    runDecode(state, lz4Blocks(), [](const Bytes& p, std::uint8_t* dst) -> std::size_t {
        const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(p.data()),
                                          reinterpret_cast<char*>(dst), static_cast<int>(p.size()),
                                          static_cast<int>(kBlock));
        // LZ4 reports malformed input as a negative number, which must not reach the unsigned
        // conversion.
        return n < 0 ? 0 : static_cast<std::size_t>(n);
    });
}
BENCHMARK(BM_DecodeLz4)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- encode --

template <typename Encode>
void runEncode(benchmark::State& state, Encode encode) {
    std::size_t compressed = 0;
    for (auto _ : state) {
        // Starts over each iteration so the ratio covers one pass; otherwise three iterations
        // would triple it.
        compressed = 0;
        for (auto block : corpus().blocks) {
            // Allocating and freeing the payload falls inside the timed loop for every codec
            // alike.
            const Bytes payload = encode(block);
            compressed += payload.size();
            benchmark::DoNotOptimize(payload.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().bytes));
    setRatio(state, compressed);
}

void BM_EncodeZem(benchmark::State& state) {
    if (!haveData(state)) return;
    // The argument is one of the level values registered below, cast back to the enum.
    const auto level = static_cast<LzLevel>(state.range(0));
    state.SetLabel(level == LzLevel::Greedy ? "greedy" : level == LzLevel::Fast ? "fast" : "best");
    runEncode(state, [&](auto block) { return zemEncode(block, level); });
}
BENCHMARK(BM_EncodeZem)
    ->Arg(static_cast<int>(LzLevel::Greedy))
    ->Arg(static_cast<int>(LzLevel::Fast))
    ->Arg(static_cast<int>(LzLevel::Best))
    ->Unit(benchmark::kMillisecond);

void BM_EncodeDeflate6(benchmark::State& state) {
    if (!haveData(state)) return;
    Deflater deflater;
    runEncode(state, [&](auto block) { return deflater.encode(block); });
}
BENCHMARK(BM_EncodeDeflate6)->Unit(benchmark::kMillisecond);

void BM_EncodeLz4(benchmark::State& state) {
    if (!haveData(state)) return;
    runEncode(state, lz4Encode);
}
BENCHMARK(BM_EncodeLz4)->Unit(benchmark::kMillisecond);

}  // namespace
