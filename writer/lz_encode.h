// The LZ encoder of the archive writer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zem::writer {

enum class LzLevel {
    Greedy,  // longest match at each position; a baseline for comparisons
    Fast,    // hash chains with a lazy parse: the default
    Best,    // the shortest payload the format allows (optimal parse)
};

// The LZ payload of one block of at most 32,768 bytes, type byte 1 first.
std::vector<std::uint8_t> encodeLzPayload(std::span<const std::uint8_t> block, LzLevel level);

}  // namespace zem::writer
