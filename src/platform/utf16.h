// Strict conversions between UTF-8 and UTF-16, for the wide Windows calls
// that take and give names (platform_win32.cpp).  Pure functions over
// memory, so that the tests hold them to their promises on every system.
//
// Strict, because a name read in any other way could name another file: an
// overlong form, a surrogate encoded in UTF-8, a code point above U+10FFFF,
// a cut sequence or an unpaired surrogate makes the whole text invalid.
// Neither function reads or writes outside the lengths it is given.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zem::platform {

inline constexpr std::size_t kInvalidText = SIZE_MAX;

// Converts `n` bytes of UTF-8 to UTF-16.  Returns the number of units the
// whole text needs, of which at most `capacity` are written to `out`;
// kInvalidText when the bytes are not UTF-8.
template <class Unit>
std::size_t utf8ToUtf16(const char* in, std::size_t n, Unit* out, std::size_t capacity) {
    const auto* p = reinterpret_cast<const unsigned char*>(in);
    std::size_t units = 0;
    const auto put = [&](std::uint32_t unit) {
        if (units < capacity) out[units] = Unit(unit);
        ++units;
    };
    for (std::size_t i = 0; i < n;) {
        const std::uint32_t lead = p[i];
        if (lead < 0x80) {
            put(lead);
            ++i;
            continue;
        }
        // The sequence's length, and the smallest code point it may carry.
        std::size_t length;
        std::uint32_t code, least;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, code = lead & 0x1F, least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, code = lead & 0x0F, least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, code = lead & 0x07, least = 0x10000;
        } else {
            return kInvalidText;  // a continuation byte, C0, C1 or F5 and above
        }
        if (n - i < length) return kInvalidText;
        for (std::size_t k = 1; k < length; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return kInvalidText;
            code = code << 6 | (p[i + k] & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return kInvalidText;
        if (code < 0x10000) {
            put(code);
        } else {
            put(0xD800 + ((code - 0x10000) >> 10));
            put(0xDC00 + ((code - 0x10000) & 0x3FF));
        }
        i += length;
    }
    return units;
}

// Converts `n` units of UTF-16 to UTF-8.  Returns the number of bytes the
// whole text needs, of which at most `capacity` are written to `out`;
// kInvalidText when a surrogate is unpaired.
template <class Unit>
std::size_t utf16ToUtf8(const Unit* in, std::size_t n, char* out, std::size_t capacity) {
    std::size_t bytes = 0;
    const auto put = [&](std::uint32_t byte) {
        if (bytes < capacity) out[bytes] = char(byte);
        ++bytes;
    };
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t code = std::uint16_t(in[i]);
        if (code >= 0xDC00 && code <= 0xDFFF) return kInvalidText;
        if (code >= 0xD800 && code <= 0xDBFF) {
            const std::uint32_t low = i + 1 < n ? std::uint16_t(in[i + 1]) : 0;
            if (low < 0xDC00 || low > 0xDFFF) return kInvalidText;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        }
        if (code < 0x80) {
            put(code);
        } else if (code < 0x800) {
            put(0xC0 | code >> 6);
            put(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            put(0xE0 | code >> 12);
            put(0x80 | (code >> 6 & 0x3F));
            put(0x80 | (code & 0x3F));
        } else {
            put(0xF0 | code >> 18);
            put(0x80 | (code >> 12 & 0x3F));
            put(0x80 | (code >> 6 & 0x3F));
            put(0x80 | (code & 0x3F));
        }
    }
    return bytes;
}

}  // namespace zem::platform
