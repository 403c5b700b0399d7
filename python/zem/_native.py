"""Finding and loading the zem shared library, and the C prototypes.

Nothing here is public: the package's modules call the library through
``library()``, which loads it on first use.
"""

import ctypes
import ctypes.util
import glob
import os
import sys
import threading

# The error type of the whole package lives here, beside the loader, which is
# the first thing that can fail.


class Error(OSError):
    """A zem call failed.

    The C library reports a failure only by its result (-1, false or NULL)
    and sets no error code, so ``errno`` is None; the message says which call
    failed and on what.  Being an OSError, it is caught by ``except OSError``
    together with every other input/output failure.
    """


_WINDOWS = sys.platform == "win32"
_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))

if _WINDOWS:
    _BESIDE_PATTERNS = ("zem.dll",)
    _SYSTEM_NAMES = ("zem.dll",)
elif sys.platform == "darwin":
    _BESIDE_PATTERNS = ("libzem.*dylib",)
    _SYSTEM_NAMES = ("libzem.0.dylib",)
else:
    _BESIDE_PATTERNS = ("libzem.so*",)
    _SYSTEM_NAMES = ("libzem.so.0",)


def _candidates():
    """Yields (where, path) in the order the library is looked for."""
    for pattern in _BESIDE_PATTERNS:
        for path in sorted(glob.glob(os.path.join(glob.escape(_PACKAGE_DIR), pattern))):
            yield "beside the package", path
    # `cmake --install` writes _installed.py, which names the installed
    # library relative to the installed package.
    try:
        from . import _installed
    except ImportError:
        pass
    else:
        yield "installed", os.path.normpath(os.path.join(_PACKAGE_DIR, _installed.LIBRARY))
    for name in _SYSTEM_NAMES:
        yield "system", name
    if _WINDOWS:
        # A bare DLL name is not looked for on PATH since Python 3.8;
        # find_library does look there and returns the full path.
        found = ctypes.util.find_library("zem")
        if found:
            yield "PATH", found


def _load():
    explicit = os.environ.get("ZEM_LIBRARY")
    if explicit:
        try:
            return ctypes.CDLL(explicit), explicit
        except OSError as e:
            raise Error(f"cannot load the zem library named by ZEM_LIBRARY ({explicit}): {e}") from e
    tried = []
    for where, path in _candidates():
        if where != "system" and where != "PATH" and not os.path.exists(path):
            continue
        try:
            return ctypes.CDLL(path), path
        except OSError as e:
            tried.append(f"{path} ({where}): {e}")
    raise Error("cannot find the zem library; set ZEM_LIBRARY to its path. Tried: " + "; ".join(tried))


def _declare(lib):
    """Sets the C prototypes of include/zem.h on the loaded library."""
    i32, u32, b, p, cp = ctypes.c_int32, ctypes.c_uint32, ctypes.c_bool, ctypes.c_void_p, ctypes.c_char_p
    prototypes = {
        "zemOpen": (i32, [cp, b]),
        "zemClose": (b, [i32]),
        "zemRead": (i32, [i32, p, u32]),
        "zemSeek": (i32, [i32, i32, i32]),
        "zemGetTime": (b, [i32, ctypes.POINTER(FileTime), b]),
        "zemDelete": (b, [cp]),
        "zemSetZemFirstForce": (None, []),
        "zemCreate": (p, [cp]),
        "zemArchiveAddRef": (u32, [p]),
        "zemArchiveRelease": (u32, [p]),
        "zemArchiveSetKeys": (b, [p, u32, u32]),
        "zemDumpMemoryLeaks": (None, [b]),
        "zemOpenWrite": (i32, [cp, u32]),
        "zemWrite": (i32, [i32, p, u32]),
        "zemBin2Text": (i32, [p, u32]),
        "zemCreateOverride": (p, [cp]),
        "zemSetLooseCaseFold": (None, [b]),
        "zemListFolder": (i32, [cp, b, LIST_CALLBACK, p]),
        "zemCreateFromMemory": (p, [p, ctypes.c_uint64, RELEASE_CALLBACK, p]),
        "zemCreateOverrideFromMemory": (p, [p, ctypes.c_uint64, RELEASE_CALLBACK, p]),
        "zemCreateFromReader": (p, [ctypes.POINTER(ArchiveReader)]),
        "zemCreateOverrideFromReader": (p, [ctypes.POINTER(ArchiveReader)]),
        "zemSetNameEncoding": (None, [i32]),
        "zemMountArchive": (b, [p, cp]),
        "zemAddLooseFolder": (b, [cp, cp, b]),
        "zemRemoveLooseFolder": (b, [cp, cp]),
        "zemSetWriteFolder": (b, [cp]),
        "zemStat": (b, [cp, b, ctypes.POINTER(ZemStat)]),
    }
    for name, (restype, argtypes) in prototypes.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes


