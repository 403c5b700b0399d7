// zem pack --patch-of BASE: the filter that keeps only what a patch needs,
// the files whose content BASE's entries do not already hold.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_access.h"
#include "keys.h"

namespace zem::cli {

class PatchBase {
public:
    // Opens BASE with the pack's key options; throws Failure (kExitUsage)
    // when it cannot be read.
    PatchBase(const std::string& path, const KeyOptions& keys);

    // Whether the file at `path` (`size` bytes), stored as `name`, must go
    // into the patch: BASE has no entry that a lookup of `name` finds, or
    // that entry's content differs.  File times do not count.
    bool differs(const std::string& name, const std::filesystem::path& path, std::uint64_t size);

    // BASE's entries that no name of `names` finds (letter case ignored):
    // files deleted since, which a patch cannot remove from BASE.
    std::vector<std::string> dropped(const std::vector<std::string>& names);

private:
    InspectedArchive base_;
};

}  // namespace zem::cli
