// Entry coding: the block coder's and the audio coder's choice for each
// entry, its report, the checks on coded payloads and the content digest.
// Both builds (whole archive and streaming) code through these functions,
// so that the same entry gives the same payloads in either.
#include "writer/entry_coding.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "codec/block_decode.h"
#include "codec/format.h"
#include "writer/work_pool.h"

namespace zem::writer {
namespace {

LzLevel lzLevelOf(Compression c) { return c == Compression::Best ? LzLevel::Best : LzLevel::Fast; }

std::span<const std::uint8_t> blockOf(std::span<const std::uint8_t> bytes, std::size_t k) {
    const std::size_t from = k * kBlockSize;
    return bytes.subspan(from, std::min<std::size_t>(kBlockSize, bytes.size() - from));
}

// The audio coder's result for a wave candidate (isWaveCandidate); any
// other file goes to the block coder as it is, the same in both builds.
AudioCoding audioFor(std::span<const std::uint8_t> bytes, const Options& options) {
    if (!isWaveCandidate(bytes.data(), bytes.size(), bytes.size())) return {};
    return tryAudio(bytes, options);
}

// Whole-archive coding, step one: each entry's audio coding, one entry per
// task (pre-coded entries have none).
std::vector<AudioCoding> tryAudioOfEach(std::span<const EntrySource> entries,
                                        const Options& options) {
    std::vector<AudioCoding> audio(entries.size());
    forEachIndex(entries.size(), options.jobs, [&](std::size_t i) {
        if (entries[i].precoded.empty()) audio[i] = audioFor(entries[i].bytes, options);
    });
    return audio;
}

// Step two: the entries that keep their given payloads or the audio
// coder's take them; the blocks of the others are returned as (entry,
// block) tasks, their payloads made room for.
std::vector<std::pair<std::size_t, std::size_t>> takePayloadsOrListBlocks(
    std::span<const EntrySource> entries, std::vector<AudioCoding>& audio,
    std::vector<CodedEntry>& coded, const Options& options) {
    std::vector<std::pair<std::size_t, std::size_t>> blocks;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].precoded.empty()) {
            coded[i].payloads = entries[i].precoded;
            continue;
        }
        if (useAudio(coded[i], audio[i], entries[i].bytes, options)) continue;
        const std::size_t count = blocksFor(entries[i].bytes.size());
        coded[i].payloads.assign(count, {});
        for (std::size_t k = 0; k < count; ++k) blocks.emplace_back(i, k);
    }
    return blocks;
}

}  // namespace

std::size_t blocksFor(std::size_t size) {
    return std::max<std::size_t>(1, (size + kBlockSize - 1) / kBlockSize);
}

std::vector<std::uint8_t> codeBlock(std::span<const std::uint8_t> block, Compression compression) {
    if (compression != Compression::Store) {
        std::vector<std::uint8_t> lz = encodeLzPayload(block, lzLevelOf(compression));
        if (lz.size() < block.size() + 1) return lz;
    }
    std::vector<std::uint8_t> stored;
    stored.reserve(block.size() + 1);
    stored.push_back(kPayloadStored);
    stored.insert(stored.end(), block.begin(), block.end());
    return stored;
}

std::vector<std::vector<std::uint8_t>> codeBlocks(std::span<const std::uint8_t> bytes,
                                                  Compression compression, unsigned jobs) {
    std::vector<std::vector<std::uint8_t>> payloads(blocksFor(bytes.size()));
    forEachIndex(payloads.size(), jobs,
                 [&](std::size_t k) { payloads[k] = codeBlock(blockOf(bytes, k), compression); });
    return payloads;
}

AudioCoding tryAudio(std::span<const std::uint8_t> bytes, const Options& options) {
    AudioCoding coding = codeWaveFile(bytes, options.audio, lzLevelOf(options.compression));
    if (coding.coded && options.audio == AudioMode::Lossy && coding.snrDb < options.minSnrDb) {
        // Below the floor: the file is packed as the lossless mode packs it.
        const double snr = coding.snrDb;
        coding = codeWaveFile(bytes, AudioMode::Lossless, lzLevelOf(options.compression));
        if (!coding.coded) {
            char text[96];
            std::snprintf(text, sizeof text, "lossy SNR %.2f dB below the floor of %g dB", snr,
                          options.minSnrDb);
            coding.reason = text;
            coding.belowFloor = true;
        }
    }
    return coding;
}

bool useAudio(CodedEntry& coded, AudioCoding& audio, std::span<const std::uint8_t> bytes,
              const Options& options) {
    if (!audio.coded) {
        static constexpr std::uint8_t kRiff[4] = {'R', 'I', 'F', 'F'};
        if (bytes.size() >= 4 && std::equal(kRiff, kRiff + 4, bytes.begin()))
            coded.report.note = audio.reason;
        coded.report.belowSnrFloor = audio.belowFloor;
        return false;
    }
    coded.payloads = std::move(audio.payloads);
    coded.report.size = std::uint32_t(audio.size);
    if (audio.chunksDropped) coded.report.note = "chunks other than fmt and data dropped";
    if (options.audio == AudioMode::Lossy) coded.report.snrDb = audio.snrDb;
    return true;
}

void countBlock(EntryReport& report, std::span<const std::uint8_t> payload) {
    const std::uint64_t stored =
        std::uint64_t(report.storedSize) + kBlockHeaderSize + payload.size();
    report.storedSize = std::uint32_t(std::min<std::uint64_t>(stored, UINT32_MAX));
    if (payload[0] >= kPayloadAudioFirst)
        ++report.audioBlocks;
    else if (payload[0] == kPayloadLz)
        ++report.lzBlocks;
    else
        ++report.storedBlocks;
}

