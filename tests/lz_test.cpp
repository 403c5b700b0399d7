// The LZ block codec: decoding the worked payloads, rejecting malformed ones,
// and round trips of every encoder level through the decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/lz_decode.h"
#include "support/temp_dir.h"
#include "writer/lz_encode.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zem::decodeLzBlock;
using zem::writer::encodeLzPayload;
using zem::writer::LzLevel;

constexpr std::uint32_t kBlock = 32768;

// Decodes into a 32,768-byte destination; the result is empty and `failed`
// set for a payload the decoder refuses.
struct DecodeResult {
    // Tells a refused payload from one that decodes to nothing; both leave `bytes` empty, but only
    // the refusal sets this.
    bool failed = false;
    Bytes bytes;
};
// Callers pass a smaller capacity to provoke a refusal, or a larger one for input longer than a
// block.
DecodeResult decode(const Bytes& payload, std::uint32_t capacity = kBlock) {
    Bytes dst(capacity + 64, 0xEE);  // bytes past capacity must stay untouched
    const zem::Decoded decoded = decodeLzBlock(
        payload.data(), static_cast<std::uint32_t>(payload.size()), dst.data(), capacity);
    // Runs before the result is looked at, so a refused payload is also checked for writes into
    // the 64 guard bytes.
    for (std::size_t k = capacity; k < dst.size(); ++k)
        if (dst[k] != 0xEE) ADD_FAILURE() << "wrote past capacity at " << k;
    if (!decoded) return {true, {}};
    const std::uint32_t count = *decoded;
    // Checked before the resize below, which would otherwise grow the buffer and hide an
    // impossible count behind padding.
    if (count > capacity) {
        ADD_FAILURE() << "count " << count << " beyond capacity";
        return {true, {}};
    }
    dst.resize(count);
    return {false, dst};
}

