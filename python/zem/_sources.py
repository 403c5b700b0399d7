"""The bytes of an archive that Python holds: a buffer (zemCreateFromMemory)
or a file object read at positions (zemCreateFromReader).

The library uses them until the archive's last reference goes, which may be
after the Archive object is gone (a read still running then), so what they
need is kept here under a token until the library calls release or close
with it, exactly once."""

import ctypes
import itertools
import os
import threading

from ._native import READ_AT_CALLBACK, RELEASE_CALLBACK, ArchiveReader

_kept = {}
_tokens = itertools.count(1)
_kept_lock = threading.Lock()


def _keep(item):
    with _kept_lock:
        token = next(_tokens)
        _kept[token] = item
    return token


@RELEASE_CALLBACK
def _give_back(context):
    with _kept_lock:
        _kept.pop(context, None)


def memory_arguments(data):
    """The arguments of zemCreateFromMemory for a buffer: bytes and writable
    buffers are lent without a copy (a bytearray cannot be resized while
    the archive uses it); other read-only buffers are copied once."""
    view = memoryview(data).cast("B")
    if view.readonly:
        held = data if isinstance(data, bytes) else bytes(view)
        address = ctypes.cast(ctypes.c_char_p(held), ctypes.c_void_p).value
    else:
        held = (ctypes.c_char * len(view)).from_buffer(view)
        address = ctypes.addressof(held)
    return address, len(view), _give_back, _keep((view, held))


def _positioned_reader(file):
    """read_at(offset, length) for a file object: os.pread on its descriptor
    where the system has it (threads read side by side), else seek and read
    under a lock."""
    try:
        descriptor = file.fileno()
    except (AttributeError, OSError, ValueError):
        descriptor = None
    if descriptor is not None and hasattr(os, "pread"):
        return (lambda offset, length: os.pread(descriptor, length, offset)), os.fstat(descriptor).st_size
    lock = threading.Lock()

    def read_at(offset, length):
        with lock:
            file.seek(offset)
            return file.read(length)

    with lock:
        size = file.seek(0, os.SEEK_END)
    return read_at, size


def reader_structure(file):
    """A ZemArchiveReader over a binary file object opened for reading.  The
    file stays open: it belongs to the caller."""
    read, size = _positioned_reader(file)

    def read_at(context, offset, buffer, length):
        try:
            data = read(offset, length)
            if not data or len(data) > length:
                return -1
            ctypes.memmove(buffer, data, len(data))
            return len(data)
        except BaseException:  # nothing may cross back into C
            return -1

    callback = READ_AT_CALLBACK(read_at)
    return ArchiveReader(_keep((file, callback)), size, callback, _give_back)