void finishReport(CodedEntry& coded, std::span<const std::uint8_t> bytes, const Options& options) {
    EntryReport& r = coded.report;
    if (r.size == 0) r.size = std::uint32_t(bytes.size());  // else set by the audio coder
    r.blocks = std::uint32_t(coded.payloads.size());
    r.enciphered = options.encipher;
    for (const auto& p : coded.payloads) countBlock(r, p);
}

std::vector<CodedEntry> codeEntries(std::span<const EntrySource> entries, const Options& options) {
    // Audio first, one entry per task; then every block of the other
    // entries is its own task, so that one large entry spreads over all
    // jobs too.  Results land by index: the output does not depend on the
    // number of jobs.
    std::vector<CodedEntry> coded(entries.size());
    std::vector<AudioCoding> audio = tryAudioOfEach(entries, options);
    const auto blocks = takePayloadsOrListBlocks(entries, audio, coded, options);
    forEachIndex(blocks.size(), options.jobs, [&](std::size_t t) {
        const auto [i, k] = blocks[t];
        coded[i].payloads[k] = codeBlock(blockOf(entries[i].bytes, k), options.compression);
    });
    for (std::size_t i = 0; i < entries.size(); ++i) {
        finishReport(coded[i], entries[i].bytes, options);
        coded[i].report.name = entries[i].name;
    }
    return coded;
}

CodedEntry codeEntry(std::span<const std::uint8_t> bytes, const Options& options) {
    CodedEntry coded;
    AudioCoding audio = audioFor(bytes, options);
    if (!useAudio(coded, audio, bytes, options))
        coded.payloads = codeBlocks(bytes, options.compression, options.jobs);
    finishReport(coded, bytes, options);
    return coded;
}

std::uint16_t codingFlags(const Options& options) {
    const unsigned compression = options.compression == Compression::Store  ? 1
                                 : options.compression == Compression::Fast ? 2
                                                                            : 3;
    return std::uint16_t(compression << 1 | (options.audio == AudioMode::Lossy ? 1u : 0u) << 3 |
                         (kCoderGeneration & 15) << 4);
}

CodingSettings codingSettingsOf(std::uint16_t flags) {
    CodingSettings settings;
    const unsigned compression = flags >> 1 & 3;
    settings.recorded = compression != 0;
    settings.compression = compression == 1   ? Compression::Store
                           : compression == 2 ? Compression::Fast
                                              : Compression::Best;
    settings.lossyAudio = (flags >> 3 & 1) != 0;
    settings.generation = flags >> 4 & 15;
    return settings;
}

bool isWaveCandidate(const std::uint8_t* start, std::size_t have, std::uint64_t size) {
    return have >= 12 && size <= kMaxAudioFile && std::memcmp(start, "RIFF", 4) == 0 &&
           std::memcmp(start + 8, "WAVE", 4) == 0;
}

bool payloadSizeValid(std::span<const std::uint8_t> payload) {
    return !payload.empty() && payload.size() <= kMaxStoredPayload;
}

std::string checkCoded(const EntrySource& source, const CodedEntry& coded) {
    const std::string invalidSize =
        "entry \"" + source.name + "\" has a block payload of invalid size";
    // Pre-coded payloads are written as given, as long as the layout can
    // hold them: a BlockHeader has 16 bits for a payload's size.
    if (!source.precoded.empty()) {
        for (const auto& p : source.precoded)
            if (p.empty() || p.size() > 0xFFFF) return invalidSize;
        return {};
    }
    if (coded.payloads.size() != blocksFor(coded.report.size))
        return "entry \"" + source.name + "\" was coded into a wrong number of blocks";
    for (std::size_t k = 0; k < coded.payloads.size(); ++k) {
        const auto& p = coded.payloads[k];
        if (!payloadSizeValid(p)) return invalidSize;
        if (p[0] >= kPayloadAudioFirst && k == 0 && p.size() < 1 + kWaveHeaderSize)
            return "entry \"" + source.name + "\" lacks its wave header";
    }
    return {};
}

std::uint64_t contentSeedOf(const Options& options) {
    return contentSeed(options.keys.key0(), options.keys.key1());
}

Digest contentDigest(std::span<const std::uint8_t> input,
                     const std::vector<std::vector<std::uint8_t>>& payloads, bool precoded,
                     std::uint64_t seed) {
    const bool audio =
        !payloads.empty() && !payloads[0].empty() && payloads[0][0] >= kPayloadAudioFirst;
    if (!precoded && !audio) return digestOf(input, seed);
    DigestHasher hasher(seed);
    std::vector<std::uint8_t> payload, decoded(kBlockSize), waveHeader;
    for (std::size_t k = 0; k < payloads.size(); ++k) {
        payload = payloads[k];
        if (payload.empty()) return digestOf(input, seed);
        // Keys of zero leave the plain payload (and its wave header) as it is.
        const Decoded n = decodeBlockPayload(
            payload.data(), std::uint32_t(payload.size()), std::uint32_t(k), {false, 0, 0},
            waveHeader.empty() ? nullptr : waveHeader.data(), decoded.data(), kBlockSize);
        if (!n) return digestOf(input, seed);
        if (k == 0 && payload[0] >= kPayloadAudioFirst && payload.size() > kWaveHeaderSize)
            waveHeader.assign(payload.begin() + 1, payload.begin() + 1 + kWaveHeaderSize);
        hasher.update(decoded.data(), *n);
    }
    return hasher.digest();
}

}  // namespace zem::writer
