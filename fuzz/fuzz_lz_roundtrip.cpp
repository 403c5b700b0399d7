// Arbitrary blocks of up to 32,768 bytes through every encoder level and
// back through the decoder: the bytes must come back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "codec/lz_decode.h"
#include "writer/lz_encode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 32768) return 0;
    using zem::writer::LzLevel;
    const std::span<const std::uint8_t> block(data, size);
    for (LzLevel level : {LzLevel::Greedy, LzLevel::Fast, LzLevel::Best}) {
        const std::vector<std::uint8_t> payload = zem::writer::encodeLzPayload(block, level);
        if (payload.empty() || payload[0] != 1) std::abort();
        // Exactly the block's size: the decoder may not need more.
        auto out = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
        const zem::Decoded count =
            zem::decodeLzBlock(payload.data(), static_cast<std::uint32_t>(payload.size()),
                               out.get(), static_cast<std::uint32_t>(size));
        if (count != size) std::abort();
        if (size != 0 && std::memcmp(out.get(), data, size) != 0) std::abort();
    }
    return 0;
}
