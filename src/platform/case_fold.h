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
// Callers ask only after the name as given was not found, so an exact hit
// never pays for it.
bool foldPath(const char* path, std::string& folded, bool forCreate);

// Whether errno after a false foldPath says that nothing is known.
inline bool foldUnknown(int error) { return error == ENOMEM || error == EIO; }

// What the cached listings say of a relative `path` about to be opened for
// reading, so that a miss need not cost a failed open as well:
//   Unknown  open `path` as given (and fold it if that misses): the
//            listings do not know the folders on the way, or hold the name
//            as given, so an exact hit pays a lookup in memory and no
//            system call;
//   Absent   neither `path` nor any name equal to it but for case exists;
//   Folded   `path` does not exist as given and `folded` is its folded form.
// Only the last two check the listings against the disk, as foldPath does.
enum class Probe { Unknown, Absent, Folded };
Probe probePath(const char* path, std::string& folded);

}  // namespace zem::platform::os
