// The part set (part_set.h): cutting an archive into parts between entries,
// the parts' waiting names, and putting a finished set in place.
#include "writer/part_set.h"

#include <cstdio>
#include <stdexcept>

#include "writer/part_files.h"

namespace zem::writer {

std::string partPath(const std::string& path, std::size_t k) {
    char number[24];
    std::snprintf(number, sizeof number, ".%03zu", k);
    // The extension is what follows the last dot of the file name, if any.
    const std::size_t slash = path.find_last_of("/\\");
    const std::size_t dot = path.rfind('.');
    const bool extension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    if (!extension) return path + number;
    return path.substr(0, dot) + number + path.substr(dot);
}

PartSet::PartSet(const std::string& path, const Options& options, const StreamHooks& hooks,
                 const ReservedWords& reserved, const std::vector<Digest>& contents)
    : path_(path),
      options_(options),
      hooks_(hooks),
      reserved_(reserved),
      contents_(contents),
      first_(path) {}

PartSet::~PartSet() {
    for (const std::string& name : waiting_) {
        removeFile(name);
        settled(name);
    }
}

void PartSet::grew(const std::string& name) {
    if (!overLimit()) return;
    const auto cannotFit = [&] {
        return std::runtime_error("entry \"" + name + "\" cannot fit in an archive of " +
                                  std::to_string(options_.partLimit) + " bytes");
    };
    if (table_.size() == 1) throw cannotFit();
    if (part_ + 1 >= kMaxParts)
        throw std::runtime_error("the archive would need more than " + std::to_string(kMaxParts) +
                                 " parts of at most " + std::to_string(options_.partLimit) +
                                 " bytes");
    moveEntryToNextPart();
    // Alone in a part, its bytes so far may still pass the limit.
    if (overLimit()) throw cannotFit();
}

std::string PartSet::commit(WriteResult& result) {
    if (std::string bad = finishCurrent(); !bad.empty()) return bad;
    if (hooks_.committing) hooks_.committing();
    if (std::string bad = putWaitingInPlace(); !bad.empty()) return bad;
    // Parts of an earlier, larger set go before the first part is
    // replaced: a set whose first part is new has no stale ones.
    if (std::string bad = removeStaleParts(result); !bad.empty()) return bad;
    const std::string temporary = first_.output().temporaryPath();
    if (std::string bad = first_.output().commit(); !bad.empty()) return bad;
    settled(temporary);
    result.parts.assign(1, path_);
    result.unchanged = first_.output().leftAlone();
    for (std::size_t k = 1; k <= part_; ++k) result.parts.push_back(partPath(path_, k));
    return {};
}

bool PartSet::overLimit() {
    return options_.partLimit != 0 && archiveSizeFor(file().offset() - kEntriesStart, table_.size(),
                                                     options_) > options_.partLimit;
}

// Copies the last entry's bytes so far into a new part, cuts them off the
// current part and finishes that without the entry.
void PartSet::moveEntryToNextPart() {
    auto next = std::make_unique<ArchiveOutput>(waitingName(part_ + 1));
    if (!next->good()) throw std::runtime_error(next->error());
    created(next->output().temporaryPath());

    ArchiveOutput& from = file();
    const std::uint64_t start = entryStart_, end = from.offset();
    std::vector<std::uint8_t> buffer;
    for (std::uint64_t at = start; at < end;) {
        buffer.resize(std::size_t(std::min<std::uint64_t>(end - at, 1u << 20)));
        if (!from.output().readAt(at, buffer.data(), buffer.size()))
            throw std::runtime_error(from.error());
        next->write(buffer);
        at += buffer.size();
        if (hooks_.poll) hooks_.poll();  // an entry near the limit moves for a while
    }
    if (!next->good()) throw std::runtime_error(next->error());
    TableRecord moved = table_.back();
    table_.pop_back();
    moved.entryOffset = std::uint32_t(moved.entryOffset - start + kEntriesStart);
    moved.dataOffset = std::uint32_t(moved.dataOffset - start + kEntriesStart);
    if (!from.output().truncate(start)) throw std::runtime_error(from.error());
    if (std::string bad = finishCurrent(); !bad.empty()) throw std::runtime_error(bad);

    table_.assign(1, moved);
    entryStart_ = kEntriesStart;
    current_ = std::move(next);
    ++part_;
}

// Finishes the current part; one after the first goes to its waiting name.
std::string PartSet::finishCurrent() {
    ArchiveOutput& part = file();
    if (std::string bad = finishPart(part, table_, contents_, options_, reserved_, part_);
        !bad.empty())
        return bad;
    if (part_ == 0) return {};
    const std::string temporary = part.output().temporaryPath();
    waiting_.push_back(part.output().finalPath());
    created(waiting_.back());
    if (std::string bad = part.output().commit(); !bad.empty()) return bad;
    settled(temporary);
    return {};
}

// Parts 1, 2, ... take their final names, in order.
std::string PartSet::putWaitingInPlace() {
    for (std::size_t k = 1; k <= part_; ++k) {
        if (std::string bad = renameDurably(waiting_.front(), partPath(path_, k)); !bad.empty())
            return bad;
        settled(waiting_.front());
        waiting_.erase(waiting_.begin());
    }
    return {};
}

// Removes the consecutive parts after the last one written that begin with
// the archive magic; only a build that may cut looks for them.
std::string PartSet::removeStaleParts(WriteResult& result) {
    if (options_.partLimit == 0) return {};
    for (std::size_t k = part_ + 1;; ++k) {
        const std::string stale = partPath(path_, k);
        if (!fileAt(stale).archive) break;
        if (std::string bad = removeFile(stale); !bad.empty()) return bad;
        result.removed.push_back(stale);
    }
    if (result.removed.empty()) return {};
    return syncFolderOf(path_);
}

std::string PartSet::waitingName(std::size_t k) {
    const std::string& temporary = first_.output().temporaryPath();
    return partPath(path_, k) + temporary.substr(std::min(path_.size(), temporary.size()));
}

void PartSet::created(const std::string& name) const {
    if (hooks_.created) hooks_.created(name);
}

void PartSet::settled(const std::string& name) const {
    if (hooks_.settled) hooks_.settled(name);
}

}  // namespace zem::writer
