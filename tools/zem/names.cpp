// Entry names as the tool shows them and as paths it may write.
#include "names.h"

#include <algorithm>
#include <iterator>

#include "codec/format.h"

namespace zem::cli {
namespace fs = std::filesystem;

// Each pass of the loop either escapes one byte and moves on by one, or copies a whole sequence
// and skips its length, so no input byte is lost. A backslash in the text passes unchanged, so the
// result is for display and cannot be turned back into the name.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&](std::uint8_t c) {
        static const char digits[] = "0123456789ABCDEF";
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    };
    // The bounds test makes a sequence cut off by the end of the text count as broken instead of
    // reading past it.
    auto continuation = [&](std::size_t i) {
        return i < text.size() && (std::uint8_t(text[i]) & 0xC0) == 0x80;
    };
    for (std::size_t i = 0; i < text.size();) {
        // Unsigned, because where char is signed a byte from 0x80 up would compare as below 0x20.
        const auto c = std::uint8_t(text[i]);
        if (c < 0x20 || c == 0x7F) {
            escape(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        // A UTF-8 sequence passes whole, unless it encodes a C1 control
        // (U+0080 to U+009F); anything else is escaped byte by byte.
        const std::size_t length = c >= 0xC2 && c <= 0xDF   ? 2
                                   : c >= 0xE0 && c <= 0xEF ? 3
                                   : c >= 0xF0 && c <= 0xF4 ? 4
                                                            : 0;
        bool whole = length > 0;
        for (std::size_t k = 1; whole && k < length; ++k) whole = continuation(i + k);
        if (whole && c == 0xC2 && std::uint8_t(text[i + 1]) < 0xA0) whole = false;
        // Only the lead byte is escaped here; the next pass judges the following byte afresh. E2
        // 82 41 gives \xE2, then \x82 (no lead byte), then a plain A.
        if (!whole) {
            escape(c);
            ++i;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

// Checks on the whole name come first, then the split. A refusal returns an empty list, dropping
// parts already collected; on success `why` is left untouched.
std::vector<std::string> safeParts(const std::string& name, std::string& why) {
    std::vector<std::string> parts;
    auto refuse = [&](const char* reason) {
        why = reason;
        return std::vector<std::string>{};
    };
    auto separator = [](char c) { return c == '/' || c == '\\'; };
    if (name.empty()) return refuse("empty name");
    if (separator(name[0])) return refuse("absolute name");
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return refuse("name with a drive letter");
    // The split skips empty parts, so without this "dir/" would come out as a file "dir".
    if (separator(name.back())) return refuse("name of a folder, not a file");
    for (char c : name) {
        if (std::uint8_t(c) < 0x20 || c == 0x7F) return refuse("control character in the name");
#ifdef _WIN32
        if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
            return refuse("character not allowed in file names here");
#endif
    }
    std::string part;
    // Runs one step past the end so that the last part, which no separator follows, is checked and
    // stored too.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && !separator(name[i])) {
            part += name[i];
            continue;
        }
        // Refused wherever it stands, even in "a/../b", which would stay inside.
        if (part == "..") return refuse("climbs out through '..'");
        // Empty and "." parts are skipped: "a//./b" gives a, b.
        if (!part.empty() && part != ".") {
#ifdef _WIN32
            // Windows drops trailing dots and spaces and keeps device names
            // for itself: either could send the file somewhere else.
            if (part.back() == '.' || part.back() == ' ')
                return refuse("name part ending in a dot or space");
            // Cut at the first dot, so "nul.tar.gz" is tested as NUL.
            std::string stem = part.substr(0, part.find('.'));
            for (char& c : stem) c = char(upperAscii(std::uint8_t(c)));
            static const char* const devices[] = {"CON", "PRN", "AUX", "NUL"};
            bool device =
                std::find(std::begin(devices), std::end(devices), stem) != std::end(devices);
            if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
                stem[3] >= '1' && stem[3] <= '9')
                device = true;
            if (device) return refuse("device name");
#endif
            parts.push_back(part);
        }
        part.clear();
    }
    // Reached by names such as ".", whose parts were all skipped.
    if (parts.empty()) return refuse("empty name");
    return parts;
}

fs::path pathFromUtf8(const std::string& text) {
#ifdef _WIN32
    // A plain char string would be read in the system's code page, not as UTF-8.
    return fs::path(std::u8string(text.begin(), text.end()));
#else
    return fs::path(text);
#endif
}

std::string utf8FromPath(const fs::path& path) {
#ifdef _WIN32
    const std::u8string u8 = path.generic_u8string();
    return std::string(u8.begin(), u8.end());
#else
    return path.generic_string();
#endif
}

}  // namespace zem::cli
