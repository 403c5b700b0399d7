// The case folding's cache of folder listings (folder_cache_posix.cpp), for
// case_fold_posix.cpp.  Private to this folder; POSIX only.
//
// Every call takes the cache's own mutex.  Folder keys: "." for the working
// folder, names below it relative ("Data/Maps"), absolute ones from '/'.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/case_fold.h"
#include "platform/platform.h"

namespace zem::platform::os {

// Thrown by the cache when a folder on the way exists but could not be
// read for a reason other than permission (a read error, no descriptor
// left): nothing is then known of the name, as after a failed allocation.
struct FolderUnreadable {};

// Folds `components` in place, from index `first` on, starting in the folder
// keyed `start` whose status is `status`.  False when a component matches
// nothing (with `forCreate`: true, the rest kept as given).  A folder the
// process may not list passes the next component through as given.  Sets
// `changed` when a component took another name.  Throws std::bad_alloc and
// FolderUnreadable.
bool foldInCache(const std::string& start, const FolderStatus& status,
                 std::vector<std::string>& components, std::size_t first, bool forCreate,
                 bool& changed);

}  // namespace zem::platform::os
