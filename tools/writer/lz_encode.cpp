#include "writer/lz_encode.h"

namespace zem::writer {

// TODO(lz): placeholder until the real encoder lands: every byte a literal.
std::vector<std::uint8_t> encodeLzPayload(std::span<const std::uint8_t> block, LzLevel) {
    std::vector<std::uint8_t> out{1};
    for (std::size_t i = 0; i < block.size(); ++i) {
        if (i % 16 == 0) out.insert(out.end(), {0, 0});
        out.push_back(block[i]);
    }
    return out;
}

}  // namespace zem::writer