# zemCreateFromMemory's release and ZemArchiveReader's close: void (*)(void* context).
RELEASE_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
# ZemArchiveReader's readAt: int32_t (*)(void* context, uint64_t offset, void* buffer, uint32_t length).
READ_AT_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_void_p, ctypes.c_uint32)


class ZemStat(ctypes.Structure):
    """ZemStat."""

    _fields_ = [
        ("size", ctypes.c_uint32),
        ("timeLow", ctypes.c_uint32),
        ("timeHigh", ctypes.c_uint32),
        ("inArchive", ctypes.c_bool),
        ("archive", ctypes.c_void_p),
        ("looseFolder", ctypes.c_int32),
    ]


class ArchiveReader(ctypes.Structure):
    """ZemArchiveReader."""

    _fields_ = [
        ("context", ctypes.c_void_p),
        ("size", ctypes.c_uint64),
        ("readAt", READ_AT_CALLBACK),
        ("close", RELEASE_CALLBACK),
    ]


# ZemListCallback: bool (*)(const char* name, uint32_t size, bool inArchive, void* context).
LIST_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_bool, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_bool, ctypes.c_void_p)


class FileTime(ctypes.Structure):
    """ZemFileTime: 100-nanosecond intervals since 1601-01-01 UTC."""

    _fields_ = [("lowDateTime", ctypes.c_uint32), ("highDateTime", ctypes.c_uint32)]


_lock = threading.Lock()
_library = None
_library_path = None


def library():
    """The loaded library with its prototypes set; loads it on first call."""
    global _library, _library_path
    if _library is None:
        with _lock:
            if _library is None:
                lib, path = _load()
                _declare(lib)
                # Names are UTF-8 here (encode_name), on Windows too, where
                # the library would otherwise read them in the ANSI code page.
                if _WINDOWS:
                    lib.zemSetNameEncoding(NAMES_UTF8)
                _library_path = path
                _library = lib
    return _library


def library_path():
    """The path (or name) the library was loaded from; loads it if needed."""
    library()
    return _library_path


# zemSetNameEncoding's ZEM_NAMES_UTF8.
NAMES_UTF8 = 1

# Bounds of the C integer types; ctypes would wrap values outside them.
INT32_MIN, INT32_MAX, UINT32_MAX = -(2**31), 2**31 - 1, 2**32 - 1


def encode_name(name):
    """A name for the C library: bytes as given; str in UTF-8 (on POSIX with
    surrogateescape, so names from os.listdir() go back unchanged; on Windows
    strictly, since the library takes UTF-8 names there, see library());
    os.PathLike through os.fspath."""
    name = os.fspath(name)
    if isinstance(name, str):
        try:
            name = name.encode("utf-8", "strict" if _WINDOWS else "surrogateescape")
        except UnicodeEncodeError as e:
            raise Error(f"name {name!r} cannot be encoded for the zem library: {e}") from e
    elif not isinstance(name, (bytes, bytearray)):
        raise TypeError(f"a name must be str, bytes or os.PathLike, not {type(name).__name__}")
    name = bytes(name)
    if b"\0" in name:
        raise ValueError("embedded null byte in name")
    return name


def decode_name(raw):
    """A name from the C library as str, the reverse of encode_name."""
    return raw.decode("utf-8", "replace" if _WINDOWS else "surrogateescape")
