// The audio coder of the archive writer.
//
// A canonical PCM wave file (44-byte header: RIFF, WAVE, a 16-byte fmt chunk,
// then the data chunk, which ends the file and holds whole frames) becomes the
// payloads of an audio entry.  Blocks are cut on the decoded stream (header
// plus data), 32,768 decoded bytes each but the last, so the first block holds
// the header and 32,724 data bytes.
//
// 16-bit samples (lossy mode only) become one step byte each.  A block's first
// sample of each chain is stored raw; every further step byte is chosen
// against the decoder's own accumulator (closed loop), so the error never
// builds up.  Per block the coder tries all seven step tables greedily, then
// runs a beam search over the accumulator (several candidate step paths kept
// side by side, merged where they reach the same accumulator value) on the
// most promising tables, and keeps the table with the least squared error.
//
// Any other sample width is lossless: stored or LZ behind the lead byte,
// whichever is smaller.  16-bit files in lossless mode are left to the
// caller, since the decoder only takes the lead-byte path for other widths.
//
// Every payload is decoded again with the library's decoder before it is
// handed out; the signal-to-noise ratio is measured on that decoded output.
#include "writer/audio_encode.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "codec/audio_decode.h"
#include "codec/format.h"
#include "codec/lz_decode.h"

namespace zem::writer {

namespace {

constexpr std::size_t kHeaderBytes = 44;
constexpr std::size_t kNoIndex = std::numeric_limits<std::size_t>::max();

// Paths the beam search keeps per sample, and the tables it is run on.
constexpr std::size_t kBeamWidth = 8;
constexpr std::size_t kSearchedTables = 2;

std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

struct Wave {
    const std::uint8_t* header = nullptr;  // 44 bytes: the file's, or `built`
    std::array<std::uint8_t, 44> built{};
    std::span<const std::uint8_t> data;
    std::uint32_t channels = 0, blockAlign = 0, bits = 0;
};

void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

}  // namespace

std::string findWaveChunks(std::span<const std::uint8_t> file, WaveChunks& chunks) {
    const std::uint8_t* p = file.data();
    if (file.size() < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0)
        return "not a RIFF WAVE file";
    bool haveFmt = false, haveData = false;
    std::size_t at = 12;
    while (at + 8 <= file.size()) {
        const std::uint32_t size = le32(p + at + 4);
        const std::size_t body = at + 8;
        const std::size_t room = file.size() - body;
        if (std::memcmp(p + at, "fmt ", 4) == 0 && !haveFmt) {
            if (size > room) return "wave file whose fmt chunk is cut short";
            chunks.fmt = file.subspan(body, size);
            haveFmt = true;
        } else if (std::memcmp(p + at, "data", 4) == 0 && !haveData) {
            // A data chunk cut short keeps the samples the file holds.
            chunks.data = file.subspan(body, std::min<std::size_t>(size, room));
            haveData = true;
        }
        if (size > room) break;
        at = body + size + (size & 1);
    }
    if (!haveFmt || chunks.fmt.size() < 16) return "wave file without a fmt chunk";
    if (!haveData) return "wave file without a data chunk";
    return {};
}

namespace {

// Empty when `file` is a 16-bit PCM wave file whose chunks can be walked
// (findWaveChunks): a canonical 44-byte header is built for its fmt and
// data chunks.  Chunks that do not describe the samples (LIST, fact, cue,
// ...) are dropped, and a partial last frame with them: only lossy coding,
// which does not keep the file's bytes anyway, takes this path.
std::string readChunkedWave(std::span<const std::uint8_t> file, Wave& wave) {
    WaveChunks chunks;
    if (std::string why = findWaveChunks(file, chunks); !why.empty()) return why;
    const std::uint8_t* fmt = chunks.fmt.data();
    const std::size_t fmtSize = chunks.fmt.size();
    const std::span<const std::uint8_t> data = chunks.data;
    const std::uint32_t format = le16(fmt);
    // WAVE_FORMAT_EXTENSIBLE with the PCM sub-format is PCM too.
    const bool extensiblePcm = format == 0xFFFE && fmtSize >= 40 && le16(fmt + 24) == 1;
    if (format != 1 && !extensiblePcm) return "wave file not in PCM format";
    const std::uint32_t channels = le16(fmt + 2), rate = le32(fmt + 4), byteRate = le32(fmt + 8);
    const std::uint32_t align = le16(fmt + 12), bits = le16(fmt + 14);
    if (channels == 0 || bits != 16 || align != channels * 2 ||
        std::uint64_t(rate) * align != byteRate)
        return "wave file with an inconsistent fmt chunk";
    const std::size_t dataSize = data.size() - data.size() % align;
    if (dataSize + kHeaderBytes > 0xFFFFFFFFu) return "wave file too large";
    std::uint8_t* h = wave.built.data();
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, std::uint32_t(36 + dataSize));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, channels);
    put32(h + 24, rate);
    put32(h + 28, byteRate);
    put16(h + 32, align);
    put16(h + 34, bits);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, std::uint32_t(dataSize));
    wave.header = h;
    wave.data = data.first(dataSize);
    wave.channels = channels;
    wave.blockAlign = align;
    wave.bits = bits;
    return {};
}

