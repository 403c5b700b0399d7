// The Io table: the operating system's functions (os.h) in the order of
// the seam's entries, and the table in force, which starts as a copy of it.
// Memory comes from the C heap on every system.
#include <cstdlib>

#include "platform/os.h"
#include "platform/platform.h"

namespace zem::platform {
namespace {

void* allocateFromHeap(std::size_t bytes) noexcept { return std::malloc(bytes); }
void releaseToHeap(void* block) noexcept { std::free(block); }

constexpr Io kSystemIo = {
    os::openRead,
    os::openWrite,
    os::read,
    os::write,
    os::readAt,
    os::seek,
    os::close,
    os::flush,
    os::lastWriteTime,
    os::fileId,
    os::nameId,
    os::remove,
    os::copy,
    os::replace,
    os::getAttributes,
    os::setAttributes,
    allocateFromHeap,
    releaseToHeap,
    os::messageBox,
    os::listFolder,
    os::statFile,
    os::readAtMost,
    os::folderId,
    os::staysInside,
#if !defined(_WIN32)
    os::folderStatus,
    os::readFolderNames,
    os::openChangeNotices,
    os::watchFolder,
    os::unwatchFolder,
    os::readChangeNotices,
    os::closeChangeNotices,
#endif
};

Io g_io = kSystemIo;

}  // namespace

Io& io() { return g_io; }
const Io& systemIo() { return kSystemIo; }

}  // namespace zem::platform
