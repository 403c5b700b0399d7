// Arbitrary bytes as an LZ payload: the decoder must stay inside its buffers
// (ASan checks every access) and return a count within the capacity or
// nothing (an empty Decoded).  A payload that decodes to c bytes must decode to the same
// c bytes into a destination of exactly c bytes, and fail with c - 1.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec/lz_decode.h"

namespace {

constexpr std::uint32_t kBlock = 32768;

zem::Decoded decodeInto(const std::uint8_t* data, std::uint32_t size, std::uint32_t capacity,
                        std::unique_ptr<std::uint8_t[]>& dst) {
    // A fresh allocation of exactly `capacity` bytes, so that any write or
    // read past it is caught.
    dst.reset(new std::uint8_t[capacity == 0 ? 1 : capacity]);
    const zem::Decoded count = zem::decodeLzBlock(data, size, dst.get(), capacity);
    if (count && *count > capacity) std::abort();
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0xFFFF) return 0;  // stored lengths are 16 bits
    const auto n = static_cast<std::uint32_t>(size);

    std::unique_ptr<std::uint8_t[]> full;
    const zem::Decoded decoded = decodeInto(data, n, kBlock, full);

    // The type byte is never read by the decoder, so it picks a second,
    // smaller capacity.
    std::unique_ptr<std::uint8_t[]> small;
    if (size != 0) decodeInto(data, n, std::uint32_t{data[0]} * 97u % kBlock, small);

    if (decoded && *decoded != 0) {
        const std::uint32_t count = *decoded;
        std::unique_ptr<std::uint8_t[]> exact;
        if (decodeInto(data, n, count, exact) != count) std::abort();
        if (std::memcmp(exact.get(), full.get(), count) != 0) std::abort();
        std::unique_ptr<std::uint8_t[]> shorter;
        if (decodeInto(data, n, count - 1, shorter)) std::abort();
    }
    return 0;
}
