// Entry names as the tool prints them and as paths under a folder it
// writes into.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zem::cli {

// `text` with control characters and bytes that are not UTF-8 written as
// \xNN, so that a name cannot add lines or drive the terminal.
std::string printable(std::string_view text);

// An entry name as a path relative to the extraction directory: its parts,
// split at both separators.  Empty with `why` set when the name must not be
// written: absolute, with a drive letter, climbing through "..", or holding
// characters no file name may hold here.
std::vector<std::string> safeParts(const std::string& name, std::string& why);
std::filesystem::path pathFromUtf8(const std::string& text);
std::string utf8FromPath(const std::filesystem::path& path);

}  // namespace zem::cli
