// Which entries a command works on: the names, folders and patterns given
// on its command line, less those --exclude names.
//
// A name without pattern characters selects the entry of that name or,
// when there is none, every entry under it as a folder ("dir" and "dir/"
// alike).  A pattern ('*' and '?' within one folder name, '**' across
// folders, [set]) selects the entries it matches and the entries under the
// folders it matches, so "dir/*" takes the whole of dir.  Letter case is
// ignored (ASCII, as in entry names) and '\' counts as '/'.  A name or
// pattern that selects nothing is an error naming it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "archive_access.h"

namespace zem::cli {

class Selection {
public:
    Selection(std::vector<std::string> patterns, std::vector<std::string> excludes);

    // True when the command was given no names: every entry not excluded.
    bool all() const { return patterns_.empty(); }

    // The entries selected, in the order of `entries`; throws Failure
    // (kExitUsage) naming every name or pattern that selects nothing.
    std::vector<const inspect::EntryInfo*> pick(const std::vector<inspect::EntryInfo>& entries);

    // For plain names only: the entries found through the table, without
    // reading every record; nullopt when a name is a pattern or a folder, or
    // --exclude was given, and the command has to look at every entry.
    std::optional<std::vector<inspect::EntryInfo>> lookUp(InspectedArchive& archive) const;

private:
    struct Pattern {
        std::string text;  // as given, for messages
        std::string path;  // '\' made '/', surrounding '/' removed
        bool glob = false;
        bool used = false;
    };
    bool excludedName(const std::string& path) const;
    std::vector<Pattern> patterns_;
    std::vector<std::string> excludes_;
};

// An entry name with '\' made '/' and letters upper-cased, for matching.
std::string matchPath(const std::string& name);

}  // namespace zem::cli