// Empty when `file` is a canonical PCM wave file; otherwise why it is not.
std::string readCanonicalWave(std::span<const std::uint8_t> file, Wave& wave) {
    const std::uint8_t* p = file.data();
    if (file.size() < kHeaderBytes) return "shorter than a wave header";
    if (std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0)
        return "not a RIFF WAVE file";
    if (std::memcmp(p + 12, "fmt ", 4) != 0 || le32(p + 16) != 16)
        return "wave file without a 16-byte fmt chunk first";
    if (le16(p + 20) != 1) return "wave file not in PCM format";
    if (std::memcmp(p + 36, "data", 4) != 0)
        return "wave file whose data chunk does not follow the fmt chunk";
    const std::uint32_t channels = le16(p + 22), rate = le32(p + 24), byteRate = le32(p + 28);
    const std::uint32_t align = le16(p + 32), bits = le16(p + 34);
    if (channels == 0 || bits == 0 || bits % 8 != 0 || align != channels * (bits / 8) ||
        std::uint64_t(rate) * align != byteRate)
        return "wave file with an inconsistent fmt chunk";
    if (std::uint64_t(le32(p + 4)) + 8 != file.size())
        return "wave file whose RIFF size does not match the file";
    const std::uint64_t dataSize = le32(p + 40);
    if (dataSize + kHeaderBytes != file.size())
        return "wave file whose data chunk does not end the file";
    if (dataSize % align != 0) return "wave data that does not fill whole frames";
    wave.header = p;
    wave.data = file.subspan(kHeaderBytes);
    wave.channels = channels;
    wave.blockAlign = align;
    wave.bits = bits;
    return {};
}

// The 255 distinct steps of one table in increasing order, with the step
// byte that makes each (zero as 0x00).
struct StepChoices {
    std::array<std::int32_t, 255> value;
    std::array<std::uint8_t, 255> byte;
};

std::array<StepChoices, 7> buildStepChoices() {
    std::array<StepChoices, 7> all{};
    for (int t = 0; t < 7; ++t) {
        StepChoices& c = all[t];
        for (int k = 127; k >= 1; --k) {
            c.value[127 - k] = -audioDeltaTables[t][k];
            c.byte[127 - k] = static_cast<std::uint8_t>(0x80 | k);
        }
        c.value[127] = 0;
        c.byte[127] = 0;
        for (int k = 1; k <= 127; ++k) {
            c.value[127 + k] = audioDeltaTables[t][k];
            c.byte[127 + k] = static_cast<std::uint8_t>(k);
        }
    }
    return all;
}

const std::array<StepChoices, 7>& stepChoices() {
    static const std::array<StepChoices, 7> choices = buildStepChoices();
    return choices;
}

std::int32_t wrap16(std::int32_t v) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
}

// One step byte a chain must not use at one of its positions (the writer
// uses it to keep a block from looking like one that carries the header).
struct Forbidden {
    std::size_t step = kNoIndex;  // index among the chain's step bytes
    std::uint8_t byte = 0;
};