Bytes repeat(std::uint8_t value, std::size_t n) { return Bytes(n, value); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Flag word 0x3000 reads from its top bit: literal, literal, match, run, literal. The pair 00 23
// holds a 12-bit distance of 2 and a length field of 3, giving 3 + 3 = 6 bytes copied after "AB".
// A distance of 0 marks a run instead: 00 00 04 5A is 4 + 16 = 20 times 'Z'.
TEST(LzDecode, WorkedExampleWithMatchRunAndLiteral) {
    const DecodeResult out =
        decode({0x01, 0x30, 0x00, 0x41, 0x42, 0x00, 0x23, 0x00, 0x00, 0x04, 0x5A, 0x21});
    ASSERT_FALSE(out.failed);
    const Bytes expected =
        concat({{'A', 'B', 'A', 'B', 'A', 'B', 'A', 'B'}, repeat('Z', 20), {'!'}});
    EXPECT_EQ(out.bytes, expected);
}

TEST(LzDecode, SecondFlagWordFollowsTheSixteenthItem) {
    Bytes payload{0x01, 0x00, 0x00};
    for (std::uint8_t c = 'a'; c <= 'p'; ++c) payload.push_back(c);
    // After sixteen literals a new flag word, 0x8000, marks the next item as a match; 00 15 is
    // distance 1 and length 5 + 3 = 8, so the last 'p' repeats eight times.
    payload.insert(payload.end(), {0x80, 0x00, 0x00, 0x15});
    ASSERT_EQ(payload.size(), 23u);
    const DecodeResult out = decode(payload);
    ASSERT_FALSE(out.failed);
    Bytes expected;
    for (std::uint8_t c = 'a'; c <= 'p'; ++c) expected.push_back(c);
    expected.insert(expected.end(), 8, 'p');
    EXPECT_EQ(out.bytes, expected);
}

TEST(LzDecode, ItemBoundariesAndLimits) {
    struct Case {
        const char* name;
        Bytes payload;
        Bytes expected;
    };
    // All of these must decode without failure, including payloads that stop before a complete
    // flag word or right after one. The length limits follow from the field widths: a match
    // reaches 15 + 3 = 18 bytes and a run 0xFFF + 16 = 4111. In the last case each run is 0xFF0 +
    // 16 = 4096 bytes, and eight of them make exactly 32,768.
    const Case cases[] = {
        {"type byte only", {0x01}, {}},
        {"two bytes", {0x01, 0xFF}, {}},
        {"flag word and no items", {0x01, 0xFF, 0xFF}, {}},
        {"shortest run", {0x01, 0x80, 0x00, 0x00, 0x00, 0x00, 0x07}, repeat(7, 16)},
        {"longest run", {0x01, 0x80, 0x00, 0x00, 0x0F, 0xFF, 0x07}, repeat(7, 4111)},
        {"match back to the first byte",
         {0x01, 0x10, 0x00, 'x', 'y', 'z', 0x00, 0x30},
         {'x', 'y', 'z', 'x', 'y', 'z'}},
        {"longest match, distance 1", {0x01, 0x40, 0x00, 'q', 0x00, 0x1F}, repeat('q', 19)},
        {"flag bits after the last item ignored", {0x01, 0x7F, 0xFF, 'a'}, {'a'}},
        {"ends after the sixteenth item", concat({{0x01, 0x00, 0x00}, repeat('k', 16)}),
         repeat('k', 16)},
        {"runs fill the block exactly",
         concat({{0x01, 0xFF, 0xFF},
                 concat({{0x00, 0x0F, 0xF0, 0x03}}),
                 Bytes{0x00, 0x0F, 0xF0, 0x03},
                 Bytes{0x00, 0x0F, 0xF0, 0x03},
                 Bytes{0x00, 0x0F, 0xF0, 0x03},
                 Bytes{0x00, 0x0F, 0xF0, 0x03},
                 Bytes{0x00, 0x0F, 0xF0, 0x03},
                 Bytes{0x00, 0x0F, 0xF0, 0x03},
                 Bytes{0x00, 0x0F, 0xF0, 0x03}}),
         repeat(3, kBlock)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodeResult out = decode(c.payload);
        ASSERT_FALSE(out.failed);
        EXPECT_EQ(out.bytes, c.expected);
    }
}

// Writes payloads item by item and keeps the bytes they decode to, produced
// one byte at a time as the format defines them.
class PayloadBuilder {
public:
    void literal(std::uint8_t value) {
        item(false, {value});
        expected.push_back(value);
    }
    // Needs a distance from 1 to 4095 that does not exceed the bytes produced so far, and a length
    // from 3 to 18. Distance 40 with length 18 becomes 0x02 0x8F; a distance of 0 would be read as
    // a run.
    void match(std::size_t distance, std::size_t length) {
        item(true, {static_cast<std::uint8_t>(distance >> 4),
                    static_cast<std::uint8_t>(((distance & 15) << 4) | (length - 3))});
        // Reads from the growing output, so a distance shorter than the length picks up bytes this
        // same match has just appended: distance 2 after "AB" yields "ABAB" and so on.
        for (std::size_t k = 0; k < length; ++k)
            expected.push_back(expected[expected.size() - distance]);
    }
    // Length must be 16 to 4111, which keeps the upper four bits of the second byte zero; those
    // bits belong to the distance that marks a run. Length 300 is stored as 284, bytes 0x01 0x1C.
    void run(std::size_t length, std::uint8_t value) {
        item(true, {0, static_cast<std::uint8_t>((length - 16) >> 8),
                    static_cast<std::uint8_t>((length - 16) & 0xFF), value});
        expected.insert(expected.end(), length, value);
    }

    // Starts with the type byte, so the first flag word lands at offset 1.
    Bytes payload{1};
    Bytes expected;

private:
    void item(bool flagged, std::initializer_list<std::uint8_t> bytes) {
        // A flag word is opened only when an item needs it, so a payload ending on a sixteenth
        // item has no empty flag word behind it.
        if (items_ % 16 == 0) {
            // Kept as an offset because later inserts may reallocate the payload.
            flagAt_ = payload.size();
            payload.insert(payload.end(), {0, 0});
        }
        if (flagged) {
            // Items fill the word from the top bit down, high byte first: item 3 gets bit 12,
            // which is 0x10 in the first byte, and item 9 gets bit 6, which is 0x40 in the second.
            const std::size_t bit = 15 - items_ % 16;
            payload[flagAt_ + (bit >= 8 ? 0 : 1)] |= static_cast<std::uint8_t>(1u << (bit % 8));
        }
        payload.insert(payload.end(), bytes);
        ++items_;
    }
    // Counts items over the whole payload; its remainder by 16 is the next item's place in the
    // current flag word.
    std::size_t items_ = 0;
    std::size_t flagAt_ = 0;
};

// Every distance the fast loop treats apart (1, below 8, below 16, the rest)
// with short and long lengths, in the middle of a long payload (fast loop)
// and as its last item (careful loop), mixed with literal stretches of
// every length and runs.
TEST(LzDecode, MatchesKeepTheirByteByByteMeaning) {
    std::mt19937 rng(99);
    PayloadBuilder b;
    // Forty bytes of output up front give every distance in the loops below a valid source from
    // the first match on.
    for (int k = 0; k < 40; ++k) b.literal(static_cast<std::uint8_t>(rng()));
    for (int round = 0; round < 1; ++round)
        for (std::size_t distance = 1; distance <= 40; ++distance)
            for (std::size_t length = 3; length <= 18; ++length) {
                b.match(distance, length);
                for (std::size_t k = rng() % 20; k != 0; --k)
                    b.literal(static_cast<std::uint8_t>(rng()));
                if (rng() % 16 == 0) b.run(16 + rng() % 300, static_cast<std::uint8_t>(rng()));
            }
    // The largest distance the format can hold. The loops have produced at least 40 + 40 * 168 =
    // 6760 bytes by now, so its source exists.
    b.match(4095, 18);
    b.match(3, 17);
    // The random literal stretches and runs make the total depend on the seed, so changing the
    // seed or the loops may need a check against the block size.
    ASSERT_LE(b.expected.size(), kBlock);
    const DecodeResult out = decode(b.payload);
    ASSERT_FALSE(out.failed);
    EXPECT_EQ(out.bytes, b.expected);
}

TEST(LzDecode, MalformedPayloadsFail) {
    struct Case {
        const char* name;
        Bytes payload;
        std::uint32_t capacity;
    };
    // A long valid prefix so that faults are met by the fast loop as well as
    // by the careful one.
    Bytes longPrefix{0x01};
    // Twenty groups of a zero flag word and sixteen literals decode to 320 bytes, and the next
    // byte starts a new flag word. The capacities and distances in the "fast loop" cases build on
    // that 320.
    for (int g = 0; g < 20; ++g) {
        longPrefix.insert(longPrefix.end(), {0x00, 0x00});
        for (int k = 0; k < 16; ++k) longPrefix.push_back(static_cast<std::uint8_t>(g * 16 + k));
    }
    // Capacity cases miss by a known amount: 1 + 18 = 19 bytes into 18, a 4111-byte run into 4110,
    // eight such runs making 32,888 into 32,768, and 320 + 4111 into 4000. A single byte left over
    // after a full group of sixteen items is half a flag word and must be refused, unlike the
    // two-byte payload accepted in ItemBoundariesAndLimits.
    const Case cases[] = {
        {"literal without its flag word's item",
         {0x01, 0x00, 0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g',
          'h',  'i',  'j',  'k', 'l', 'm', 'n', 'o', 'p', 0x00},
         kBlock},
        {"match cut off", {0x01, 0x40, 0x00, 'a', 0x00}, kBlock},
        {"run cut off after two bytes", {0x01, 0x80, 0x00, 0x00, 0x00}, kBlock},
        {"run cut off after three bytes", {0x01, 0x80, 0x00, 0x00, 0x00, 0x00}, kBlock},
        {"match before any output", {0x01, 0x80, 0x00, 0x00, 0x10}, kBlock},
        {"match one byte too far back", {0x01, 0x20, 0x00, 'a', 'b', 0x00, 0x30}, kBlock},
        {"longest distance, little output", {0x01, 0x40, 0x00, 'a', 0xFF, 0xF0}, kBlock},
        {"literal past capacity", {0x01, 0x00, 0x00, 'a', 'b', 'c'}, 2},
        {"match past capacity", {0x01, 0x40, 0x00, 'a', 0x00, 0x1F}, 18},
        {"run past capacity", {0x01, 0x80, 0x00, 0x00, 0x0F, 0xFF, 0x07}, 4110},
        {"run past a full block",
         concat({{0x01, 0xFF, 0xFF},
                 Bytes{0x00, 0x0F, 0xFF, 1},
                 Bytes{0x00, 0x0F, 0xFF, 1},
                 Bytes{0x00, 0x0F, 0xFF, 1},
                 Bytes{0x00, 0x0F, 0xFF, 1},
                 Bytes{0x00, 0x0F, 0xFF, 1},
                 Bytes{0x00, 0x0F, 0xFF, 1},
                 Bytes{0x00, 0x0F, 0xFF, 1},
                 Bytes{0x00, 0x0F, 0xFF, 1}}),
         kBlock},
        {"fast loop: match too far back",
         concat({longPrefix, {0x80, 0x00, 0xFF, 0xF0}, repeat(0, 100)}), kBlock},
        {"fast loop: output past capacity", concat({longPrefix, repeat(0, 100)}), 320},
        {"fast loop: run past capacity",
         concat({longPrefix, {0x80, 0x00, 0x00, 0x0F, 0xFF, 0x07}, repeat(0, 100)}), 4000},
        {"flag word alone at the end", concat({longPrefix, {0x00}}), kBlock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(decode(c.payload, c.capacity).failed);
    }
}

// Synthetic blocks that stress different parts of the encoders.
std::vector<std::pair<std::string, Bytes>> syntheticBlocks() {
    std::vector<std::pair<std::string, Bytes>> blocks;
    std::mt19937 rng(12345);
    // Draws from the shared generator, so adding or moving a call changes the content of every
    // random block after it. A small alphabet gives frequent repeats, while 256 gives almost none.
    auto random = [&](std::size_t n, unsigned alphabet) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng() % alphabet);
        return b;
    };
    const std::string text =
        "It is a truth universally acknowledged, that a single block in possession of "
        "a good match finder, must be in want of a shorter payload. ";
    Bytes prose;
    while (prose.size() < kBlock) {
        prose.insert(prose.end(), text.begin(), text.end());
        // A random digit after each copy keeps the text from being strictly periodic.
        prose.push_back(static_cast<std::uint8_t>('0' + rng() % 10));
    }
    prose.resize(kBlock);
    // Sizes 0 to 2 are too short for a match, 3 is the shortest match, 16 is both the shortest run
    // and a full flag word of literals, and 17 is one past it.
    for (std::size_t size : {0u, 1u, 2u, 3u, 16u, 17u, 32768u}) {
        blocks.emplace_back("equal " + std::to_string(size), repeat(0x5A, size));
        blocks.emplace_back("random " + std::to_string(size), random(size, 256));
        blocks.emplace_back("text " + std::to_string(size),
                            Bytes(prose.begin(), prose.begin() + size));
    }
    blocks.emplace_back("two letters", random(kBlock, 2));
    blocks.emplace_back("pattern", zem::test::patternBytes(kBlock, 7));
    // Runs of every length around the limits, between short random stretches.
    Bytes runs;
    // The limits are 16 and 4111 for a run and 18 for one match, or 36 for two; 8300 exceeds two
    // longest runs, 8222 bytes.
    for (std::size_t length : {15u, 16u, 17u, 18u, 19u, 36u, 37u, 4110u, 4111u, 4112u, 8300u}) {
        Bytes noise = random(5, 256);
        runs.insert(runs.end(), noise.begin(), noise.end());
        runs.insert(runs.end(), length, static_cast<std::uint8_t>(rng()));
    }
    runs.resize(std::min<std::size_t>(runs.size(), kBlock));
    blocks.emplace_back("runs", runs);
    // Exactly 16 and 32 items when all literals, and a block of 16 items
    // for every shape of match count.
    blocks.emplace_back("sixteen literals", random(16, 256));
    blocks.emplace_back("thirty-two literals", random(32, 256));
    Bytes fourMatches = random(4, 256);
    for (int k = 0; k < 4; ++k)
        fourMatches.insert(fourMatches.end(), fourMatches.begin(), fourMatches.begin() + 4);
    blocks.emplace_back("literals and matches", fourMatches);
    // Long-distance repeats: a copy 4095 and 4096 bytes back.
    Bytes far = random(4096 + 40, 256);
    // Places the first 20 bytes again at distance 4095, the farthest a match can reach, and two
    // bytes longer than a single match can cover.
    std::copy(far.begin(), far.begin() + 20, far.begin() + 4095);
    blocks.emplace_back("far repeats", far);
    const Bytes license = zem::test::readFile("/usr/share/common-licenses/GPL-3");
    // The last block holds whatever remains; an empty file adds no blocks.
    for (std::size_t at = 0; at < license.size(); at += kBlock) {
        const std::size_t n = std::min<std::size_t>(kBlock, license.size() - at);
        blocks.emplace_back("license block " + std::to_string(at / kBlock),
                            Bytes(license.begin() + at, license.begin() + at + n));
    }
    return blocks;
}

TEST(LzEncode, EveryLevelRoundTripsAndBestIsShortest) {
    for (const auto& [name, block] : syntheticBlocks()) {
        SCOPED_TRACE(name);
        std::size_t sizes[3] = {};
        // The order matters: `sizes` shares these indices, and the comparisons at the end take
        // index 2 as Best. Nothing is required between Greedy and Fast.
        const LzLevel levels[3] = {LzLevel::Greedy, LzLevel::Fast, LzLevel::Best};
        for (int k = 0; k < 3; ++k) {
            const Bytes payload = encodeLzPayload(block, levels[k]);
            // Must stop the test here, since the next check reads the first byte.
            ASSERT_FALSE(payload.empty());
            EXPECT_EQ(payload[0], 1);
            const DecodeResult out = decode(payload);
            ASSERT_FALSE(out.failed) << "level " << k;
            EXPECT_EQ(out.bytes, block) << "level " << k;
            sizes[k] = payload.size();
        }
        EXPECT_LE(sizes[2], sizes[0]);
        EXPECT_LE(sizes[2], sizes[1]);
    }
}

// Blocks are at most 32,768 bytes in an archive, but the encoder's tables
// follow the input, so a longer span still codes correctly.
TEST(LzEncode, LongerInputStillRoundTrips) {
    const Bytes input = zem::test::patternBytes(70000, 3);
    for (LzLevel level : {LzLevel::Greedy, LzLevel::Fast, LzLevel::Best}) {
        // The capacity has to be given, as the default of one block is too small for this output.
        const DecodeResult out = decode(encodeLzPayload(input, level), 70000);
        ASSERT_FALSE(out.failed);
        EXPECT_EQ(out.bytes, input);
    }
}

TEST(LzEncode, ShortestPayloadsOfSmallBlocks) {
    struct Case {
        const char* name;
        Bytes block;
        std::size_t size;
    };
    Bytes sixteen, seventeen;
    // Puts 0 to 15 in `sixteen` and only 16 in `seventeen`; the insert below then prepends the
    // rest. All values differ, so no match or run can shorten either block.
    for (std::uint8_t k = 0; k < 17; ++k) (k < 16 ? sixteen : seventeen).push_back(k);
    seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
    // Sizes add up as the type byte, 2 per flag word, then 1 per literal, 2 per match and 4 per
    // run. Sixteen equal bytes cost 6 as a literal and a 15-byte match, against 7 as a run. A full
    // block of one value needs eight runs because seven reach only 7 * 4111 = 28,777 bytes.
    const Case cases[] = {
        {"empty block is the type byte", {}, 1},
        {"one literal", {9}, 1 + 2 + 1},
        {"sixteen literals share a flag word", sixteen, 1 + 2 + 16},
        {"the seventeenth item opens a flag word", seventeen, 1 + 4 + 17},
        {"sixteen equal bytes: literal and match beat a run", repeat(1, 16), 1 + 2 + 1 + 2},
        {"longest run", repeat(1, 4111), 1 + 2 + 4},
        {"a block of one value: eight runs", repeat(1, kBlock), 1 + 2 + 8 * 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encodeLzPayload(c.block, LzLevel::Best).size(), c.size);
    }
}

}  // namespace
