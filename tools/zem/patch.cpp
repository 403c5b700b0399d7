// zem pack --patch-of: compares each file with BASE's entry of the same name
// (letter case ignored; the entry the library's lookup finds), decoded block
// by block with the library's decoders, so no whole file is held.
#include "patch.h"

#include <cstring>
#include <fstream>
#include <optional>
#include <unordered_set>
#include <vector>

#include "failure.h"
#include "keys.h"
#include "names.h"

namespace zem::cli {

PatchBase::PatchBase(const std::string& path, const KeyOptions& keys) : base_(path, keys) {}

bool PatchBase::differs(const std::string& name, const std::filesystem::path& path,
                        std::uint64_t size) {
    const std::optional<inspect::EntryInfo> entry = base_.find(name);
    if (!entry) return true;
    if (entry->size != size) return true;

    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure{kExitUsage, utf8FromPath(path) + ": cannot be read"};
    bool same = true;
    std::vector<char> file;
    const bool decoded = base_.decodeEntry(*entry, [&](const std::uint8_t* p, std::uint32_t n) {
        // An empty block has no bytes to compare (and memcmp no pointers).
        if (!same || n == 0) return;
        file.resize(n);
        same = in.read(file.data(), std::streamsize(n)) && std::memcmp(file.data(), p, n) == 0;
    });
    if (!decoded) throw Failure{kExitUsage, base_.path() + ": " + entry->name + ": cannot be read"};
    return !same;
}

std::vector<std::string> PatchBase::dropped(const std::vector<std::string>& names) {
    std::unordered_set<std::string> present;
    for (const std::string& name : names) present.insert(upperAscii(name));
    std::vector<std::string> gone;
    for (const inspect::EntryInfo& entry : base_.entries())
        if (base_.reachable(entry) && !present.count(upperAscii(entry.name)))
            gone.push_back(entry.name);
    return gone;
}

}  // namespace zem::cli