// Calls f(value, byte) for the `spread` steps on either side of the distance
// d in the sorted steps, and, when the target lies more than half the 16-bit
// circle away, for those on either side of the distance the other way round.
// A forbidden byte is skipped; a forbidden 0x00 is replaced by 0x80.
template <class F>
void forNearSteps(const StepChoices& c, std::int32_t d, int spread, int forbidden, F&& f) {
    auto visit = [&](std::int32_t dist) {
        const auto at = std::lower_bound(c.value.begin(), c.value.end(), dist) - c.value.begin();
        const std::ptrdiff_t lo = std::max<std::ptrdiff_t>(0, at - spread);
        const std::ptrdiff_t hi = std::min<std::ptrdiff_t>(254, at + spread - 1);
        for (std::ptrdiff_t k = lo; k <= hi; ++k) {
            std::uint8_t b = c.byte[k];
            if (b == forbidden) {
                if (b != 0) continue;
                b = 0x80;
            }
            f(c.value[k], b);
        }
    };
    visit(d);
    if (d > 32768) visit(d - 65536);
    if (d < -32768) visit(d + 65536);
}

// Codes x[0..m) as one chain: x[0] is stored raw, steps[j - 1] moves the
// accumulator to its value for x[j].  Each step is the one whose decoded
// value lies closest to the input, a non-wrapping one on a tie.  Returns the
// summed squared error.
std::uint64_t codeChainGreedy(const std::int16_t* x, std::size_t m, const StepChoices& c,
                              std::uint8_t* steps, Forbidden forbidden) {
    std::uint64_t noise = 0;
    if (m == 0) return 0;
    std::int32_t acc = x[0];
    for (std::size_t j = 1; j < m; ++j) {
        const std::int32_t target = x[j];
        const bool constrained = forbidden.step == j - 1;
        std::uint32_t bestErr = std::numeric_limits<std::uint32_t>::max();
        bool bestWraps = true;
        std::int32_t bestAcc = acc;
        std::uint8_t bestByte = 0;
        forNearSteps(c, target - acc, constrained ? 2 : 1, constrained ? forbidden.byte : -1,
                     [&](std::int32_t v, std::uint8_t b) {
                         const std::int32_t raw = acc + v;
                         const std::int32_t next = wrap16(raw);
                         const auto err = static_cast<std::uint32_t>(std::abs(target - next));
                         const bool wraps = raw != next;
                         if (err < bestErr || (err == bestErr && bestWraps && !wraps)) {
                             bestErr = err;
                             bestWraps = wraps;
                             bestAcc = next;
                             bestByte = b;
                         }
                     });
        acc = bestAcc;
        steps[j - 1] = bestByte;
        noise += std::uint64_t(bestErr) * bestErr;
    }
    return noise;
}

