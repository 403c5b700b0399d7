// Numbers and entry forms as the commands print them.
#include "formatting.h"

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

std::string snrText(double snr, double floor) {
    // One decimal unless it would round onto the floor: then as many as
    // tell the two apart (up to six).
    char text[32];
    for (int digits = 1; digits <= 6; ++digits) {
        std::snprintf(text, sizeof text, "%.*f", digits, snr);
        const double shown = std::strtod(text, nullptr);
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
    if (decoded == 0) return "-";
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * double(stored) / double(decoded));
    return text;
}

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
