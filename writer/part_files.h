// File operations for an archive written as several parts: durable
// renames, folder syncs and the removal of stale parts.  Paths are UTF-8.
#pragma once

#include <string>

namespace zem::writer {

// Renames `from` over `to` in the same folder and syncs the folder, so that
// after a crash `to` holds the old file or the new one.  Returns the error
// line, or empty.
std::string renameDurably(const std::string& from, const std::string& to);

// Syncs the folder holding `path`, so that the renames and removals made in
// it last through a crash.  Returns the error line, or empty.
std::string syncFolderOf(const std::string& path);

// Whether a regular file stands at `path`, and whether it begins with the
// archive magic.
struct FileAt {
    bool exists = false, archive = false;
};
FileAt fileAt(const std::string& path);

// Removes the file at `path`; returns the error line, or empty.
std::string removeFile(const std::string& path);

}  // namespace zem::writer
