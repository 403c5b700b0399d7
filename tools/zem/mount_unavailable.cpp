// zem mount in a build without libfuse 3 (Windows, or Linux without
// libfuse3-dev): the command is there, and says in one line why it cannot
// run.  The build with FUSE uses mount/mount.cpp instead.
#include "commands.h"
#include "failure.h"

namespace zem::cli {

int runMount(const MountOptions&) {
    throw Failure{kExitUsage,
                  "mount: FUSE is not available in this build (Linux with libfuse 3 "
                  "only)"};
}

}  // namespace zem::cli
