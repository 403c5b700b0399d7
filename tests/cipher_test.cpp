// The record cipher: the pattern's byte order, runs that restart the
// pattern, tails, and every alignment of the word-wide loop.
#include "codec/cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/temp_dir.h"

namespace zem {
namespace {

// Key words whose eight pattern bytes are all different: 01 02 .. 08.
constexpr std::uint32_t kKey0 = 0x04030201, kKey1 = 0x08070605;

std::vector<std::uint8_t> ciphered(std::vector<std::uint8_t> bytes, std::uint32_t k0 = kKey0,
                                   std::uint32_t k1 = kKey1) {
    cipherBuffer(bytes.data(), std::uint32_t(bytes.size()), k0, k1);
    return bytes;
}

TEST(CipherTest, PatternIsKey0ThenKey1LittleEndianRepeated) {
    std::vector<std::uint8_t> zeros(16, 0);
    std::vector<std::uint8_t> expected = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(ciphered(zeros), expected);
}

TEST(CipherTest, ShortRunsTakeThePatternFromItsStart) {
    EXPECT_EQ(ciphered({}), std::vector<std::uint8_t>{});
    EXPECT_EQ(ciphered({0xF0}), std::vector<std::uint8_t>{0xF1});
    // Seven bytes: no whole unit, the top byte of key1 is never used.
    EXPECT_EQ(ciphered(std::vector<std::uint8_t>(7, 0)),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}));
    // A 13-byte run is the first 13 bytes of the 16-byte one.
    auto bytes = test::patternBytes(16);
    auto whole = ciphered(bytes);
    auto part = ciphered(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 13));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin()));
}

TEST(CipherTest, EveryLengthAndAlignmentMatchesTheBytewiseRule) {
    // Lengths around the 32- and 8-byte strides, at every start alignment.
    const std::uint8_t pattern[8] = {0x15, 0x7C, 0x4A, 0x7F, 0xB9, 0x79, 0x37, 0x9E};
    auto source = test::patternBytes(200, 7);
    for (std::uint32_t offset = 0; offset < 8; ++offset) {
        for (std::uint32_t length = 0; length <= 100; ++length) {
            auto bytes = source;
            cipherBuffer(bytes.data() + offset, length, 0x7F4A7C15, 0x9E3779B9);
            for (std::uint32_t j = 0; j < 200; ++j) {
                bool inside = j >= offset && j < offset + length;
                std::uint8_t want = inside ? source[j] ^ pattern[(j - offset) % 8] : source[j];
                ASSERT_EQ(bytes[j], want)
                    << "offset " << offset << " length " << length << " byte " << j;
            }
        }
    }
}

TEST(CipherTest, TwiceRestoresAndZeroKeysChangeNothing) {
    auto bytes = test::patternBytes(70001);
    EXPECT_EQ(ciphered(ciphered(bytes)), bytes);
    EXPECT_EQ(ciphered(bytes, 0, 0), bytes);
}

TEST(CipherTest, RunAlignmentMatters) {
    // The same 44 bytes as a run of their own and as bytes 1-44 of a longer
    // run come out differently: readers must use the format's alignment.
    auto header = test::patternBytes(44, 3);
    std::vector<std::uint8_t> longer(45, 0);
    std::memcpy(longer.data() + 1, header.data(), 44);
    auto alone = ciphered(header);
    auto inside = ciphered(longer);
    EXPECT_NE(0, std::memcmp(alone.data(), inside.data() + 1, 44));
}

}  // namespace
}  // namespace zem
