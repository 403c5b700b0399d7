// The audio block decoder and the archive writer's audio coder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/audio_decode.h"
#include "codec/format.h"
#include "codec/lz_decode.h"
#include "support/temp_dir.h"
#include "writer/audio_encode.h"

namespace zem {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Decoded size of a full block, and the default room given to the decoder. The first block's 44
// header bytes count towards it.
constexpr std::uint32_t kBlock = 32768;

// Keeps the low 16 bits of v, which putLe32 relies on when it passes its value unshifted.
void putLe16(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
void putLe32(std::uint8_t* p, std::uint32_t v) {
    putLe16(p, v);
    putLe16(p + 2, v >> 16);
}
// The two bytes combine as a non-negative int; the cast then restores the sign, so 0x9C 0xFF reads
// as -100.
std::int16_t sampleAt(const Bytes& b, std::size_t offset) {
    return static_cast<std::int16_t>(b[offset] | (b[offset + 1] << 8));
}

// A canonical 44-byte PCM wave header followed by `data`.
Bytes makeWave(std::uint32_t channels, std::uint32_t bits, const Bytes& data,
               std::uint32_t rate = 48000) {
    Bytes f(44);
    std::memcpy(&f[0], "RIFF", 4);
    // 36 is the 44-byte header less the 8 bytes up to and including this field.
    putLe32(&f[4], static_cast<std::uint32_t>(36 + data.size()));
    std::memcpy(&f[8], "WAVEfmt ", 8);
    putLe32(&f[16], 16);
    putLe16(&f[20], 1);
    putLe16(&f[22], channels);
    putLe32(&f[24], rate);
    // Multiplies before dividing, so 48000 * 2 * 16 / 8 gives 192000 bytes a second.
    putLe32(&f[28], rate * channels * bits / 8);
    putLe16(&f[32], channels * bits / 8);
    putLe16(&f[34], bits);
    std::memcpy(&f[36], "data", 4);
    putLe32(&f[40], static_cast<std::uint32_t>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// A header that only sets what the decoder reads: identifiers, C and A.
Bytes headerFor(std::uint32_t channels, std::uint32_t blockAlign) {
    Bytes h = makeWave(channels, 16, {});
    // Set apart from the 16 bits given above, so tests can ask for widths that the header's own
    // bit count contradicts, such as 3 bytes for one channel.
    putLe16(&h[32], blockAlign);
    return h;
}

Bytes pcm16(const std::vector<std::int16_t>& samples) {
    Bytes b(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        putLe16(&b[2 * i], static_cast<std::uint16_t>(samples[i]));
    return b;
}

// Decodes one payload into `out`. The buffer starts as 0xEE and is cut to the decoded length on
// success, so comparing `out` checks length and content together. On failure it keeps its full
// capacity. A null header stands for an entry with no stored header.
Decoded decode(const Bytes& payload, Bytes& out, const Bytes* header,
               std::uint32_t capacity = kBlock) {
    out.assign(capacity, 0xEE);
    const Decoded n = decodeAudioBlock(payload.data(), static_cast<std::uint32_t>(payload.size()),
                                       out.data(), capacity, header ? header->data() : nullptr);
    if (n) out.resize(*n);
    return n;
}

// ------------------------------------------------------------------ tables --

TEST(AudioTables, EveryEntryFollowsTheCurve) {
    // The curve is peak * k * k / 127², in truncating integer division, so entry 127 is the peak
    // itself. Peaks rise by 4096 a table; the last stops at 32767 because 32768 does not fit a
    // signed 16-bit value.
    const int peaks[7] = {8192, 12288, 16384, 20480, 24576, 28672, 32767};
    for (int t = 0; t < 7; ++t) {
        EXPECT_EQ(audioDeltaTables[t][0], 0);
        // Entry 1 is set apart from the curve, which truncates too low for most tables: table 0
        // would give 8192 / 16129 = 0, making a step of 1 impossible, and table 2 would give 1
        // where it holds 2.
        EXPECT_EQ(audioDeltaTables[t][1], t < 2 ? 1 : 2);
        for (int k = 2; k < 128; ++k)
            ASSERT_EQ(audioDeltaTables[t][k], peaks[t] * k * k / 16129) << t << "/" << k;
        // Strictly rising entries mean no two step sizes are wasted on the same value, and a
        // search may stop at the first entry that is too large, as the crafted block further down
        // does.
        for (int k = 1; k < 128; ++k)
            ASSERT_GT(audioDeltaTables[t][k], audioDeltaTables[t][k - 1]) << t << "/" << k;
    }
    // Literal values from both ends of the tables, independent of the formula above; `at` gives
    // the index of each column.
    const int listed[7][9] = {
        {0, 1, 2, 4, 8, 12, 7936, 8063, 8192},      {0, 1, 3, 6, 12, 19, 11904, 12095, 12288},
        {0, 2, 4, 9, 16, 25, 15872, 16127, 16384},  {0, 2, 5, 11, 20, 31, 19840, 20158, 20480},
        {0, 2, 6, 13, 24, 38, 23808, 24190, 24576}, {0, 2, 7, 15, 28, 44, 27776, 28222, 28672},
        {0, 2, 8, 18, 32, 50, 31743, 32253, 32767},
    };
    const int at[9] = {0, 1, 2, 3, 4, 5, 125, 126, 127};
    for (int t = 0; t < 7; ++t)
        for (int i = 0; i < 9; ++i) EXPECT_EQ(audioDeltaTables[t][at[i]], listed[t][i]) << t;
}

TEST(AudioTables, TypeByteSelectsTable) {
    // Types 8, 12, 16 and so on to 32 select table (type - 8) / 4, so 24 gives table 4. The other
    // values tried, including in-between ones such as 13 and 31 and those above 32, fall back to
    // table 0.
    const struct {
        int type, table;
    } cases[] = {{8, 0},  {9, 0},  {13, 0}, {40, 0}, {255, 0}, {0, 0},  {12, 1},
                 {16, 2}, {20, 3}, {24, 4}, {28, 5}, {32, 6},  {33, 0}, {31, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(audioTableFor(static_cast<std::uint8_t>(c.type)), c.table) << c.type;
}

// ----------------------------------------------------------------- decoder --

TEST(AudioDecode, StepBytesMoveTheAccumulator) {
    // One channel with a 2-byte frame selects 16-bit stepping. A step byte holds a table index in
    // its low 7 bits and the sign in its top bit, so 0x00 and 0x80 both mean zero. One raw sample
    // and four steps give five samples, 10 bytes.
    const Bytes mono = headerFor(1, 2);
    Bytes out;
    // Raw 1000, then 0x00 and 0x80 (no change), 0x7F (+8192), 0xFF (-8192).
    ASSERT_EQ(decode({8, 0xE8, 0x03, 0x00, 0x80, 0x7F, 0xFF}, out, &mono), 10u);
    EXPECT_EQ(out, pcm16({1000, 1000, 1000, 9192, 1000}));

    // Table 6 wraps without clamping: 32767 + 2 is -32767, and back.
    ASSERT_EQ(decode({32, 0xFF, 0x7F, 0x01, 0x81}, out, &mono), 6u);
    EXPECT_EQ(out, pcm16({32767, -32767, 32767}));
}

TEST(AudioDecode, StereoStepsAlternateBetweenChannels) {
    const Bytes stereo = headerFor(2, 4);
    Bytes out;
    // Raw L=100, R=-100; then L+2, R-4 (table 2 entries 1 and 2), L+0, R+9.
    const Bytes payload = {16, 100, 0, 0x9C, 0xFF, 0x01, 0x82, 0x00, 0x03};
    ASSERT_EQ(decode(payload, out, &stereo), 12u);
    // Two separate accumulators: the second step byte takes the right channel from -100 to -104
    // and the fourth to -95, while the left one sees just +2 and 0.
    EXPECT_EQ(out, pcm16({100, -100, 102, -104, 102, -95}));
}

TEST(AudioDecode, SampleWidthComesFromBlockAlignOverChannels) {
    // The same six bytes are read three ways: as a mono raw sample 0x1000 and four steps, as a
    // stereo raw frame 0x1000, 0x3020 and two steps, or as a lead byte of 0 and five stored bytes.
    const Bytes section = {0x00, 0x10, 0x20, 0x30, 0x01, 0x81};
    Bytes payload{8};
    payload.insert(payload.end(), section.begin(), section.end());
    // With table 0 these are 520 and 1170, so the single chain runs 4096, 4616, 5786, 5787, 5786.
    const std::int16_t e32 = audioDeltaTables[0][32], e48 = audioDeltaTables[0][48];
    const Bytes chain =
        pcm16({0x1000, std::int16_t(0x1000 + e32), std::int16_t(0x1000 + e32 + e48),
               std::int16_t(0x1000 + e32 + e48 + 1), std::int16_t(0x1000 + e32 + e48)});
    // The sample width is align / channels in whole-number division, and a result of 2 selects
    // stepping. Two channels then get an accumulator apiece, while four share one chain just as
    // mono does. Other widths take the lead-byte path, whatever bit count the header states.
    const struct {
        const char* name;
        std::uint32_t channels, align;
        Bytes expected;
    } cases[] = {
        {"2ch/4 stereo", 2, 4, pcm16({0x1000, 0x3020, 0x1001, 0x301F})},
        {"1ch/2 mono", 1, 2, chain},
        {"2ch/2 lead byte, stored", 2, 2, Bytes(section.begin() + 1, section.end())},
        {"4ch/8 one chain", 4, 8, chain},
        {"1ch/3 lead byte, stored", 1, 3, Bytes(section.begin() + 1, section.end())},
        {"3ch/4 lead byte (4/3 is 1)", 3, 4, Bytes(section.begin() + 1, section.end())},
    };
    for (const auto& c : cases) {
        const Bytes header = headerFor(c.channels, c.align);
        Bytes out;
        ASSERT_TRUE(decode(payload, out, &header)) << c.name;
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(AudioDecode, LeadByteSelectsStoredOrLz) {
    // One byte per sample, so what follows the type byte is a lead byte and then stored or LZ
    // data.
    const Bytes eightBit = headerFor(1, 1);
    // The LZ stream after the lead byte: AB four times, twenty Z, then '!'.
    const Bytes lz = {0x30, 0x00, 0x41, 0x42, 0x00, 0x23, 0x00, 0x00, 0x04, 0x5A, 0x21};
    Bytes expected = {0x41, 0x42, 0x41, 0x42, 0x41, 0x42, 0x41, 0x42};
    expected.insert(expected.end(), 20, 0x5A);
    expected.push_back(0x21);
    // A lead byte other than 0 means LZ; its exact value makes no difference. The output is 8 + 20
    // + 1 = 29 bytes.
    for (std::uint8_t lead : std::initializer_list<std::uint8_t>{1, 7, 255}) {
        Bytes payload = {9, lead};
        payload.insert(payload.end(), lz.begin(), lz.end());
        Bytes out;
        ASSERT_EQ(decode(payload, out, &eightBit), 29u) << int(lead);
        EXPECT_EQ(out, expected);
    }
    Bytes out;
    EXPECT_EQ(decode({8, 0, 5, 6, 7}, out, &eightBit), 3u);
    EXPECT_EQ(out, (Bytes{5, 6, 7}));
    // A lead byte with nothing behind it counts as zero bytes of output, unlike a 16-bit section
    // that lacks its raw sample.
    EXPECT_EQ(decode({8, 0}, out, &eightBit), 0u);
    EXPECT_EQ(decode({8, 1, 0x30}, out, &eightBit), 0u);  // LZ of 3 bytes or fewer

    // Behind a header the output starts after its 44 bytes.
    Bytes first = {8};
    first.insert(first.end(), eightBit.begin(), eightBit.end());
    // The header alone is a complete block: neither a missing lead byte nor, below, a lead byte of
    // 0 with no data adds to the 44 bytes.
    EXPECT_EQ(decode(first, out, &eightBit), 44u);
    first.push_back(0);
    EXPECT_EQ(decode(first, out, &eightBit), 44u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 44), eightBit);
    // Turns the lead byte just appended from stored to LZ before the stream is added.
    first.back() = 1;
    first.insert(first.end(), lz.begin(), lz.end());
    ASSERT_EQ(decode(first, out, &eightBit), 44u + 29u);
    EXPECT_EQ(Bytes(out.begin() + 44, out.end()), expected);
}

TEST(AudioDecode, HeaderIsRecognisedByItsThreeIdentifiers) {
    const Bytes header = headerFor(1, 2);
    Bytes out;
    // A type byte on its own decodes to nothing, even at 16 bits, where a section that is present
    // but too short for its raw sample fails.
    EXPECT_EQ(decode({8}, out, &header), 0u);

    // Any block whose words at 1, 13 and 37 match is taken as carrying the
    // header; the other header bytes play no part.
    Bytes look = {8};
    look.insert(look.end(), header.begin(), header.end());
    // Offset 1 + 22 is the carried header's channel count, changed here from 1 to 84. Decoding
    // still follows the header passed in separately, so the samples come out as mono.
    look[1 + 22] ^= 0x55;
    look.insert(look.end(), {0x10, 0x00, 0x01});
    // 44 header bytes, then a raw sample of 16 and a step of +1, at 2 bytes each.
    ASSERT_EQ(decode(look, out, &header), 48u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 44), Bytes(look.begin() + 1, look.begin() + 45));
    EXPECT_EQ(sampleAt(out, 46), 0x10 + 1);

    // One identifier off, and the bytes are samples instead.
    for (std::size_t at : {1u, 16u, 40u}) {
        // These offsets hit the first byte of the first identifier and the last byte of the other
        // two.
        Bytes other = look;
        other[at] ^= 1;
        // With no header recognised, 47 bytes follow the type byte: 2 for the raw sample and 45
        // steps, so 46 samples or 92 bytes.
        ASSERT_EQ(decode(other, out, &header), 2u * 47u - 2u) << at;
    }

    // A payload of 44 bytes is too short to carry a header, even when its
    // bytes match as far as they go.
    const Bytes shortOne(look.begin(), look.begin() + 44);
    // All three identifiers fit within these 44 bytes, so the length check alone keeps them from
    // being taken as a header. The 43 bytes after the type give 42 samples.
    EXPECT_EQ(decode(shortOne, out, &header), 2u * 43u - 2u);
}

TEST(AudioDecode, MalformedBlocksFailWithoutTouchingOutsideTheirBuffers) {
    const Bytes mono = headerFor(1, 2), stereo = headerFor(2, 4), eightBit = headerFor(1, 1);
    // The sample width is the block align divided by the channel count, so a count of 0 has to be
    // refused before that division.
    const Bytes noChannels = headerFor(0, 2);
    Bytes withHeader = {8};
    withHeader.insert(withHeader.end(), mono.begin(), mono.end());
    // Payloads are too short, cut inside an item, or need more room than `capacity`. For instance
    // a raw sample and two steps need 6 bytes where 5 are allowed, and three stereo steps leave a
    // left sample without its right one.
    const struct {
        const char* name;
        Bytes payload;
        const Bytes* header;
        std::uint32_t capacity;
    } cases[] = {
        {"no stored header", {8, 0, 0, 1}, nullptr, kBlock},
        {"empty payload", {}, &mono, kBlock},
        {"channel count 0", {8, 0, 0, 1}, &noChannels, kBlock},
        {"mono section shorter than its raw sample", {8, 0}, &mono, kBlock},
        {"stereo section shorter than its raw frame", {8, 0, 0, 0}, &stereo, kBlock},
        {"lone left step byte", {8, 0, 0, 0, 0, 1, 2, 3}, &stereo, kBlock},
        {"steps beyond the destination", {8, 0, 0, 1, 2}, &mono, 5},
        {"raw sample beyond the destination", {8, 0, 0}, &mono, 1},
        {"header beyond the destination", withHeader, &mono, 43},
        {"stored bytes beyond the destination", {8, 0, 1, 2, 3}, &eightBit, 2},
        {"LZ match before the output", {8, 1, 0x80, 0x00, 0x00, 0x13}, &eightBit, kBlock},
        {"LZ item cut short", {8, 1, 0x80, 0x00, 0x00}, &eightBit, kBlock},
        {"LZ run beyond the destination",
         {8, 1, 0x80, 0x00, 0x00, 0x00, 0x10, 0x41},
         &eightBit,
         20},
    };
    for (const auto& c : cases) {
        // Exact-size copies so that ASan sees any read past the payload.
        const std::unique_ptr<std::uint8_t[]> payload(new std::uint8_t[c.payload.size() + 1]);
        std::copy(c.payload.begin(), c.payload.end(), payload.get());
        // 16 guard bytes follow the capacity given to the decoder; a write past the limit would
        // change their 0xEE.
        std::vector<std::uint8_t> dst(c.capacity + 16, 0xEE);
        const Decoded n =
            decodeAudioBlock(payload.get(), static_cast<std::uint32_t>(c.payload.size()),
                             dst.data(), c.capacity, c.header ? c.header->data() : nullptr);
        EXPECT_FALSE(n) << c.name;
        // The guard must hold even though decoding failed. Bytes inside the capacity are not
        // checked, so a failed call may leave partial output there.
        EXPECT_TRUE(std::all_of(dst.begin() + c.capacity, dst.end(), [](std::uint8_t b) {
            return b == 0xEE;
        })) << c.name;
    }
}

// ------------------------------------------------------------------- coder --

using writer::AudioCoding;
using writer::AudioMode;
using writer::codeWaveFile;
using writer::codeWaveFileGreedy;
using writer::LzLevel;

// Decodes every payload of a coding with the file's own header, checking
// the block geometry on the way; returns the whole decoded file.
Bytes decodeCoding(const AudioCoding& coding, const Bytes& file) {
    Bytes whole, block;
    // The decoder gets the file's own header for all blocks, since later payloads carry none and
    // still need its channel count and block align.
    const Bytes header(file.begin(), file.begin() + 44);
    for (std::size_t b = 0; b < coding.payloads.size(); ++b) {
        const Bytes& p = coding.payloads[b];
        EXPECT_LE(p.size(), 32772u) << b;
        EXPECT_GE(p[0], 8) << b;
        const Decoded n = decode(p, block, &header);
        EXPECT_TRUE(n) << b;
        // Gives up with an empty result, so that callers comparing sizes or content fail too.
        if (!n) return {};
        // Blocks before the last must decode to exactly 32768 bytes, so that a position in the
        // file maps to a block by plain division.
        if (b + 1 < coding.payloads.size()) {
            EXPECT_EQ(*n, kBlock) << "block " << b;
        }
        whole.insert(whole.end(), block.begin(), block.end());
    }
    return whole;
}

// Signal-to-noise ratio in dB of the decoded 16-bit samples against the file.
double snrOf(const Bytes& decoded, const Bytes& file) {
    // Starts after the header and indexes both buffers by the file's length, so `decoded` must be
    // at least as long; checkLossy compares the sizes first.
    double signal = 0, noise = 0;
    for (std::size_t i = 44; i + 1 < file.size(); i += 2) {
        const double x = sampleAt(file, i), y = sampleAt(decoded, i);
        signal += x * x;
        noise += (x - y) * (x - y);
    }
    // An exact result counts as infinite, which also keeps silence and a file without samples from
    // computing 0 / 0.
    return noise == 0 ? INFINITY : 10 * std::log10(signal / noise);
}

// Checks a lossy coding end to end and returns its measured SNR.
double checkLossy(const Bytes& file, const AudioCoding& coding) {
    EXPECT_TRUE(coding.coded) << coding.reason;
    const Bytes decoded = decodeCoding(coding, file);
    EXPECT_EQ(decoded.size(), file.size());
    // Negative infinity fails whatever minimum the caller asks for, and returning here keeps snrOf
    // from reading past the shorter buffer.
    if (decoded.size() != file.size()) return -INFINITY;
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 44, decoded.begin()));
    const double snr = snrOf(decoded, file);
    // Infinity minus infinity is not a number, so a near comparison would fail two exact results;
    // they are compared apart.
    if (std::isinf(snr))
        EXPECT_TRUE(std::isinf(coding.snrDb));
    else
        EXPECT_NEAR(coding.snrDb, snr, 1e-6);
    return snr;
}

// A sine with its period in samples, interleaved, with channel c shifted by c radians so that
// channels differ. Rounding does not clamp, so the amplitude must fit 16 bits.
std::vector<std::int16_t> tone(std::size_t samples, double period, double amplitude,
                               std::size_t channels = 1) {
    std::vector<std::int16_t> s(samples * channels);
    for (std::size_t i = 0; i < samples; ++i)
        for (std::size_t c = 0; c < channels; ++c)
            s[i * channels + c] = static_cast<std::int16_t>(std::lround(
                amplitude * std::sin(6.283185307179586 * double(i) / period + double(c))));
    return s;
}

TEST(AudioCoder, RealRecordingsBeatTheGreedyCoder) {
    const std::filesystem::path dir = "/usr/share/sounds/alsa";
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "alsa-utils sounds not installed";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".wav") continue;
        const Bytes file = test::readFile(entry.path().string());
        const AudioCoding coding = codeWaveFile(file, AudioMode::Lossy, LzLevel::Fast);
        const double snr = checkLossy(file, coding);
        double greedy = -INFINITY;
        // The greedy coder is tried with each of the seven tables and its best result kept, so the
        // margin below comes from the search and not just from a better choice of table.
        for (int t = 0; t < 7; ++t) greedy = std::max(greedy, codeWaveFileGreedy(file, t).snrDb);
        EXPECT_GT(snr, 40.0) << entry.path();
        EXPECT_GT(snr, greedy + 0.5) << entry.path();
        ++files;
    }
    // A directory that exists but holds no wave files would otherwise pass without testing
    // anything.
    EXPECT_GT(files, 0);
}

TEST(AudioCoder, SyntheticSignalsRoundTrip) {
    // The fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> full(-32768, 32767);
    std::vector<std::int16_t> noise(70000);
    for (auto& v : noise) v = static_cast<std::int16_t>(full(rng));
    std::vector<std::int16_t> square(2 * 50000);
    // i / 2 is the frame, so both channels flip together every 240 frames. The jump from 32767 to
    // -32767 equals +2 once it wraps at 16 bits, and table 6 has an entry of 2, so even this
    // signal can be coded exactly.
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 2 / 240) % 2 ? 32767 : -32767;
    const struct {
        // A minSnr of INFINITY demands that each sample come back exactly; the other limits are in
        // dB.
        const char* name;
        std::uint32_t channels;
        std::vector<std::int16_t> samples;
        double minSnr;
    } cases[] = {
        {"stereo tone", 2, tone(40000, 109.1, 12000, 2), 55},
        {"mono tone, high", 1, tone(40000, 9.7, 30000), 45},
        {"silence", 2, std::vector<std::int16_t>(2 * 20000, 0), INFINITY},
        {"full-scale square (wraps)", 2, square, INFINITY},
        {"white noise (wraps)", 1, noise, 40},
        {"one sample", 1, {1234}, INFINITY},
        {"no samples", 2, {}, INFINITY},
        {"four channels, one chain", 4, tone(9000, 50, 8000, 4), 38},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = makeWave(c.channels, 16, pcm16(c.samples));
        const AudioCoding coding = codeWaveFile(file, AudioMode::Lossy, LzLevel::Fast);
        EXPECT_GE(checkLossy(file, coding), c.minSnr);
        // One step byte per sample: half the size, plus a few bytes a block.
        std::size_t stored = 0;
        for (const auto& p : coding.payloads) stored += p.size();
        // 45 is the first block's type byte and header. The 4 bytes a block cover the type byte
        // and the raw frame, which takes one byte per accumulator more than steps would: a stereo
        // block of n samples needs 1 + 4 + (n - 2) = n + 3.
        EXPECT_LE(stored, 45 + c.samples.size() + 4 * coding.payloads.size());
        // A later stereo payload is a type byte, a 4-byte raw frame and steps in pairs, so its
        // size is odd; an even size would leave a left step alone, which the decoder refuses.
        for (std::size_t b = 1; c.channels == 2 && b < coding.payloads.size(); ++b)
            EXPECT_EQ(coding.payloads[b].size() % 2, 1u) << "stereo frame split";
    }
}

TEST(AudioCoder, ClosedLoopDoesNotDrift) {
    // Many blocks of a slow sine (slope at most 9.4 per sample): the error
    // stays within the step table's resolution at that slope from the first
    // sample to the last.
    const auto samples = tone(200000, 20000, 30000);
    const Bytes file = makeWave(1, 16, pcm16(samples));
    const AudioCoding coding = codeWaveFile(file, AudioMode::Lossy, LzLevel::Fast);
    const Bytes decoded = decodeCoding(coding, file);
    ASSERT_EQ(decoded.size(), file.size());
    // The gap worked out below comes from table 0, so the bound means nothing if the coder picked
    // another table.
    ASSERT_EQ(coding.table, 0);
    // The widest gap between table-0 entries up to twice the slope.
    int gap = 0;
    // The entries run 0, 1, 2, 4, 8, 12, 18, 24, and the loop ends after the first one above 20,
    // so the widest gap, and the error allowed, is 6.
    for (int k = 1; audioDeltaTables[0][k - 1] <= 20; ++k)
        gap = std::max(gap, audioDeltaTables[0][k] - audioDeltaTables[0][k - 1]);
    int worst = 0, worstLate = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const int err = std::abs(samples[i] - sampleAt(decoded, 44 + 2 * i));
        worst = std::max(worst, err);
        // The last 20000 samples are one full period of the sine; errors adding up from block to
        // block would show there.
        if (i >= samples.size() - 20000) worstLate = std::max(worstLate, err);
    }
    EXPECT_LE(worst, gap);
    EXPECT_LE(worstLate, gap);
}

TEST(AudioCoder, OtherWidthsRoundTripExactly) {
    std::mt19937 rng(3);
    // 3 bytes for 2 channels and 20000 frames, 120000 bytes, which also divide evenly into 32-bit
    // mono samples for the last case.
    Bytes eight(100000), twentyFour(3 * 2 * 20000);
    for (std::size_t i = 0; i < eight.size(); ++i)
        eight[i] = static_cast<std::uint8_t>(128 + 100 * std::sin(double(i) / 40));
    // Random bytes hardly compress, which tests the limit on payload size, while the smooth 8-bit
    // sine gives the LZ coder something to find.
    for (auto& b : twentyFour) b = static_cast<std::uint8_t>(rng());
    const struct {
        const char* name;
        std::uint32_t channels, bits;
        const Bytes& data;
    } cases[] = {{"8-bit mono", 1, 8, eight},
                 {"8-bit stereo", 2, 8, eight},
                 {"24-bit stereo", 2, 24, twentyFour},
                 {"32-bit mono", 1, 32, twentyFour}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = makeWave(c.channels, c.bits, c.data);
        // Lossy mode must be just as exact here, because stepping applies to 16-bit samples alone.
        for (AudioMode mode : {AudioMode::Lossless, AudioMode::Lossy}) {
            const AudioCoding coding = codeWaveFile(file, mode, LzLevel::Fast);
            ASSERT_TRUE(coding.coded) << coding.reason;
            EXPECT_EQ(decodeCoding(coding, file), file);
            for (std::size_t b = 0; b < coding.payloads.size(); ++b) {
                const Bytes& p = coding.payloads[b];
                // The first payload opens with its type byte and the 44-byte header, later ones
                // with the type byte. The 1 added below is the lead byte that marks stored or LZ
                // data.
                const std::size_t lead = b == 0 ? 45 : 1;
                // Never larger than storing the block.
                EXPECT_LE(
                    p.size(),
                    lead + 1 + std::min<std::size_t>(kBlock - (b == 0 ? 44 : 0), c.data.size()));
            }
        }
    }
}

// Lossless mode codes canonical files only; lossy mode walks the chunks, so
// a file whose only fault is in its layout (sizes, extra chunks, a partial
// last frame) is coded there, with a canonical header, and one without
// usable fmt and data chunks is not.
TEST(AudioCoder, SixteenBitLosslessAndNonCanonicalFilesAreNotCoded) {
    const Bytes good = makeWave(2, 16, pcm16(tone(1000, 40, 5000, 2)));
    EXPECT_FALSE(codeWaveFile(good, AudioMode::Lossless, LzLevel::Fast).coded);
    // The unedited file has to be codable, or the refusals below would prove nothing about the
    // edits.
    ASSERT_TRUE(codeWaveFile(good, AudioMode::Lossy, LzLevel::Fast).coded);

    // Applies one change to a fresh copy, so each case differs from the good file in that respect
    // alone.
    auto edited = [&](auto change) {
        Bytes f = good;
        change(f);
        return f;
    };
    const struct {
        const char* name;
        Bytes file;
        // Left false, the file must be refused in both modes; true means lossy mode codes it while
        // lossless mode still refuses.
        bool lossyCodes = false;
    } cases[] = {
        {"too short", Bytes(good.begin(), good.begin() + 40)},
        {"not RIFF", edited([](Bytes& f) { f[0] = 'X'; })},
        {"not WAVE", edited([](Bytes& f) { f[8] = 'X'; })},
        {"fmt of 18 bytes", edited([](Bytes& f) { f[16] = 18; })},
        {"float samples", edited([](Bytes& f) { f[20] = 3; })},
        {"LIST before data", edited([](Bytes& f) { std::memcpy(&f[36], "LIST", 4); })},
        {"no channels", edited([](Bytes& f) { f[22] = 0; })},
        {"block align off", edited([](Bytes& f) { f[32] = 2; })},
        {"12-bit samples", edited([](Bytes& f) { f[34] = 12; })},
        {"byte rate off", edited([](Bytes& f) { f[28] ^= 1; })},
        {"RIFF size off", edited([](Bytes& f) { f[4] ^= 1; }), true},
        {"trailing chunk", edited([](Bytes& f) {
             f.insert(f.end(), 8, 0);
             // The RIFF size is brought up to date, so the extra 8 bytes after the data are the
             // one departure from the canonical layout.
             putLe32(&f[4], static_cast<std::uint32_t>(f.size() - 8));
         }),
         true},
        {"partial frame", edited([](Bytes& f) {
             // Frames are 4 bytes, so the 4000 data bytes become 3998: 999 whole frames and half
             // of another. Both size fields are then made to agree with the shorter file.
             f.resize(f.size() - 2);
             putLe32(&f[4], static_cast<std::uint32_t>(f.size() - 8));
             putLe32(&f[40], static_cast<std::uint32_t>(f.size() - 44));
         }),
         true},
    };
    for (const auto& c : cases) {
        for (AudioMode mode : {AudioMode::Lossless, AudioMode::Lossy}) {
            const AudioCoding coding = codeWaveFile(c.file, mode, LzLevel::Fast);
            if (mode == AudioMode::Lossy && c.lossyCodes) {
                EXPECT_TRUE(coding.coded) << c.name << ": " << coding.reason;
                ASSERT_FALSE(coding.payloads.empty()) << c.name;
                // The header carried is canonical: RIFF size and data size
                // agree with whole frames of the samples kept.
                const std::uint8_t* h = coding.payloads[0].data() + 1;
                EXPECT_EQ(loadLe32(h + 4), 36 + loadLe32(h + 40)) << c.name;
                EXPECT_EQ(loadLe32(h + 40) % 4, 0u) << c.name;
                // The size reported is that of the file the payloads decode to, which may be
                // shorter than the input when a trailing chunk or partial frame is dropped.
                EXPECT_EQ(coding.size, 44 + loadLe32(h + 40)) << c.name;
                continue;
            }
            EXPECT_FALSE(coding.coded) << c.name;
            // A refusal must say why and leave no payloads behind that a caller could store by
            // mistake.
            EXPECT_FALSE(coding.reason.empty()) << c.name;
            EXPECT_TRUE(coding.payloads.empty()) << c.name;
        }
    }
}

// A later block whose step bytes happen to spell the header's identifiers
// at payload offsets 1, 13 and 37 would be read as carrying the header; the
// coder must code it differently.
TEST(AudioCoder, LaterBlockNeverLooksLikeAHeaderBlock) {
    for (std::uint32_t channels : {1u, 2u}) {
        SCOPED_TRACE(channels);
        // Bytes in the raw frame. In stereo "RIFF" fills it; in mono "RI" is the raw sample and
        // "FF" becomes the first two steps.
        const std::size_t raw = channels == 2 ? 4 : 2;
        // The block we would expect a perfect coder to emit: "RIFF" as the raw
        // frame (and first steps, for mono), "fmt " and "data" as steps;
        // filler steps keep each accumulator near -10000.
        Bytes crafted = {8, 'R', 'I', 'F', 'F'};
        // One type byte, the raw frame, then one step for each 2 bytes left of the block: 16387
        // bytes in stereo and 16386 in mono.
        crafted.resize(1 + raw + (kBlock - raw) / 2, 0);
        std::memcpy(&crafted[13], "fmt ", 4);
        std::memcpy(&crafted[37], "data", 4);
        std::vector<std::int16_t> samples;
        // The accumulators start from the raw samples, low byte first; mono uses the first alone.
        std::int32_t acc[2] = {static_cast<std::int16_t>('R' | 'I' << 8),
                               static_cast<std::int16_t>('F' | 'F' << 8)};
        for (std::size_t c = 0; c < raw / 2; ++c) samples.push_back(std::int16_t(acc[c]));
        for (std::size_t at = 1 + raw; at < crafted.size(); ++at) {
            const std::size_t c = channels == 2 ? (at - 1 - raw) % 2 : 0;
            // These offsets hold the identifier letters and must stay as they are. Their top bits
            // are clear, so they all step upwards, and the filler has to bring the level down
            // beforehand to leave room.
            const bool fixed = at <= 4 || (at >= 13 && at <= 16) || (at >= 37 && at <= 40);
            if (!fixed) {
                // Picks the largest entry that does not pass the target, then sets the sign bit if
                // the level must fall. From 18770, for example, the filler heads down towards
                // -10000 in steps of at most 8192.
                const std::int32_t want = -10000 - acc[c];
                int k = 0;
                while (k < 127 && audioDeltaTables[0][k + 1] <= std::abs(want)) ++k;
                crafted[at] = static_cast<std::uint8_t>((want < 0 ? 0x80 : 0) | k);
            }
            const std::int32_t e = audioDeltaTables[0][crafted[at] & 0x7F];
            acc[c] += crafted[at] & 0x80 ? -e : e;
            // The crafted signal must not wrap, so that its samples follow plainly from the steps
            // and a small change of step makes a small error.
            ASSERT_TRUE(acc[c] >= -32768 && acc[c] <= 32767);
            samples.push_back(static_cast<std::int16_t>(acc[c]));
        }
        ASSERT_EQ(samples.size() * 2, kBlock);
        // Together with the 44-byte header this fills block 0 exactly, so the crafted samples
        // start at the first byte of block 1.
        Bytes data(kBlock - 44, 0);  // block 0: silence
        const Bytes later = pcm16(samples);
        data.insert(data.end(), later.begin(), later.end());
        const Bytes file = makeWave(channels, 16, data);
        // Payload offset 1 + n matches file offset n, because the type byte comes first. These
        // checks confirm that the crafted block really would pass for one carrying the header.
        ASSERT_EQ(0, std::memcmp(&crafted[1], &file[0], 4));
        ASSERT_EQ(0, std::memcmp(&crafted[13], &file[12], 4));
        ASSERT_EQ(0, std::memcmp(&crafted[37], &file[36], 4));

        const AudioCoding coding = codeWaveFile(file, AudioMode::Lossy, LzLevel::Fast);
        ASSERT_EQ(coding.payloads.size(), 2u);
        const Bytes& block1 = coding.payloads[1];
        // The replacement still has one step per sample; avoiding the identifiers must not change
        // the block's length.
        ASSERT_EQ(block1.size(), crafted.size());
        // The coder found the crafted block (it is exact) but for a few steps
        // around the "fmt " word, which it no longer spells; the search may
        // move a step or two ahead of the barred one, and the closed loop
        // catches up after it.
        EXPECT_EQ(block1[0], 8);
        EXPECT_EQ(0, std::memcmp(&block1[1], "RIFF", 4));
        EXPECT_EQ(0, std::memcmp(&block1[37], "data", 4));
        EXPECT_NE(0, std::memcmp(&block1[13], "fmt ", 4));
        std::size_t changed = 0;
        for (std::size_t i = 0; i < block1.size(); ++i) changed += block1[i] != crafted[i];
        EXPECT_LE(changed, 12u);
        // Decodes the file again as a whole: had block 1 been taken for a header block, its length
        // and samples would be wrong. The altered steps may cost a little accuracy but must stay
        // above 40 dB.
        EXPECT_GT(checkLossy(file, coding), 40.0);
    }
}

}  // namespace
}  // namespace zem
