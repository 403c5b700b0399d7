// zemBin2Text against the plain form of its rule: scan from the second-last
// byte down, note every carriage return, then remove them highest first by
// moving the tail down one place each time.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "zem.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The rule, step by step, on a copy; returns the new length.
std::uint32_t removeOneByOne(Bytes& buffer) {
    std::uint32_t n = std::uint32_t(buffer.size());
    if (n == 0) return 0;
    std::vector<std::uint32_t> positions;
    for (std::int64_t p = std::int64_t(n) - 2; p >= 0; --p)
        if (buffer[std::size_t(p)] == 0x0D) positions.push_back(std::uint32_t(p));
    for (std::uint32_t p : positions) {
        for (std::uint32_t i = p + 1; i < n; ++i) buffer[i - 1] = buffer[i];
        --n;
    }
    return n;
}

struct Example {
    const char* name;
    std::string in, out;  // `out` is the whole buffer afterwards
    std::int32_t length;
};

TEST(Bin2TextTest, Examples) {
    const Example examples[] = {
        {"crlf lines", "a\r\nb\r\n", "a\nb\n\n\n", 4},
        {"last byte kept", "ab\r", "ab\r", 3},
        {"single carriage return", "\r", "\r", 1},
        {"two carriage returns", "\r\r", "\r\r", 1},
        {"lone carriage returns", "x\ry\rz", "xyzzz", 3},
        {"no carriage return", "plain", "plain", 5},
    };
    for (const auto& e : examples) {
        Bytes buffer = bytesOf(e.in);
        EXPECT_EQ(zemBin2Text(buffer.data(), std::uint32_t(buffer.size())), e.length) << e.name;
        EXPECT_EQ(buffer, bytesOf(e.out)) << e.name;
    }
}

TEST(Bin2TextTest, NothingToDo) {
    EXPECT_EQ(zemBin2Text(nullptr, 10), 0);
    std::uint8_t cr = 0x0D;
    EXPECT_EQ(zemBin2Text(&cr, 0), 0);
    EXPECT_EQ(cr, 0x0D);
    // A new length beyond INT32_MAX could not be returned: refused untouched.
    Bytes small = bytesOf("a\r\nb");
    EXPECT_EQ(zemBin2Text(small.data(), 0x80000000u), -1);
    EXPECT_EQ(small, bytesOf("a\r\nb"));
}

// Random buffers from alphabets rich in carriage returns and in bytes that
// differ from 0x0D by one bit, at every alignment.
TEST(Bin2TextTest, MatchesTheRuleOnRandomBuffers) {
    std::mt19937 rng(20240611);
    const Bytes alphabets[] = {
        {0x0D},
        {0x0D, 0x0A},
        {0x0D, 0x0A, 'a', 'b', 'c', 'd', 'e', 'f'},
        {0x0D, 0x0C, 0x0E, 0x8D, 0x0F, 0x05, 0x00, 0xFF},
        {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0x0D},
    };
    for (int round = 0; round < 3000; ++round) {
        const Bytes& alphabet = alphabets[round % std::size(alphabets)];
        std::size_t length = round < 2900 ? rng() % 80 : rng() % 20000;
        std::size_t offset = rng() % 8;
        Bytes buffer(offset + length);
        for (auto& b : buffer) b = alphabet[rng() % alphabet.size()];
        Bytes expected(buffer.begin() + std::ptrdiff_t(offset), buffer.end());
        std::uint32_t expectedLength = removeOneByOne(expected);

        std::int32_t got = zemBin2Text(buffer.data() + offset, std::uint32_t(length));
        ASSERT_EQ(got, std::int32_t(expectedLength)) << "round " << round;
        ASSERT_TRUE(
            std::equal(expected.begin(), expected.end(), buffer.begin() + std::ptrdiff_t(offset)))
            << "round " << round;
    }
}

}  // namespace
