// zem pack --patch-of: compares each file with BASE's entry of the same name
// (letter case ignored, as the library's lookup does) through the library,
// the way a host would read it, a piece at a time, so no whole file is held.
#include "patch.h"

#include <cstring>
#include <fstream>
#include <vector>

namespace zem::cli {

PatchBase::PatchBase(const std::string& path, const KeyOptions& keys) : base_(path, keys) {}

bool PatchBase::differs(const std::string& name, const std::filesystem::path& path,
                        std::uint64_t size) {
    const long index = base_.find(name);
    if (index < 0) return true;
    const inspect::EntryInfo& entry = base_.entries()[std::size_t(index)];
    if (entry.size != size) return true;

    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure{kExitUsage, utf8FromPath(path) + ": cannot be read"};
    const std::int32_t handle = base_.openEntry(std::size_t(index));
    bool same = true;
    std::vector<char> file;
    const bool read = readEntry(handle, entry.size, [&](const std::uint8_t* p, std::uint32_t n) {
        if (!same) return;
        file.resize(n);
        same = in.read(file.data(), std::streamsize(n)) && std::memcmp(file.data(), p, n) == 0;
    });
    zemClose(handle);
    if (!read) throw Failure{kExitUsage, base_.path() + ": " + entry.name + ": cannot be read"};
    return !same;
}

}  // namespace zem::cli
