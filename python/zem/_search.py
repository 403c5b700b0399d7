"""The search path (mount points, loose folders, the write folder) and zem.stat."""

import collections
import ctypes
import weakref

from ._files import filetime_to_datetime
from ._native import ZemStat, Error, encode_name, library

# The Archive objects by the address of their library object, so that stat
# can name the Archive that holds an entry.
_archives = weakref.WeakValueDictionary()


def register_archive(pointer, archive):
    _archives[pointer] = archive


Stat = collections.namedtuple("Stat", "size filetime in_archive archive loose_folder")
Stat.__doc__ = """What zem.stat reports: the size a read delivers, the FILETIME count
zemGetTime gives (see Stat.time), whether it is an archive entry, the
zem.Archive holding it (None for a loose file, or an archive this package
did not create), and for a loose file the folder's place in the search
order (0 first), FOLDER_WRITE or FOLDER_NONE."""
Stat.time = property(lambda self: filetime_to_datetime(self.filetime))

FOLDER_NONE = -1
FOLDER_WRITE = -2


def stat(name, archive_first=True):
    """What zem.open(name, archive_first) would open, without opening it
    (zemStat); zem.Error when nothing holds the name."""
    out = ZemStat()
    if not library().zemStat(encode_name(name), bool(archive_first), ctypes.byref(out)):
        raise Error(f"zemStat finds nothing named {name!r}")
    archive = _archives.get(out.archive) if out.archive else None
    return Stat(out.size, out.timeHigh << 32 | out.timeLow, bool(out.inArchive), archive, out.looseFolder)


def _mount(mount_point):
    return encode_name(mount_point if mount_point is not None else "")


def add_loose_folder(folder, mount_point="", append=True):
    """Looks up relative loose names under mount_point in folder, after the
    folders added so far (append=False: before them) (zemAddLooseFolder).
    zem.Error when folder is no folder or mount_point is not valid."""
    if not library().zemAddLooseFolder(encode_name(folder), _mount(mount_point), bool(append)):
        raise Error(f"zemAddLooseFolder cannot add {folder!r} at {mount_point!r}")


def remove_loose_folder(folder, mount_point=""):
    """Removes a folder added at mount_point (zemRemoveLooseFolder)."""
    if not library().zemRemoveLooseFolder(encode_name(folder), _mount(mount_point)):
        raise Error(f"zemRemoveLooseFolder: {folder!r} is not added at {mount_point!r}")


def set_write_folder(folder):
    """Relative names written or deleted go to folder, and loose reads look
    there first (zemSetWriteFolder); None restores names as given.  The
    folder must exist."""
    if not library().zemSetWriteFolder(None if folder is None else encode_name(folder)):
        raise Error(f"zemSetWriteFolder: {folder!r} is no folder")