// Beam search over the accumulator: up to kBeamWidth step paths are carried
// from sample to sample, each extended by the steps nearest its target; paths
// that reach the same accumulator value merge (the cheaper survives, since
// their futures are the same), and the kBeamWidth cheapest go on.  The greedy
// path is among those explored, so the result is never worse than greedy
// except where the beam drops it, and the final choice is the cheapest path.
class ChainSearch {
public:
    std::uint64_t code(const std::int16_t* x, std::size_t m, const StepChoices& c,
                       std::uint8_t* steps, Forbidden forbidden) {
        if (m < 2) return 0;
        bytes_.resize((m - 1) * kBeamWidth);
        parents_.resize((m - 1) * kBeamWidth);
        std::array<std::int32_t, kBeamWidth> acc{};
        std::array<std::uint64_t, kBeamWidth> cost{};
        std::size_t live = 1;
        acc[0] = x[0];
        for (std::size_t j = 1; j < m; ++j) {
            const std::int32_t target = x[j];
            const bool constrained = forbidden.step == j - 1;
            candidates_.clear();
            for (std::size_t s = 0; s < live; ++s) {
                forNearSteps(c, target - acc[s], 2, constrained ? forbidden.byte : -1,
                             [&](std::int32_t v, std::uint8_t b) {
                                 const std::int32_t next = wrap16(acc[s] + v);
                                 const auto e = static_cast<std::int64_t>(target - next);
                                 candidates_.push_back({cost[s] + std::uint64_t(e * e), next,
                                                        static_cast<std::uint8_t>(s), b});
                             });
            }
            std::sort(candidates_.begin(), candidates_.end(),
                      [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; });
            std::size_t kept = 0;
            std::uint8_t* rowBytes = &bytes_[(j - 1) * kBeamWidth];
            std::uint8_t* rowParents = &parents_[(j - 1) * kBeamWidth];
            for (const Candidate& cand : candidates_) {
                bool merged = false;
                for (std::size_t k = 0; k < kept; ++k) merged |= acc[k] == cand.acc;
                if (merged) continue;
                acc[kept] = cand.acc;
                cost[kept] = cand.cost;
                rowBytes[kept] = cand.byte;
                rowParents[kept] = cand.parent;
                if (++kept == kBeamWidth) break;
            }
            live = kept;
        }
        std::size_t s = 0;  // the cheapest path: paths are kept in cost order
        const std::uint64_t noise = cost[0];
        for (std::size_t j = m - 1; j >= 1; --j) {
            steps[j - 1] = bytes_[(j - 1) * kBeamWidth + s];
            s = parents_[(j - 1) * kBeamWidth + s];
        }
        return noise;
    }

private:
    struct Candidate {
        std::uint64_t cost;
        std::int32_t acc;
        std::uint8_t parent;
        std::uint8_t byte;
    };
    std::vector<Candidate> candidates_;
    std::vector<std::uint8_t> bytes_, parents_;
};

// The chains of one 16-bit block: two (left, right) for stereo, else one.
struct BlockChains {
    std::vector<std::int16_t> chain[2];
    std::size_t count = 1;
    std::size_t raw = 2;  // bytes of the raw first frame
};

BlockChains splitChains(std::span<const std::uint8_t> data, bool stereo) {
    BlockChains b;
    const std::size_t samples = data.size() / 2;
    b.count = stereo ? 2 : 1;
    b.raw = stereo ? 4 : 2;
    for (std::size_t i = 0; i < samples; ++i) {
        const auto v = static_cast<std::int16_t>(le16(&data[2 * i]));
        b.chain[stereo ? i % 2 : 0].push_back(v);
    }
    return b;
}

enum class Search { Greedy, Beam };

struct CodedSteps {
    std::vector<std::uint8_t> chainSteps[2];
    std::uint64_t noise = 0;
};

// Codes every chain of a block with one table.  `forbiddenStep` (an index
// among the block's interleaved step bytes) must not hold `forbiddenByte`.
CodedSteps codeChains(const BlockChains& b, int table, Search search, ChainSearch& beam,
                      std::size_t forbiddenStep = kNoIndex, std::uint8_t forbiddenByte = 0) {
    CodedSteps out;
    const StepChoices& c = stepChoices()[table];
    for (std::size_t ch = 0; ch < b.count; ++ch) {
        const auto& x = b.chain[ch];
        Forbidden forbidden;
        if (forbiddenStep != kNoIndex && forbiddenStep % b.count == ch) {
            forbidden.step = forbiddenStep / b.count;
            forbidden.byte = forbiddenByte;
        }
        out.chainSteps[ch].resize(x.empty() ? 0 : x.size() - 1);
        out.noise +=
            search == Search::Greedy
                ? codeChainGreedy(x.data(), x.size(), c, out.chainSteps[ch].data(), forbidden)
                : beam.code(x.data(), x.size(), c, out.chainSteps[ch].data(), forbidden);
    }
    return out;
}

