/*
 * Loads the regular files of one data tree into memory in path order, up to a byte limit, or
 * nothing when no tree is found.
 */
#include "support/bench_data.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace zem::bench {

std::string gameDataRoot() {
    // Taken without a directory check; a set but empty value yields no files rather than the
    // candidates.
    if (const char* env = std::getenv("ZEM_BENCH_DATA")) return env;
    for (const char* candidate : {"/usr/share/games/pingus", "/usr/share/games/lbreakout2"})
        if (fs::is_directory(candidate)) return candidate;
    return {};
}

std::vector<DataFile> loadGameData(std::size_t limitBytes) {
    std::vector<DataFile> files;
    std::string root = gameDataRoot();
    if (root.empty()) return files;
    std::vector<fs::path> paths;
    for (auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) paths.push_back(entry.path());
    // Directory iteration order is unspecified, so sorting fixes which files fit under the limit.
    std::sort(paths.begin(), paths.end());
    std::size_t total = 0;
    for (auto& path : paths) {
        std::ifstream in(path, std::ios::binary);
        DataFile file{fs::relative(path, root).generic_string(),
                      std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {})};
        total += file.bytes.size();
        // Sizes 60, 50, 10 with a limit of 100 keep only the first: 110 ends the loop.
        if (total > limitBytes) break;
        files.push_back(std::move(file));
    }
    return files;
}

}  // namespace zem::bench
