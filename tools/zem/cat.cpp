// zem cat: entries' contents on standard output, read through zemOpen and
// zemRead as a host reads them, each checked against its content digest.
#include <algorithm>
#include <cstdio>

#include "archive_access.h"
#include "commands.h"
#include "select.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace zem::cli {

int runCat(const CatOptions& options) {
    // Each entry is checked against its own item of the digest record: the
    // record of a large archive is not read whole for a few entries.
    InspectedArchive archive(options.archive, options.keys, false);
    Selection selection(options.names, options.excludes);
    std::vector<inspect::EntryInfo> entries;
    if (auto found = selection.lookUp(archive)) {
        entries = std::move(*found);
    } else {
        for (const inspect::EntryInfo* e : selection.pick(archive.entries())) entries.push_back(*e);
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.name < b.name; });
    }

#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    // Block by block: memory stays small whatever the entry's size.  A
    // damaged entry ends the output where it stops decoding, with an error;
    // one whose bytes differ from its content digest ends it after them, with
    // an error and exit status 1 (the bytes are out by then: a caller that
    // keeps the output checks the status).
    for (const inspect::EntryInfo& entry : entries) {
        if (entry.deletedMarker())
            throw Failure{kExitUsage, entry.name + ": recorded as deleted: no file to show"};
        const std::int32_t handle = archive.openEntry(entry);
        ContentCheck check = archive.contentCheck(entry);
        bool written = true;
        const bool read =
            readEntry(handle, entry.size, [&](const std::uint8_t* p, std::uint32_t n) {
                written = written && std::fwrite(p, 1, n, stdout) == n;
                if (!options.noVerify) check.update(p, n);
            });
        zemClose(handle);
        if (!written || std::fflush(stdout) != 0)
            throw Failure{kExitUsage, "standard output: " + systemReason()};
        if (!read)
            throw Failure{kExitCheckFailed, entry.name + ": the entry cannot be read in full"};
        if (!options.noVerify && !check.matches())
            throw Failure{kExitCheckFailed, entry.name +
                                                ": content does not match its digest (--no-verify "
                                                "skips this)"};
    }
    return kExitOk;
}

}  // namespace zem::cli
