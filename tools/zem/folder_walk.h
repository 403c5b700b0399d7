// The walk of a folder that every command reading a tree of files uses:
// pack (with --update and --patch-of) and verify --against.
//
// Every folder is listed and every file opened once before anything else
// happens, so that a folder or file that cannot be read stops the command
// with its path and the system's reason before any output is touched, or,
// when asked (--skip-unreadable), is left out with a warning and listed.
// A walk that ended quietly at the first folder it could not list would
// make a pack of part of the tree look like a pack of all of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zem::cli {

// A path is kept in its native form: an fs::path also keeps a list of its
// components, several hundred bytes a file on a tree of many files.
struct SourceFile {
    std::filesystem::path::string_type path;
    std::string name;  // as stored: relative to the folder, '/' between parts
    std::uint64_t size = 0;
    std::uint64_t fileTime = 0;  // modification time, FILETIME count
};

struct WalkOptions {
    std::vector<std::string> excludes;  // see patterns.h; a folder matching leaves out all below
    bool skipUnreadable = false;        // go on past what cannot be read, with a warning each
    std::vector<std::filesystem::path> leaveOut;  // files never listed (the outputs to replace)
};

// A folder or file the walk could not read, left out under skipUnreadable.
struct UnreadablePath {
    std::string name;    // relative to the folder, as a SourceFile's name
    std::string reason;  // the system's
};

struct FolderWalk {
    std::vector<SourceFile> files;  // the regular files, sorted by name
    std::vector<UnreadablePath> skipped;

    // Whether `name` (letter case ignored) is or lies below a skipped path:
    // nothing is known of it, so it must not be taken as gone.
    bool unknown(const std::string& name) const;
};

// The regular files under `root`; symbolic links to files are followed,
// links to folders are not, and a link to nothing is not a file.  Throws
// Failure (kExitUsage) with the path and the system's reason for the first
// folder or file that cannot be read, unless options.skipUnreadable.
FolderWalk walkFolder(const std::filesystem::path& root, const WalkOptions& options);

// "skipped N path(s) that could not be read (--skip-unreadable): a, b" for
// a summary; empty when nothing was skipped.
std::string skippedSummary(const FolderWalk& walk);

}  // namespace zem::cli
