// Case folding of loose names on POSIX (case_fold_posix.cpp), for
// platform_posix.cpp.  Private to this folder.
#pragma once

#include <cerrno>
#include <string>

namespace zem::platform::os {

// Whether the case folding is switched on (setLooseCaseFold).
bool caseFoldOn();

// Resolves `path` ('/' between components) against the disk without regard
// to ASCII case.  Each component is looked up in the folder the components
// before it resolved to: the exact name when that folder holds it, else the
// first name in byte order that equals it but for case.  From the first
// component that matches nothing on, the rest is kept as given, so a new
// file keeps its name in the folder found (`forCreate`); without
// `forCreate` such a path names nothing and the result is false at once.
// Returns true and sets `folded` only when the result differs from `path`;
// false also when the folding is off, and false with errno ENOMEM when the
// folding could not allocate what it needs, or EIO when a folder on the way
// could not be examined or read (permission to list aside: such a folder
// passes the name through as given): then nothing is known of the name
// (foldUnknown), and the caller fails rather than take it as given.
// Callers ask only after the name as given was not found: the folding
// answers which spelling a name has on disk, never whether it exists, so a
// listing read before a file appeared cannot hide it, and an exact hit
// never pays for it.
bool foldPath(const char* path, std::string& folded, bool forCreate);

// Whether errno after a false foldPath says that nothing is known.
inline bool foldUnknown(int error) { return error == ENOMEM || error == EIO; }

}  // namespace zem::platform::os
