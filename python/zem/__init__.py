"""zem: read data files from zem archives or from disk, through libzem.

A thin ctypes layer over the C interface of include/zem.h; no compiled
extension.  Typical use::

    import zem

    with zem.Archive("data.zem", keys=(0x1234, 0x5678)):
        with zem.open("levels/one.txt") as f:      # archive first, then disk
            data = f.read()
            written = f.mtime                      # aware datetime, UTC

The library is found, in this order, at the path in the ZEM_LIBRARY
environment variable; beside this package (a libzem.so* or zem.dll next to
__init__.py); where `cmake --install` put it with this package; else under the
system's name (libzem.so.0, zem.dll).  It is loaded on first use.

Errors: every failure the C library reports (it reports only -1, false or
NULL) raises zem.Error, a subclass of OSError with errno None.  Misuse of
the Python objects raises what Python's own files raise: ValueError for an
operation on a closed object or a name with a NUL byte, TypeError for a name
of the wrong type, io.UnsupportedOperation for reading a file opened for
writing and the reverse.

Names (of files, entries and archives) are str, bytes or os.PathLike.
bytes go to the library as they are.  A str is encoded in UTF-8: on POSIX
systems with surrogateescape, so names from os.listdir() go back unchanged;
on Windows the package switches the library to UTF-8 names
(zemSetNameEncoding) when it loads it, so that every file name works
whatever the ANSI code page, and a str holding a lone surrogate raises
zem.Error.  The switch holds for the whole process, C callers of the same
zem.dll included.  Archive entry names compare ignoring the case of a-z
only, and a backslash stands for a slash on POSIX.

Threads: the C library is thread safe (one process-wide lock), and so are
the module functions.  A zem.File or zem.Archive object is not made safe for
use by several threads at once, beyond what io.RawIOBase gives.
"""

import ctypes

from ._archive import Archive
from ._files import (
    WRITE_CLEAR_READONLY,
    WRITE_HIDDEN,
    WRITE_TRUNCATE,
    WRITE_VIA_TEMP,
    File,
    open,
    open_write,
)
from ._listing import ListedName, list_folder, set_loose_case_fold
from ._native import Error, encode_name, library, library_path
from ._search import (
    FOLDER_NONE,
    FOLDER_WRITE,
    Stat,
    add_loose_folder,
    remove_loose_folder,
    set_write_folder,
    stat,
)

__all__ = [
    "Archive",
    "Error",
    "FOLDER_NONE",
    "FOLDER_WRITE",
    "File",
    "ListedName",
    "Stat",
    "WRITE_CLEAR_READONLY",
    "WRITE_HIDDEN",
    "WRITE_TRUNCATE",
    "WRITE_VIA_TEMP",
    "add_loose_folder",
    "bin2text",
    "delete",
    "dump_memory_leaks",
    "library_path",
    "list_folder",
    "open",
    "open_write",
    "remove_loose_folder",
    "set_archive_first_force",
    "set_loose_case_fold",
    "set_write_folder",
    "stat",
]


def delete(name):
    """Deletes the loose file name (zemDelete); zem.Error when it cannot."""
    if not library().zemDelete(encode_name(name)):
        raise Error(f"zemDelete cannot delete {name!r}")


def set_archive_first_force():
    """From now on every open, of any caller in the process, tries the
    archives first (zemSetZemFirstForce).  It cannot be undone."""
    library().zemSetZemFirstForce()


def dump_memory_leaks(on=True):
    """Switches the unload report of unreleased archives on or off
    (zemDumpMemoryLeaks); on POSIX it goes to standard error at exit."""
    library().zemDumpMemoryLeaks(bool(on))


def bin2text(data):
    """data (bytes-like) without its carriage returns, except one in the last
    byte, as zemBin2Text removes them; returns new bytes."""
    raw = bytes(memoryview(data).cast("B"))
    if not raw:
        return b""
    if len(raw) > 0x7FFFFFFF:
        raise Error("zemBin2Text refuses more than INT32_MAX bytes")
    buffer = ctypes.create_string_buffer(raw, len(raw))
    length = library().zemBin2Text(buffer, len(raw))
    if length < 0:
        raise Error("zemBin2Text failed")
    return buffer.raw[:length]
