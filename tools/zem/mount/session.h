// The FUSE side of zem mount: a Tree and its EntryReads served through
// libfuse 3's low-level interface, on several threads, until the folder is
// unmounted (fusermount3 -u) or the process is told to stop (Ctrl-C,
// SIGTERM, SIGHUP), which unmounts it.  The only file that includes
// libfuse's headers.
#pragma once

#include <string>

#include "mount/entry_reads.h"
#include "mount/tree.h"

namespace zem::cli::mount {

struct SessionOptions {
    std::string mountpoint;  // absolute
    bool foreground = false;
    // Descriptor of the folder to work in once in the background (fuse's
    // daemonizing moves the process to "/").
    int workFolder = -1;
};

// Mounts, serves and unmounts.  Returns the exit status; throws Failure
// when the folder cannot be mounted.
int serve(const Tree& tree, EntryReads& reads, const SessionOptions& options);

}  // namespace zem::cli::mount
