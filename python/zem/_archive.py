"""Archives registered with zemCreate, zemCreateFromMemory or
zemCreateFromReader."""

import ctypes
import operator
import os
import warnings

from ._files import detach_freed_handles, handles_lock
from ._native import UINT32_MAX, Error, encode_name, library
from ._search import register_archive
from ._sources import memory_arguments, reader_structure


class Archive:
    """An archive registered with the library.

    Archive(source, keys=(word0, word1)) registers the archive in source and
    loads its table with the key words (set_keys); they default to 0, 0, the
    words `zem pack` uses when given none.  keys=None registers the archive
    without loading its table: no name is found in it until set_keys().
    source is a path (str or os.PathLike: zemCreate), a binary file object
    opened for reading (read at positions, with os.pread where the system
    has it: zemCreateFromReader; the file stays open and must outlive the
    archive), or bytes or any other buffer (zemCreateFromMemory; bytes and
    writable buffers are used in place, not copied).  In every case the
    archive may also end the source, appended to a program or other bytes.
    Once registered, zem.open() finds its entries, whatever
    object opens them: the registry is process-wide, and archives are
    searched in the order they were created.  With override=True
    (zemCreateOverride) the archive goes ahead of every archive registered
    so far: a patch or mod added last wins.

    The object holds one reference to the C archive object, plus one for
    each add_ref(); release() drops one.  close(), the end of a `with` block,
    or garbage collection (with a ResourceWarning) drops those still held;
    the last release unregisters the archive and frees the handles still open
    on its entries (their zem.File objects are detached).
    """

    def __init__(self, source, keys=(0, 0), override=False):
        self._pointer = None
        self._references = 0
        lib = library()
        if isinstance(source, (str, os.PathLike)):
            self.path = source
            create = lib.zemCreateOverride if override else lib.zemCreate
            pointer = create(encode_name(source))
        elif hasattr(source, "read") and hasattr(source, "seek"):
            self.path = getattr(source, "name", "<file object>")
            create = lib.zemCreateOverrideFromReader if override else lib.zemCreateFromReader
            pointer = create(ctypes.byref(reader_structure(source)))
        else:
            self.path = "<memory>"
            create = lib.zemCreateOverrideFromMemory if override else lib.zemCreateFromMemory
            pointer = create(*memory_arguments(source))
        if not pointer:
            raise Error(f"{create.__name__}: {self.path!r} cannot be opened or holds no zem archive")
        self._pointer = pointer
        self._references = 1
        register_archive(pointer, self)
        if keys is not None:
            try:
                self.set_keys(*keys)
            except BaseException:
                self.close()
                raise

    @property
    def closed(self):
        """True once the object holds no reference any more."""
        return self._pointer is None

    def _live(self):
        if self._pointer is None:
            raise ValueError(f"archive {self.path!r} is released")
        return self._pointer

    def set_keys(self, word0, word1):
        """Loads the table with the host's two key words (zemArchiveSetKeys);
        may be called again with other words.  zem.Error when the header or
        the table cannot be read, as with wrong words; no name is found in the
        archive then."""
        word0, word1 = operator.index(word0), operator.index(word1)
        for word in (word0, word1):
            if not 0 <= word <= UINT32_MAX:
                raise ValueError(f"key word {word:#x} does not fit 32 bits")
        if not library().zemArchiveSetKeys(self._live(), word0, word1):
            raise Error(f"zemArchiveSetKeys: the table of {self.path!r} cannot be read with these keys")

    def mount(self, mount_point=""):
        """Makes the archive's names appear under mount_point ("" is the
        root) (zemMountArchive); zem.Error for an invalid mount point."""
        if not library().zemMountArchive(self._live(), encode_name(mount_point)):
            raise Error(f"zemMountArchive: {mount_point!r} is no valid mount point")

    def add_ref(self):
        """Adds a reference (zemArchiveAddRef); returns the new count."""
        count = library().zemArchiveAddRef(self._live())
        self._references += 1
        return count

    def release(self):
        """Drops one reference (zemArchiveRelease); returns the new count.
        When this object holds no more, it is closed."""
        pointer = self._live()
        with handles_lock:
            self._references -= 1
            if self._references == 0:
                self._pointer = None
            count = library().zemArchiveRelease(pointer)
            if count == 0:
                detach_freed_handles()
        return count

    def close(self):
        """Drops every reference this object still holds.  Safe to repeat."""
        while self._pointer is not None:
            self.release()

    def __enter__(self):
        self._live()
        return self

    def __exit__(self, *exc_info):
        self.close()

    def __del__(self):
        if getattr(self, "_pointer", None) is not None:
            try:
                warnings.warn(f"unclosed zem.Archive {self.path!r}", ResourceWarning, source=self)
                self.close()
            except Exception:  # at interpreter exit the modules may be gone
                pass

    def __repr__(self):
        state = "released" if self.closed else f"references={self._references}"
        return f"<zem.Archive path={self.path!r} {state}>"
