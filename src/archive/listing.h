// Folder listings over the registered archives and the disk (zemListFolder).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zem {

struct ListedName {
    std::string name;  // as zemOpen takes it
    std::uint32_t size = 0;
    bool inArchive = false;
};

// Collects the names under `folder` ("" for the root; '/' or '\' between
// components), each once, with the entry or file that zemOpen with
// archiveFirst would open: archives in registry order, then the disk.
// With `recursive`, the names in every folder below as well.  Sorted by
// name without regard to case or separator.  An archive's record that
// cannot be read is left out, as zemOpen passes over it; names on disk that
// cannot be examined, and folders below that cannot be read, are skipped.
// False only when the disk folder asked for cannot be read.  Takes the
// global lock only around the registry; the caller calls the host back
// after it returns.
bool collectFolder(const char* folder, bool recursive, std::vector<ListedName>& out);

}  // namespace zem
