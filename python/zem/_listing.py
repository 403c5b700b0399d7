"""Folder listings (zemListFolder) and the case folding of loose names."""

import collections

from ._native import LIST_CALLBACK, Error, decode_name, encode_name, library

ListedName = collections.namedtuple("ListedName", "name size in_archive")
ListedName.__doc__ = """A name zem.list_folder reports: the name as zem.open takes it, the
size of what zem.open(name, archive_first=True) opens, and whether that is
an archive entry."""


def list_folder(folder="", recursive=False):
    """The files under folder ("" for the root; '/' or '\\\\' between its parts),
    or with recursive every file below it, as a list of ListedName: each
    name once, from the first archive in search order that holds it, else
    from the disk; sorted by name ignoring case and separators.  A folder
    found nowhere gives an empty list; zem.Error when an archive or the disk
    folder cannot be read."""
    names = []

    def collect(name, size, in_archive, _context):
        names.append(ListedName(decode_name(name), size, bool(in_archive)))
        return True

    callback = LIST_CALLBACK(collect)
    if library().zemListFolder(encode_name(folder), bool(recursive), callback, None) < 0:
        raise Error(f"zemListFolder cannot list {folder!r}")
    return names


def set_loose_case_fold(on=True):
    """Switches the case folding of loose names on or off (zemSetLooseCaseFold;
    on by default).  On POSIX a name not found as given is then looked up
    ignoring the case of a-z; on Windows the system always does, and the
    switch changes nothing."""
    library().zemSetLooseCaseFold(bool(on))
