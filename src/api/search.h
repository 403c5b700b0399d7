// The loose half of zemOpen and zemStat, and the names zemOpenWrite and
// zemDelete act on: each walks the search path (core/search_path.h).
#pragma once

#include <cstdint>
#include <string>

namespace zem {

// What zemStat reports of a loose file.
struct LooseStat {
    std::uint32_t size;
    std::uint64_t fileTime;
    std::int32_t folder;  // as LoosePlace::folder
};

// Opens the first loose file the search path holds for `name`; -1 when none.
std::int32_t openLoose(const char* name);
// Finds that same file without opening it; false when none.
bool statLoose(const char* name, LooseStat& out);
// The path a write or a delete of `name` acts on; false when refused.
bool writePath(const char* name, std::string& path);

}  // namespace zem
