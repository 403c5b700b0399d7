// zem extract: writes entries as files under a folder, safely.
//
// An entry name is untrusted input.  One that is absolute, carries a drive
// letter or has a ".." part (at either separator) is refused outright.  How
// the folders on the way are walked depends on the system (extract.h).
//
// Entries are decoded with the library's decoders through the inspection,
// which reads the archive in large windows: a lookup and a read per entry
// through zemOpen would cost more than the file's own system calls.  (zem
// verify checks that zemRead delivers the same bytes.)
//
// Each entry's decoded bytes are hashed as they are written and checked
// against its content digest (unless --no-verify) before the file gets its
// name: an entry that differs is reported and leaves no file behind.
//
// Every file is on disk (synced) before the command reports success.
//
// A file appears under its final name only once complete: an entry that
// fails to read leaves nothing behind, an interrupt removes the temporary
// file, and an existing file is replaced only with --overwrite: without it
// an entry whose name is taken is refused before it is read, and the final
// link or rename itself refuses to replace a file that appeared meanwhile.  A
// destination that cannot be written at all is reported once and ends the
// command.
#include "extract.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "archive_access.h"
#include "commands.h"
#include "failure.h"
#include "formatting.h"
#include "names.h"
#include "progress.h"
#include "select.h"

namespace zem::cli {
namespace fs = std::filesystem;

std::string digestMismatch(const inspect::EntryInfo& entry) {
    return entry.name + ": content does not match its digest; not written (--no-verify skips this)";
}

namespace {

// The entries to extract, in name order (which keeps the entries of one
// folder together), without deleted-file markers: they stand for no file.
// Entries looked up by name land in `found`, which the result points into.
std::vector<const inspect::EntryInfo*> entriesToExtract(InspectedArchive& archive,
                                                        const ExtractOptions& options,
                                                        std::vector<inspect::EntryInfo>& found) {
    Selection selection(options.names, options.excludes);
    std::vector<const inspect::EntryInfo*> selected;
    if (auto looked = selection.lookUp(archive)) {
        found = std::move(*looked);
        for (const auto& e : found) selected.push_back(&e);
    } else {
        selected = selection.pick(archive.entries());
    }
    const std::size_t markers = std::size_t(
        std::erase_if(selected, [](const inspect::EntryInfo* e) { return e->deletedMarker(); }));
    if (markers && !options.quiet)
        std::printf("%zu deleted-file marker(s) not extracted\n", markers);
    std::stable_sort(
        selected.begin(), selected.end(),
        [](const inspect::EntryInfo* a, const inspect::EntryInfo* b) { return a->name < b->name; });
    return selected;
}

// Creates the destination folder when missing.
void makeDestination(const std::string& dir) {
    const fs::path root = pathFromUtf8(dir);
    std::error_code ec;
    fs::create_directories(root, ec);
    if (!fs::is_directory(root, ec))
        throw Failure{kExitUsage, dir + ": not a folder and cannot be created" +
                                      (ec ? ": " + ec.message() : std::string())};
}

void printSummary(const Tally& tally, std::chrono::steady_clock::time_point started) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("extracted %zu file(s), %s in %.2f s", tally.written,
                humanBytes(tally.bytes).c_str(), seconds);
    if (tally.refused) std::printf(", %zu refused", tally.refused);
    if (tally.failed) std::printf(", %zu failed", tally.failed);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int runExtract(const ExtractOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    InspectedArchive archive(options.archive, options.keys);
    std::vector<inspect::EntryInfo> found;
    const std::vector<const inspect::EntryInfo*> selected =
        entriesToExtract(archive, options, found);
    makeDestination(options.dir);

    std::uint64_t total = 0;
    for (const inspect::EntryInfo* e : selected) total += e->size;
    Progress progress(options.progress, "extracting", total);
    Tally tally;
    extractEntries(archive, selected, options, progress, tally);
    progress.finish();

    if (!options.quiet) printSummary(tally, started);
    return tally.refused || tally.failed ? kExitCheckFailed : kExitOk;
}

}  // namespace zem::cli