// Type byte, the header when `header` is set, the raw first frame, then the
// step bytes interleaved chain by chain.
std::vector<std::uint8_t> assembleStepPayload(int table, const std::uint8_t* header,
                                              std::span<const std::uint8_t> data,
                                              const BlockChains& b, const CodedSteps& s) {
    std::vector<std::uint8_t> payload;
    payload.reserve(1 + kHeaderBytes + data.size() / 2 + 2);
    payload.push_back(static_cast<std::uint8_t>(8 + 4 * table));
    if (header) payload.insert(payload.end(), header, header + kHeaderBytes);
    if (data.empty()) return payload;
    payload.insert(payload.end(), data.begin(), data.begin() + b.raw);
    const std::size_t perChain = s.chainSteps[0].size();
    for (std::size_t j = 0; j < perChain; ++j)
        for (std::size_t ch = 0; ch < b.count; ++ch) payload.push_back(s.chainSteps[ch][j]);
    return payload;
}

// True when the decoder would take `payload` for one that carries the header.
bool looksLikeHeaderBlock(const std::vector<std::uint8_t>& payload, const std::uint8_t* header) {
    return payloadCarriesWaveHeader(payload.data(), static_cast<std::uint32_t>(payload.size()),
                                    header);
}

struct StepBlock {
    std::vector<std::uint8_t> payload;
    int table = 0;
};

// Codes one 16-bit block.  `fixedTable` >= 0 codes greedily with that table
// alone (the baseline); otherwise every table is tried greedily and the beam
// search runs on the kSearchedTables best of them.
StepBlock codeStepBlock(std::span<const std::uint8_t> data, const Wave& wave, bool first,
                        int fixedTable, ChainSearch& beam) {
    const BlockChains b = splitChains(data, wave.channels == 2);
    const std::uint8_t* header = first ? wave.header : nullptr;
    int table = fixedTable;
    CodedSteps best;
    Search search = Search::Greedy;
    if (fixedTable >= 0) {
        best = codeChains(b, table, Search::Greedy, beam);
    } else {
        std::array<std::pair<std::uint64_t, int>, 7> ranked;
        for (int t = 0; t < 7; ++t) ranked[t] = {codeChains(b, t, Search::Greedy, beam).noise, t};
        std::sort(ranked.begin(), ranked.end());
        search = Search::Beam;
        best.noise = std::numeric_limits<std::uint64_t>::max();
        for (std::size_t r = 0; r < kSearchedTables; ++r) {
            CodedSteps s = codeChains(b, ranked[r].second, Search::Beam, beam);
            if (s.noise < best.noise) {
                best = std::move(s);
                table = ranked[r].second;
            }
        }
    }
    StepBlock out{assembleStepPayload(table, header, data, b, best), table};
    if (!first && looksLikeHeaderBlock(out.payload, wave.header)) {
        // Payload byte 16 is a step byte (the raw frame ends at byte 4 at the
        // latest); recoding with it barred makes the fmt word differ.
        const std::size_t step = 16 - 1 - b.raw;
        const CodedSteps s = codeChains(b, table, search, beam, step, out.payload[16]);
        out.payload = assembleStepPayload(table, header, data, b, s);
    }
    return out;
}

// A block of any other sample width: stored or LZ behind the lead byte,
// whichever is smaller, checked by decoding it again.
std::vector<std::uint8_t> codeLeadByteBlock(std::span<const std::uint8_t> data, const Wave& wave,
                                            bool first, LzLevel level) {
    std::vector<std::uint8_t> prefix{8};
    if (first) prefix.insert(prefix.end(), wave.header, wave.header + kHeaderBytes);
    if (data.empty()) return prefix;

    std::vector<std::uint8_t> stored = prefix;
    stored.push_back(0);
    stored.insert(stored.end(), data.begin(), data.end());

    // encodeLzPayload's first byte, the LZ type byte 1, serves as the lead
    // byte, which is never 0 ('R' can never stand at payload byte 1 either,
    // so no lead-byte block can look like one that carries the header).
    std::vector<std::uint8_t> lz = prefix;
    const std::vector<std::uint8_t> body = encodeLzPayload(data, level);
    lz.insert(lz.end(), body.begin(), body.end());
    if (lz.size() >= stored.size() || body.empty() || body[0] == 0) return stored;

    std::vector<std::uint8_t> check(kBlockSize);
    const Decoded count = decodeAudioBlock(lz.data(), static_cast<std::uint32_t>(lz.size()),
                                           check.data(), kBlockSize, wave.header);
    const std::size_t skip = first ? kHeaderBytes : 0;
    if (!count || *count != skip + data.size() ||
        !std::equal(data.begin(), data.end(), check.begin() + static_cast<std::ptrdiff_t>(skip)))
        return stored;
    return lz;
}

