// Data sets shared by the benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zem::bench {

struct DataFile {
    std::string name;  // relative to the data root
    std::vector<std::uint8_t> bytes;
};

// The files of a real data tree: $ZEM_BENCH_DATA when set, else the first of
// the installed game data packages found under /usr/share/games, else empty.
// At most `limitBytes` bytes are loaded.
std::vector<DataFile> loadGameData(std::size_t limitBytes = 256u << 20);

// The root directory loadGameData reads, or empty.
std::string gameDataRoot();

}  // namespace zem::bench
