// What the parts of zem extract share.  extract.cpp picks the entries and
// reports the totals; extractEntries writes the files, one implementation
// per system: extract_posix.cpp (through folder descriptors, on two
// threads) and extract_windows.cpp (by path, on one thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive_access.h"
#include "commands.h"
#include "progress.h"

namespace zem::cli {

// The outcome of preparing or writing one file: refused (the archive or the
// folder's contents are in the way; the next entry is tried) or fatal (the
// destination cannot be written; the command stops).
struct Problem {
    bool fatal = false;
    std::string message;
};

// What became of the entries: files written (and their bytes), entries
// refused and entries that failed to read or to match their digest.
struct Tally {
    std::size_t written = 0, refused = 0, failed = 0;
    std::uint64_t bytes = 0;
};

// Writes `selected` (in name order) as files under options.dir, which
// exists.  Refusals and failures are reported, in entry order, as they are
// counted in `tally`; a problem that no later entry would escape throws
// Failure (kExitUsage) after the entries before it.  Every file written is
// on disk by the time it returns.
void extractEntries(InspectedArchive& archive,
                    const std::vector<const inspect::EntryInfo*>& selected,
                    const ExtractOptions& options, Progress& progress, Tally& tally);

// A name for a temporary file, unique in this process and across processes.
std::string temporaryName();
// Writes all `n` bytes at `p` to descriptor `fd`; false (errno set) when
// it cannot.
bool writeAll(int fd, const std::uint8_t* p, std::size_t n);
// The message for an entry whose bytes differ from its content digest.
std::string digestMismatch(const inspect::EntryInfo& entry);

}  // namespace zem::cli
