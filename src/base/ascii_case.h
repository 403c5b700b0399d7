// ASCII upper-casing, the one case rule of zem: entry names compare ignoring
// the case of a to z only, and so do loose names on POSIX (the case
// folding); any other byte stays as it is.
//
// Header only, and nothing but the standard library: it sits below every
// layer, so the codec, the platform seam, the writer and the tool all use
// this one definition while still including nothing above themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zem {

constexpr char upperAscii(char c) noexcept { return c >= 'a' && c <= 'z' ? char(c - 0x20) : c; }
constexpr std::uint8_t upperAscii(std::uint8_t c) noexcept {
    return c >= 'a' && c <= 'z' ? std::uint8_t(c - 0x20) : c;
}

// Copies `length` bytes of a name upper-cased; `to` may be `from`.
inline void upperName(const char* from, std::size_t length, char* to) noexcept {
    for (std::size_t i = 0; i < length; ++i) to[i] = upperAscii(from[i]);
}

// `name` upper-cased.
inline std::string upperAscii(std::string_view name) {
    std::string upper(name);
    upperName(upper.data(), upper.size(), upper.data());
    return upper;
}

}  // namespace zem