AudioCoding codeWave(std::span<const std::uint8_t> file, AudioMode mode, LzLevel level,
                     int fixedTable) {
    AudioCoding coding;
    Wave wave;
    coding.reason = readCanonicalWave(file, wave);
    if (!coding.reason.empty() && mode == AudioMode::Lossy) {
        // Lossy coding takes a 16-bit file whatever its other chunks.
        Wave chunked;
        if (readChunkedWave(file, chunked).empty()) {
            wave = chunked;
            wave.header = wave.built.data();
            coding.reason.clear();
            coding.chunksDropped = true;
        }
    }
    if (!coding.reason.empty()) return coding;
    coding.size = kHeaderBytes + wave.data.size();
    const bool steps = wave.blockAlign / wave.channels == 2;
    if (steps && mode == AudioMode::Lossless) {
        coding.reason = "16-bit audio kept lossless";
        return coding;
    }

    ChainSearch beam;
    std::array<std::size_t, 7> tableUse{};
    double signal = 0, noise = 0;
    std::vector<std::uint8_t> decoded(kBlockSize);
    const std::size_t total = kHeaderBytes + wave.data.size();
    for (std::size_t begin = 0; begin < total; begin += kBlockSize) {
        const bool first = begin == 0;
        const std::size_t dataBegin = first ? 0 : begin - kHeaderBytes;
        const std::size_t dataEnd = std::min<std::size_t>(total, begin + kBlockSize) - kHeaderBytes;
        const auto data = wave.data.subspan(dataBegin, dataEnd - dataBegin);

        std::vector<std::uint8_t> payload;
        if (steps) {
            StepBlock block = codeStepBlock(data, wave, first, fixedTable, beam);
            ++tableUse[block.table];
            payload = std::move(block.payload);
        } else {
            payload = codeLeadByteBlock(data, wave, first, level);
        }

        // Decode the payload as a reader will, and measure what it gives.
        const Decoded count =
            decodeAudioBlock(payload.data(), static_cast<std::uint32_t>(payload.size()),
                             decoded.data(), kBlockSize, wave.header);
        const std::size_t skip = first ? kHeaderBytes : 0;
        if (!count || *count != skip + data.size() ||
            (first && !std::equal(wave.header, wave.header + kHeaderBytes, decoded.begin())) ||
            (!first && looksLikeHeaderBlock(payload, wave.header))) {
            coding.reason = "audio coder self-check failed";
            coding.payloads.clear();
            return coding;
        }
        for (std::size_t i = 0; steps && i + 1 < data.size(); i += 2) {
            const double x = static_cast<std::int16_t>(le16(&data[i]));
            const double y = static_cast<std::int16_t>(le16(&decoded[skip + i]));
            signal += x * x;
            noise += (x - y) * (x - y);
        }
        if (!steps && !std::equal(data.begin(), data.end(), decoded.begin() + skip)) {
            coding.reason = "audio coder self-check failed";
            coding.payloads.clear();
            return coding;
        }
        coding.payloads.push_back(std::move(payload));
    }

    coding.coded = true;
    if (steps) {
        coding.table =
            static_cast<int>(std::max_element(tableUse.begin(), tableUse.end()) - tableUse.begin());
        coding.snrDb = noise == 0 ? std::numeric_limits<double>::infinity()
                                  : 10.0 * std::log10(signal / noise);
    } else {
        coding.snrDb = std::numeric_limits<double>::infinity();  // exact
    }
    return coding;
}

}  // namespace

AudioCoding codeWaveFile(std::span<const std::uint8_t> file, AudioMode mode, LzLevel level) {
    return codeWave(file, mode, level, -1);
}

AudioCoding codeWaveFileGreedy(std::span<const std::uint8_t> file, int table) {
    return codeWave(file, AudioMode::Lossy, LzLevel::Fast, std::clamp(table, 0, 6));
}

}  // namespace zem::writer
