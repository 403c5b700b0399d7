// The audio block decoder: turns one deciphered audio payload (type byte 8 or
// more) into its decoded bytes.
//
// Payload: type byte T, then the entry's 44-byte wave header when the block
// carries it (recognised by the RIFF, fmt and data identifiers standing where
// the stored header has them), then the sample section.  Whether samples are
// 16-bit, and how many channels they have, comes from the stored header:
//   - 16-bit, two channels: a raw 4-byte frame, then step bytes alternating
//     left, right;
//   - 16-bit, any other channel count: a raw 2-byte sample, then one chain of
//     step bytes;
//   - any other width: a lead byte, 0 for stored bytes, else an LZ stream in
//     the form decodeLzBlock reads (the lead byte in the type byte's place).
// A step byte adds (bit 7 clear) or subtracts (bit 7 set) entry (b & 0x7F) of
// the block's step table to a 16-bit accumulator that wraps modulo 65,536.
//
// Every length is checked once before the sample loops run, so the loops
// themselves carry no bounds tests: a block that does not fit the payload or
// the destination is refused whole (an empty result).
#include "codec/audio_decode.h"

#include <cstddef>
#include <cstring>

#include "codec/format.h"
#include "codec/lz_decode.h"

namespace zem {

namespace {

constexpr std::int32_t kTablePeaks[7] = {8192, 12288, 16384, 20480, 24576, 28672, 32767};

// Entry k of table t: 0, then 1 (tables 0 and 1) or 2 (tables 2 to 6), then
// the quadratic curve floor(M * k^2 / 127^2) that reaches the peak M at 127.
constexpr std::int16_t stepEntry(int t, int k) {
    if (k == 0) return 0;
    if (k == 1) return static_cast<std::int16_t>(t < 2 ? 1 : 2);
    return static_cast<std::int16_t>(kTablePeaks[t] * k * k / 16129);
}

// Every step byte of every table as the 16-bit value it adds to the
// accumulator (a subtraction is the addition of the two's complement), so
// that a sample costs one lookup and one add, with no test of the sign bit.
struct SignedSteps {
    std::uint16_t add[7][256];
};

constexpr SignedSteps makeSignedSteps() {
    SignedSteps s{};
    for (int t = 0; t < 7; ++t) {
        for (int b = 0; b < 256; ++b) {
            const auto e = static_cast<std::uint16_t>(stepEntry(t, b & 0x7F));
            s.add[t][b] = (b & 0x80) ? static_cast<std::uint16_t>(0u - e) : e;
        }
    }
    return s;
}

constexpr SignedSteps kSignedSteps = makeSignedSteps();

constexpr bool tablesIncrease() {
    for (int t = 0; t < 7; ++t)
        for (int k = 1; k < 128; ++k)
            if (stepEntry(t, k) <= stepEntry(t, k - 1)) return false;
    return true;
}
static_assert(tablesIncrease(), "every step table must be strictly increasing");
static_assert(stepEntry(0, 127) == 8192 && stepEntry(6, 127) == 32767);

inline std::uint16_t loadLe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline void storeLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline bool sameWord(const std::uint8_t* a, const std::uint8_t* b) {
    return std::memcmp(a, b, 4) == 0;
}

}  // namespace

#define ZEM_STEP4(t, k) \
    stepEntry(t, k), stepEntry(t, k + 1), stepEntry(t, k + 2), stepEntry(t, k + 3)
#define ZEM_STEP16(t, k) \
    ZEM_STEP4(t, k), ZEM_STEP4(t, k + 4), ZEM_STEP4(t, k + 8), ZEM_STEP4(t, k + 12)
#define ZEM_STEP64(t, k) \
    ZEM_STEP16(t, k), ZEM_STEP16(t, k + 16), ZEM_STEP16(t, k + 32), ZEM_STEP16(t, k + 48)
#define ZEM_STEP_TABLE(t) \
    { ZEM_STEP64(t, 0), ZEM_STEP64(t, 64) }

const std::int16_t audioDeltaTables[7][128] = {
    ZEM_STEP_TABLE(0), ZEM_STEP_TABLE(1), ZEM_STEP_TABLE(2), ZEM_STEP_TABLE(3),
    ZEM_STEP_TABLE(4), ZEM_STEP_TABLE(5), ZEM_STEP_TABLE(6),
};

#undef ZEM_STEP_TABLE
#undef ZEM_STEP64
#undef ZEM_STEP16
#undef ZEM_STEP4

int audioTableFor(std::uint8_t typeByte) {
    switch (typeByte) {
        case 12:
            return 1;
        case 16:
            return 2;
        case 20:
            return 3;
        case 24:
            return 4;
        case 28:
            return 5;
        case 32:
            return 6;
        default:
            return 0;
    }
}

bool payloadCarriesWaveHeader(const std::uint8_t* payload, std::uint32_t n,
                              const std::uint8_t* waveHeader) {
    // A payload shorter than 45 bytes cannot hold a header, and the test
    // would read past it.
    return n >= 1 + kWaveHeaderSize && sameWord(payload + 1, waveHeader) &&
           sameWord(payload + 13, waveHeader + 12) && sameWord(payload + 37, waveHeader + 36);
}

Decoded decodeAudioBlock(const std::uint8_t* payload, std::uint32_t n, std::uint8_t* dst,
                         std::uint32_t capacity, const std::uint8_t* waveHeader) {
    // Without a stored header neither the header test nor the sample width
    // can be decided: the block is not an audio entry's block.
    if (waveHeader == nullptr || payload == nullptr || n == 0) return std::nullopt;
    const std::uint8_t* p = payload;
    const std::uint16_t* steps = kSignedSteps.add[audioTableFor(p[0])];

    std::uint32_t i = 1;
    std::uint64_t o = 0;
    if (payloadCarriesWaveHeader(p, n, waveHeader)) {
        if (capacity < 44) return std::nullopt;
        std::memcpy(dst, p + 1, 44);
        i = 45;
        o = 44;
    }
    if (i >= n) return static_cast<std::uint32_t>(o);

    const std::uint32_t channels = loadLe16(waveHeader + 22);
    const std::uint32_t blockAlign = loadLe16(waveHeader + 32);
    if (channels == 0) return std::nullopt;
    const std::uint32_t section = n - i;
    const std::uint8_t* in = p + i;

    if (blockAlign / channels == 2) {
        const std::uint32_t raw = channels == 2 ? 4 : 2;
        if (section < raw) return std::nullopt;
        const std::uint32_t stepCount = section - raw;
        if (channels == 2 && (stepCount & 1) != 0) return std::nullopt;  // lone left step
        const std::uint64_t end = o + raw + 2ull * stepCount;
        if (end > capacity) return std::nullopt;

        std::uint8_t* out = dst + o;
        std::memcpy(out, in, raw);
        out += raw;
        const std::uint8_t* s = in + raw;
        const std::uint8_t* const sEnd = s + stepCount;
        if (channels == 2) {
            std::uint16_t left = loadLe16(in);
            std::uint16_t right = loadLe16(in + 2);
            for (; s != sEnd; s += 2, out += 4) {
                left = static_cast<std::uint16_t>(left + steps[s[0]]);
                right = static_cast<std::uint16_t>(right + steps[s[1]]);
                storeLe16(out, left);
                storeLe16(out + 2, right);
            }
        } else {
            std::uint16_t acc = loadLe16(in);
            for (; s != sEnd; ++s, out += 2) {
                acc = static_cast<std::uint16_t>(acc + steps[*s]);
                storeLe16(out, acc);
            }
        }
        return static_cast<std::uint32_t>(end);
    }

    // Any other sample width: stored or LZ behind the lead byte.
    if (in[0] == 0) {
        const std::uint32_t count = section - 1;
        if (o + count > capacity) return std::nullopt;
        std::memcpy(dst + o, in + 1, count);
        return static_cast<std::uint32_t>(o + count);
    }
    const std::uint32_t room = capacity - static_cast<std::uint32_t>(o);
    const Decoded count = decodeLzBlock(in, section, dst + o, room);
    if (!count) return std::nullopt;
    return static_cast<std::uint32_t>(o + *count);
}

}  // namespace zem
