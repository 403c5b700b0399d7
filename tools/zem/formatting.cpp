// Numbers and entry forms as the commands print them.
#include "formatting.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace zem::cli {

std::string humanBytes(std::uint64_t bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB"};
    double value = double(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

// Takes decimal digits with an optional k, m or g in either case, as powers of 1024: "4k" gives
// 4096. Nullopt for anything else.
std::optional<std::uint64_t> parseByteCount(std::string_view text) {
    unsigned shift = 0;
    if (!text.empty()) {
        switch (text.back()) {
            case 'k':
            case 'K':
                shift = 10;
                break;
            case 'm':
            case 'M':
                shift = 20;
                break;
            case 'g':
            case 'G':
                shift = 30;
                break;
            default:
                break;
        }
        if (shift) text.remove_suffix(1);
    }
    std::uint64_t count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    // A lone suffix such as "k" leaves empty text, and "12x" stops before the end; both are
    // refused.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
    // Checked before shifting, as the shift would silently drop the high bits.
    if (count > (UINT64_MAX >> shift)) return {};
    return count << shift;
}

std::string snrText(double snr, double floor) {
    // One decimal unless it would round onto the floor: then as many as
    // tell the two apart (up to six).
    char text[32];
    for (int digits = 1; digits <= 6; ++digits) {
        std::snprintf(text, sizeof text, "%.*f", digits, snr);
        const double shown = std::strtod(text, nullptr);
        // Compares the value as printed: 29.97 against a floor of 30 gives "30.0" first, on the
        // wrong side, then "29.97". A value equal to the floor runs to six decimals.
        if ((shown < floor) == (snr < floor) && shown != floor) break;
    }
    return text;
}

std::string snrBelowText(double snr, double floor) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", floor);
    return snrText(snr, floor) + " dB, below " + limit + " dB";
}

std::string ratioText(std::uint64_t stored, std::uint64_t decoded) {
    char text[32];
    // Nothing decoded leaves no ratio to give, and dividing would not yield a number.
    if (decoded == 0) return "-";
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * double(stored) / double(decoded));
    return text;
}

// Joins the forms present in a fixed order, as in "stored+audio"; an entry without a chain that is
// not a deletion gives an empty string.
std::string formsOf(const inspect::EntryInfo& entry) {
    if (entry.deletedMarker()) return "deleted";
    bool seen[3] = {false, false, false};
    if (entry.chain) {
        seen[0] = entry.chain->stored > 0;
        seen[1] = entry.chain->lz > 0;
        seen[2] = entry.chain->audio > 0;
    }
    const char* names[3] = {"stored", "LZ", "audio"};
    std::string forms;
    for (int i = 0; i < 3; ++i) {
        if (!seen[i]) continue;
        if (!forms.empty()) forms += '+';
        forms += names[i];
    }
    return forms;
}

}  // namespace zem::cli
