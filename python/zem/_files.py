"""File objects over zem handles: reading (zemOpen) and writing (zemOpenWrite)."""

import ctypes
import datetime
import io
import threading
import weakref

from ._native import INT32_MAX, INT32_MIN, UINT32_MAX, Error, FileTime, encode_name, library

# Flags of open_write(): ZEM_WRITE_* in zem.h, the module's name standing
# for the prefix, as it does for FOLDER_NONE and FOLDER_WRITE.
WRITE_HIDDEN = 0x00000001
WRITE_VIA_TEMP = 0x00000100
WRITE_TRUNCATE = 0x00010000
WRITE_CLEAR_READONLY = 0x00100000

_FILETIME_EPOCH = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)

# The files that are open, so that the last release of an archive can detach
# those whose handles it freed (see detach_freed_handles).  The lock covers
# an open and its registration, and a release and its probe.
handles_lock = threading.RLock()
_open_files = weakref.WeakSet()


def filetime_to_datetime(value):
    """A FILETIME count (100 ns since 1601-01-01 UTC) as an aware datetime."""
    try:
        return _FILETIME_EPOCH + datetime.timedelta(microseconds=value // 10)
    except OverflowError as e:
        raise Error(f"file time {value} is outside what datetime can hold") from e


class File(io.RawIOBase):
    """A file opened through zem: a loose file on disk or an archive entry.

    Made by zem.open() (reading) or zem.open_write() (writing); a raw,
    unbuffered binary stream (wrap it in io.BufferedReader for buffering).
    Reads and seeks go straight to zemRead and zemSeek: positions and sizes
    are 32-bit, and a read handle cannot seek outside 0..size (zem.Error).

    Close files before the last release of the archive they come from: the
    release frees their handles.  Such a file is then detached: it stays
    open as an object, but every operation raises zem.Error.

    Like other raw streams, one object is not meant to be used by several
    threads at once; the C library itself is thread safe.
    """

    def __init__(self, handle, name, writing):
        super().__init__()
        self._handle = handle
        self._writing = writing
        self._detached = False
        self.name = name
        self.mode = "wb" if writing else "rb"

    # ------------------------------------------------------------ state --
    @property
    def handle(self):
        """The zem handle number (reused by later opens once closed)."""
        return self._handle

    def _live(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")
        if self._detached:
            raise Error(f"{self.name!r}: its archive was released, the handle is gone")
        return self._handle

    def readable(self):
        self._live()
        return not self._writing

    def writable(self):
        self._live()
        return self._writing

    def seekable(self):
        self._live()
        return True

    def close(self):
        """Closes the handle.  For a WRITE_VIA_TEMP file this commits the
        temporary file; zem.Error when that (or the close) fails.  The object
        is closed afterwards either way."""
        if self.closed:
            return
        try:
            if not self._detached:
                with handles_lock:
                    _open_files.discard(self)
                    ok = library().zemClose(self._handle)
                if not ok:
                    raise Error(f"zemClose failed for {self.name!r}")
        finally:
            super().close()

    def _detach(self):
        self._detached = True
        _open_files.discard(self)

    # ---------------------------------------------------------- reading --
    def readinto(self, buffer):
        handle = self._live()
        if self._writing:
            raise io.UnsupportedOperation("not readable")
        view = memoryview(buffer).cast("B")
        length = min(len(view), INT32_MAX)
        if length == 0:
            return 0
        if view.readonly:
            raise TypeError("readinto() needs a writable buffer")
        target = (ctypes.c_char * length).from_buffer(view)
        try:
            count = library().zemRead(handle, target, length)
        finally:
            # Ends the buffer export now, so that the caller may resize it.
            del target
            view.release()
        if count < 0:
            raise Error(f"zemRead failed on {self.name!r}")
        return count

    def readall(self):
        """Reads from the position to the end in one call where it can."""
        handle = self._live()
        if self._writing:
            raise io.UnsupportedOperation("not readable")
        lib = library()
        position = lib.zemSeek(handle, 0, 1)
        end = lib.zemSeek(handle, 0, 2)
        if position < 0 or end < 0 or lib.zemSeek(handle, position, 0) < 0:
            return super().readall()
        data = bytearray(max(end - position, 0))
        count = self.readinto(data) if data else 0
        del data[count:]
        # Anything the size did not announce (a loose file that grew) too.
        rest = super().readall()
        return bytes(data + rest) if rest else bytes(data)

    # ---------------------------------------------------------- writing --
    def write(self, data):
        handle = self._live()
        if not self._writing:
            raise io.UnsupportedOperation("not writable")
        view = memoryview(data).cast("B")
        lib = library()
        for start in range(0, len(view), INT32_MAX):
            part = view[start : start + INT32_MAX]
            if isinstance(data, bytes) and len(part) == len(data):
                source = data  # ctypes passes a bytes object's own buffer
            elif part.readonly:
                source = part.tobytes()
            else:
                source = (ctypes.c_char * len(part)).from_buffer(part)
            if lib.zemWrite(handle, source, len(part)) != len(part):
                raise Error(f"zemWrite failed on {self.name!r}")
        return len(view)

    # --------------------------------------------------------- position --
    def seek(self, offset, whence=io.SEEK_SET):
        handle = self._live()
        if whence not in (io.SEEK_SET, io.SEEK_CUR, io.SEEK_END):
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        offset = int(offset)
        if not INT32_MIN <= offset <= INT32_MAX:
            raise Error(f"seek offset {offset} does not fit zem's 32-bit positions")
        position = library().zemSeek(handle, offset, whence)
        if position < 0:
            raise Error(f"zemSeek({offset}, {whence}) failed on {self.name!r}")
        return position

    def tell(self):
        return self.seek(0, io.SEEK_CUR)

    def truncate(self, size=None):
        raise io.UnsupportedOperation("truncate")

    # ------------------------------------------------------------- time --
    def filetime(self, force_system=False):
        """The time as the C library gives it: a FILETIME count (100 ns
        since 1601-01-01 UTC).  See time()."""
        handle = self._live()
        value = FileTime()
        if not library().zemGetTime(handle, ctypes.byref(value), bool(force_system)):
            raise Error(f"zemGetTime failed on {self.name!r}")
        return (value.highDateTime << 32) | value.lowDateTime

    def time(self, force_system=False):
        """The last-write time of a loose file, or the time recorded for an
        archive entry (with force_system: the archive file's own time), as a
        timezone-aware datetime in UTC (to the microsecond)."""
        return filetime_to_datetime(self.filetime(force_system))

    @property
    def mtime(self):
        """time() as a property."""
        return self.time()

    def __repr__(self):
        state = "closed" if self.closed else f"handle={self._handle}"
        return f"<zem.File name={self.name!r} mode={self.mode!r} {state}>"


def open(name, archive_first=True):  # noqa: A001 - the module's own open
    """Opens name for reading and returns a zem.File.

    With archive_first (or after set_archive_first_force()) the registered
    archives are tried before the disk, otherwise the disk first.  zem.Error
    when neither has the name.  See encode_name for how str names are passed.
    """
    raw = encode_name(name)
    with handles_lock:
        handle = library().zemOpen(raw, bool(archive_first))
        if handle < 0:
            raise Error(f"zemOpen: {name!r} is neither a loose file nor an archive entry")
        file = File(handle, name, writing=False)
        _open_files.add(file)
    return file


def open_write(name, flags=WRITE_TRUNCATE):
    """Opens name on disk for writing and returns a writable zem.File.

    flags combines WRITE_TRUNCATE (the default: start empty, like
    open(name, "wb"); without it the old bytes are written over from offset
    0), WRITE_VIA_TEMP (write "<name>.tmp", which replaces name atomically
    at close), WRITE_HIDDEN and WRITE_CLEAR_READONLY, as zemOpenWrite does.
    """
    flags = int(flags)
    if not 0 <= flags <= UINT32_MAX:
        raise ValueError(f"flags {flags:#x} do not fit 32 bits")
    raw = encode_name(name)
    with handles_lock:
        handle = library().zemOpenWrite(raw, flags)
        if handle < 0:
            raise Error(f"zemOpenWrite cannot open {name!r}")
        file = File(handle, name, writing=True)
        _open_files.add(file)
    return file


def detach_freed_handles():
    """After the last release of an archive: detaches every open file whose
    handle the release freed, so that it cannot later read or close a handle
    number that a newer open was given.  Called with handles_lock held."""
    lib = library()
    for file in list(_open_files):
        if not file.closed and lib.zemSeek(file._handle, 0, 1) < 0:
            file._detach()
