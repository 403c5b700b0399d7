// Selection of entries by name, folder and pattern (see select.h).
#include "select.h"

#include <unordered_set>

#include "archive_access.h"
#include "failure.h"
#include "patterns.h"

namespace zem::cli {

// Selection patterns and entry names both pass through here, so pick() can compare them byte for
// byte.
std::string matchPath(const std::string& name) {
    std::string path = name;
    for (char& c : path) c = c == '\\' ? '/' : char(upperAscii(std::uint8_t(c)));
    return path;
}

namespace {

bool isGlob(const std::string& text) { return text.find_first_of("*?[") != std::string::npos; }

// `path` itself or a folder above it matches the glob.
bool globSelects(const std::string& glob, const std::string& path) {
    // For "A/B/C.TXT" this tries "A", then "A/B", then the whole path: at the last step end is
    // npos, and substr takes everything.
    for (std::size_t end = path.find('/');; end = path.find('/', end + 1)) {
        if (globMatch(glob, std::string_view(path).substr(0, end))) return true;
        if (end == std::string::npos) return false;
    }
}

}  // namespace

Selection::Selection(std::vector<std::string> patterns, std::vector<std::string> excludes)
    : excludes_(std::move(excludes)) {
    for (std::string& text : patterns) {
        // The text is kept as typed for messages, while path is trimmed for matching: ".\dir\"
        // becomes "DIR". The size check leaves a lone "/" in place.
        Pattern p;
        p.text = text;
        p.path = matchPath(text);
        while (p.path.size() > 1 && p.path.back() == '/') p.path.pop_back();
        while (p.path.starts_with("./")) p.path.erase(0, 2);
        p.glob = isGlob(p.path);
        patterns_.push_back(std::move(p));
    }
}

bool Selection::excludedName(const std::string& path) const {
    return !excludes_.empty() && excluded(path, excludes_);
}

// Works in two passes over the patterns: the first marks those that match while collecting
// entries, the second reports those left unmarked. The result points into `entries`, which must
// outlive it unchanged.
std::vector<const inspect::EntryInfo*> Selection::pick(
    const std::vector<inspect::EntryInfo>& entries) {
    std::vector<const inspect::EntryInfo*> picked;
    // Plain names that are entries select those entries only.
    std::unordered_set<std::string> names;
    if (!patterns_.empty()) {
        // Names are gathered before exclusion, so a name whose entry is excluded still means that
        // entry and not a folder.
        for (const inspect::EntryInfo& e : entries) names.insert(matchPath(e.name));
    }
    for (const inspect::EntryInfo& e : entries) {
        const std::string path = matchPath(e.name);
        bool selected = patterns_.empty();
        // The loop goes on after a match, because each pattern that matches needs its own used
        // mark.
        for (Pattern& p : patterns_) {
            bool match;
            if (p.glob)
                match = globSelects(p.path, path);
            else if (names.count(p.path))
                match = path == p.path;
            else
                match = path.size() > p.path.size() && path.starts_with(p.path) &&
                        path[p.path.size()] == '/';
            if (match) {
                // Set before --exclude is applied: a pattern whose matches are all excluded is not
                // reported as unmatched.
                p.used = true;
                selected = true;
            }
        }
        if (selected && !excludedName(path)) picked.push_back(&e);
    }
    std::string unmatched;
    std::size_t count = 0;
    for (const Pattern& p : patterns_) {
        if (p.used) continue;
        unmatched += (count++ ? ", '" : "'") + p.text + "'";
    }
    if (count)
        throw Failure{kExitUsage,
                      (count == 1 ? "no entry matches " : "no entries match ") + unmatched};
    return picked;
}

// All or nothing: one name that cannot be looked up discards the rest, and the caller falls back
// to pick(). Entries come in the order of the names given.
std::optional<std::vector<inspect::EntryInfo>> Selection::lookUp(InspectedArchive& archive) const {
    if (patterns_.empty() || !excludes_.empty()) return std::nullopt;
    std::vector<inspect::EntryInfo> found;
    for (const Pattern& p : patterns_) {
        if (p.glob) return std::nullopt;
        std::optional<inspect::EntryInfo> entry = archive.find(p.text);
        // The name may be a folder or a mistake; pick() tells which and throws for the latter.
        if (!entry) return std::nullopt;
        found.push_back(std::move(*entry));
    }
    return found;
}

}  // namespace zem::cli
