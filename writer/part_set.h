// The part set: the files an archive is written to.  One file, or, with
// Options::partLimit, whole archives of at most that many bytes each:
// `path`, then partPath(path, 1), partPath(path, 2), ...  The parts wait
// under names of their own until every one is written, then take their
// final names in order, the first one last, so that a build that fails
// leaves an earlier set as it was.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "writer/archive_layout.h"

namespace zem::writer {

// Entries go to the current part; one that takes the part past the limit
// moves to a new part, with its bytes written so far (an entry's bytes do
// not depend on where it lies, and the table records are made when its
// part is finished), and the current part is finished without it.  The
// first part stays open until the end; the others are put under waiting
// names (their final name with the first part's temporary suffix) as they
// are finished, and all take their final names in commit().  The waiting
// parts of a build that does not commit are removed.
class PartSet {
public:
    // `reserved` and `contents` (the entries' content digests, by entry,
    // each set before a part holding its entry is finished) outlive the set.
    PartSet(const std::string& path, const Options& options, const StreamHooks& hooks,
            const ReservedWords& reserved, const std::vector<Digest>& contents);
    ~PartSet();
    PartSet(const PartSet&) = delete;
    PartSet& operator=(const PartSet&) = delete;

    ArchiveOutput& first() { return first_; }
    // The part being written.
    ArchiveOutput& file() { return current_ ? *current_ : first_; }
    // The part's table records, in entry order.
    std::vector<TableRecord>& table() { return table_; }

    // Before an entry's header is written.
    void beginEntry() { entryStart_ = file().offset(); }

    // After bytes of the entry `name` were written: moves it to a new part
    // when the current one would pass the limit.  Throws when the entry
    // cannot fit in a part alone, or the set would need more than kMaxParts.
    void grew(const std::string& name);

    // Finishes the last part and puts every part in place, removing stale
    // parts of an earlier, larger set; fills the result's parts, removed
    // and unchanged.  Returns the error, or empty.
    std::string commit(WriteResult& result);

private:
    bool overLimit();
    void moveEntryToNextPart();
    std::string finishCurrent();
    std::string putWaitingInPlace();
    std::string removeStaleParts(WriteResult& result);
    std::string waitingName(std::size_t k);
    void created(const std::string& name) const;
    void settled(const std::string& name) const;

    const std::string& path_;
    const Options& options_;
    const StreamHooks& hooks_;
    const ReservedWords& reserved_;
    const std::vector<Digest>& contents_;
    ArchiveOutput first_;
    std::unique_ptr<ArchiveOutput> current_;  // the part after the first being written
    std::size_t part_ = 0;                    // the number of the part being written
    std::vector<TableRecord> table_;          // its entries, in entry order
    std::uint64_t entryStart_ = 0;            // where its last entry begins
    std::vector<std::string> waiting_;        // finished parts 1, 2, ... not yet in place
};

}  // namespace zem::writer
