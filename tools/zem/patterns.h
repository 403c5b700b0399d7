// Glob patterns: what --exclude matches against entry and file paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zem::cli {

// Matches a relative path ('/' between folders) against an --exclude
// pattern: '*' and '?' within one folder name, '**' across folders, [set],
// ASCII letter case ignored as in entry names.  A pattern without '/' is
// tried on every folder and file name.
bool excluded(const std::string& relative, const std::vector<std::string>& patterns);
// The glob match itself: the whole of `text` against `pattern`.
bool globMatch(std::string_view pattern, std::string_view text);

}  // namespace zem::cli
