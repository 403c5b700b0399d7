// Arbitrary audio payloads against arbitrary stored wave headers: the decoder
// must stay inside the payload, the header and its destination (ASan checks
// every access; each lives in an allocation of exactly its size) and return a
// count within the capacity or nothing.  A block that decodes to c bytes
// decodes to the same c bytes into a destination of exactly c, and fails
// with c - 1.
//
// Input: a mode byte, then (unless the mode says "no header") 44 header bytes,
// then the payload.  Mode bit 0: no stored header.  Bit 1: the payload gets
// the header inserted after its type byte, so the header test matches.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec/audio_decode.h"
#include "codec/lz_decode.h"

namespace {

constexpr std::uint32_t kBlock = 32768;

zem::Decoded decodeInto(const std::uint8_t* payload, std::uint32_t n, const std::uint8_t* header,
                        std::uint32_t capacity, std::unique_ptr<std::uint8_t[]>& dst) {
    dst.reset(new std::uint8_t[capacity == 0 ? 1 : capacity]);
    const zem::Decoded count = zem::decodeAudioBlock(payload, n, dst.get(), capacity, header);
    if (count && *count > capacity) std::abort();
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 0xFFFF) return 0;
    const std::uint8_t mode = data[0];
    ++data;
    --size;

    std::unique_ptr<std::uint8_t[]> header;
    if ((mode & 1) == 0) {
        if (size < 44) return 0;
        header.reset(new std::uint8_t[44]);
        std::memcpy(header.get(), data, 44);
        data += 44;
        size -= 44;
    }

    std::size_t n = size;
    const bool withHeader = header && (mode & 2) != 0 && size >= 1;
    if (withHeader) n += 44;
    if (n > 0xFFFF) return 0;
    std::unique_ptr<std::uint8_t[]> payload(new std::uint8_t[n == 0 ? 1 : n]);
    if (withHeader) {
        payload[0] = data[0];
        std::memcpy(payload.get() + 1, header.get(), 44);
        std::memcpy(payload.get() + 45, data + 1, size - 1);
    } else if (size != 0) {
        std::memcpy(payload.get(), data, size);
    }
    const auto len = static_cast<std::uint32_t>(n);

    std::unique_ptr<std::uint8_t[]> full;
    const zem::Decoded decoded = decodeInto(payload.get(), len, header.get(), kBlock, full);
    if (decoded && *decoded != 0) {
        const std::uint32_t count = *decoded;
        std::unique_ptr<std::uint8_t[]> exact;
        if (decodeInto(payload.get(), len, header.get(), count, exact) != count) std::abort();
        if (std::memcmp(exact.get(), full.get(), count) != 0) std::abort();
        std::unique_ptr<std::uint8_t[]> shorter;
        if (decodeInto(payload.get(), len, header.get(), count - 1, shorter)) std::abort();
    }
    return 0;
}
