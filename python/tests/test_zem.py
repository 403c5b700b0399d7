"""Tests of the zem Python package against the built library and tool.

ZEM_LIBRARY names the library to test and ZEM_TOOL the zem program that packs
the archives (ctest sets both; see python/CMakeLists.txt).
"""

import datetime
import io
import os
import pathlib
import random
import subprocess
import sys

import pytest

import zem

KEYS = (0x1234, 0x5678)
UTC = datetime.timezone.utc
# A fixed modification time for the packed files: 2021-03-04 05:06:07.891011 UTC.
MTIME_NS = 1614834367_891011000

CONTENTS = {
    "levels/one.txt": b"first level\r\nwith two lines\r\n",
    "big.bin": random.Random(7).randbytes(300_000),  # several blocks
    "text/repeat.txt": b"zem " * 50_000,  # compresses well
    "empty.dat": b"",
}


def make_tree(root, contents=CONTENTS):
    for name, data in contents.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        os.utime(path, ns=(MTIME_NS, MTIME_NS))
    return root


@pytest.fixture(scope="session")
def archive_path(tmp_path_factory):
    """An enciphered archive of CONTENTS, packed by the zem tool."""
    tool = os.environ.get("ZEM_TOOL")
    if not tool:
        pytest.skip("ZEM_TOOL (the zem program, to pack archives) is not set")
    base = tmp_path_factory.mktemp("packed")
    source = make_tree(base / "data")
    archive = base / "a.zem"
    subprocess.run(
        [tool, "pack", str(source), "-o", str(archive), "--keys", "0x1234,0x5678", "--encipher", "-q"],
        check=True,
    )
    return archive


@pytest.fixture
def archive(archive_path):
    with zem.Archive(archive_path, keys=KEYS) as registered:
        yield registered


@pytest.fixture
def elsewhere(tmp_path, monkeypatch):
    """A working folder with no loose copies of the packed files."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


# ------------------------------------------------------------------ reading --


@pytest.mark.parametrize("name", sorted(CONTENTS))
def test_entry_reads_back_what_was_packed(archive, elsewhere, name):
    with zem.open(name) as f:
        assert f.read() == CONTENTS[name]


@pytest.mark.parametrize(
    "name",
    ["levels/one.txt", b"levels/one.txt", pathlib.PurePosixPath("levels/one.txt"), "LEVELS/One.TXT"],
    ids=["str", "bytes", "pathlike", "other-case"],
)
def test_names_of_every_kind(archive, elsewhere, name):
    with zem.open(name) as f:
        assert f.read() == CONTENTS["levels/one.txt"]


def test_archive_first_decides_between_entry_and_loose_file(archive, elsewhere):
    (elsewhere / "levels").mkdir()
    (elsewhere / "levels/one.txt").write_bytes(b"the loose copy")
    with zem.open("levels/one.txt", archive_first=True) as f:
        assert f.read() == CONTENTS["levels/one.txt"]
    with zem.open("levels/one.txt", archive_first=False) as f:
        assert f.read() == b"the loose copy"


def test_loose_file_without_any_archive(tmp_path):
    path = tmp_path / "loose.bin"
    path.write_bytes(b"\x00\x01loose\xff")
    with zem.open(str(path), archive_first=False) as f:
        assert f.readable() and f.seekable() and not f.writable()
        assert f.read() == b"\x00\x01loose\xff"


# Each case: a list of operations, applied to a zem file and to io.BytesIO
# over the same bytes; every result must agree.
OPERATIONS = {
    "partial reads": [("read", 1), ("read", 10), ("read", 4096), ("tell",), ("read", 70_000)],
    "read past the end": [("seek", -5, 2), ("read", 100), ("read", 100), ("read", 0), ("tell",)],
    "read all from the middle": [("seek", 123_457, 0), ("read", -1), ("read", -1)],
    "seek from start": [("seek", 0, 0), ("read", 3), ("seek", 299_990, 0), ("read", 20)],
    "seek from current": [("read", 100), ("seek", 50, 1), ("read", 10), ("seek", -160, 1), ("read", 5)],
    "seek from end": [("seek", 0, 2), ("read", 1), ("seek", -300_000, 2), ("read", 8), ("tell",)],
    "seek across blocks": [("seek", 65_530, 0), ("read", 20), ("seek", 1, 0), ("read", 131_075), ("tell",)],
    "readinto": [("readinto", 10), ("readinto", 65_536), ("seek", -3, 2), ("readinto", 10), ("readinto", 10)],
    "readinto memoryview slice": [("seek", 77, 0), ("readinto_slice", 1000)],
    "buffered lines": [("buffered_lines",)],
}


def apply(stream, operation):
    kind, *args = operation
    if kind == "readinto":
        buffer = bytearray(args[0])
        count = stream.readinto(buffer)
        return count, bytes(buffer[:count])
    if kind == "readinto_slice":
        buffer = bytearray(args[0] + 20)
        count = stream.readinto(memoryview(buffer)[10 : 10 + args[0]])
        return count, bytes(buffer)
    if kind == "buffered_lines":
        return io.BufferedReader(stream, buffer_size=1000).readlines()
    return getattr(stream, kind)(*args)


@pytest.mark.parametrize("source", ["entry", "loose"])
@pytest.mark.parametrize("operations", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_reads_and_seeks_match_bytesio(archive, elsewhere, source, operations):
    data = CONTENTS["big.bin"]
    if source == "loose":
        (elsewhere / "loose.bin").write_bytes(data)
        name, archive_first = "loose.bin", False
    else:
        name, archive_first = "big.bin", True
    expected = io.BytesIO(data)
    with zem.open(name, archive_first=archive_first) as f:
        for operation in operations:
            assert apply(f, operation) == apply(expected, operation), operation


@pytest.mark.parametrize(
    "offset, whence",
    [(-1, 0), (300_001, 0), (1, 2), (-300_001, 2), (-1001, 1), (299_001, 1), (2**31, 0), (-(2**31) - 1, 1)],
)
def test_seek_outside_the_file_fails_and_keeps_the_position(archive, elsewhere, offset, whence):
    with zem.open("big.bin") as f:
        f.seek(1000)
        with pytest.raises(zem.Error):
            f.seek(offset, whence)
        assert f.tell() == 1000


def test_bad_whence(archive, elsewhere):
    with zem.open("big.bin") as f, pytest.raises(ValueError):
        f.seek(0, 3)


def test_closed_file(archive, elsewhere):
    f = zem.open("big.bin")
    f.close()
    f.close()  # a second close does nothing
    assert f.closed
    with pytest.raises(ValueError):
        f.read(1)


# ------------------------------------------------------------------- errors --


@pytest.mark.parametrize("archive_first", [True, False])
@pytest.mark.parametrize("name", ["no/such/entry.txt", "levels", ""])
def test_missing_name_raises(archive, elsewhere, name, archive_first):
    with pytest.raises(zem.Error):
        zem.open(name, archive_first=archive_first)


def test_error_is_an_oserror():
    assert issubclass(zem.Error, OSError)


@pytest.mark.parametrize("name", ["a\0b", b"a\0b"])
def test_embedded_nul_is_refused(name):
    with pytest.raises(ValueError):
        zem.open(name)


# The cipher is a XOR, so words close to the right ones can give a table that
# loads (SetKeys true) yet holds no name; words far off give one that cannot.
@pytest.mark.parametrize("keys", [(0x1234, 0x5679), (0, 0), (0x5678, 0x1234), (0xFFFFFFFF, 0xFFFFFFFF)])
def test_wrong_keys_raise_or_find_nothing(archive_path, elsewhere, keys):
    try:
        wrong = zem.Archive(archive_path, keys=keys)
    except zem.Error:
        return  # SetKeys said false: Archive released the object and raised
    with wrong, pytest.raises(zem.Error):
        zem.open("levels/one.txt")


def test_no_keys_no_names_until_set_keys(archive_path, elsewhere):
    with zem.Archive(archive_path, keys=None) as unkeyed:
        with pytest.raises(zem.Error):
            zem.open("levels/one.txt")
        unkeyed.set_keys(*KEYS)
        with zem.open("levels/one.txt") as f:
            assert f.read() == CONTENTS["levels/one.txt"]


@pytest.mark.parametrize("kind", ["missing", "not an archive"])
def test_archive_that_cannot_be_registered(tmp_path, kind):
    path = tmp_path / "x.zem"
    if kind == "not an archive":
        path.write_bytes(b"PK\x03\x04 not a zem archive at all")
    with pytest.raises(zem.Error):
        zem.Archive(path, keys=KEYS)


# ------------------------------------------------- archives held elsewhere --


@pytest.mark.parametrize("kind", ["bytes", "bytearray", "memoryview", "file object", "BytesIO"])
def test_archive_from_memory_and_file_objects(archive_path, elsewhere, kind):
    data = archive_path.read_bytes()
    if kind == "file object":
        source = open(archive_path, "rb")
    else:
        source = {"bytes": data, "bytearray": bytearray(data), "memoryview": memoryview(data),
                  "BytesIO": io.BytesIO(data)}[kind]
    with zem.Archive(source, keys=KEYS):
        for name, contents in CONTENTS.items():
            with zem.open(name) as f:
                assert f.read() == contents
    if kind == "file object":
        source.close()


def test_archive_appended_to_a_program(archive_path, elsewhere, tmp_path):
    joined = b"MZ" + bytes(1 << 20) + archive_path.read_bytes()
    program = tmp_path / "game.exe"
    program.write_bytes(joined)
    for source in (program, joined):
        with zem.Archive(source, keys=KEYS):
            with zem.open("levels/one.txt") as f:
                assert f.read() == CONTENTS["levels/one.txt"]


def test_memory_override_wins(archive_path, elsewhere, tmp_path):
    patch_tree = make_tree(tmp_path / "patch", {"levels/one.txt": b"patched"})
    patch = tmp_path / "patch.zem"
    subprocess.run([os.environ["ZEM_TOOL"], "pack", str(patch_tree), "-o", str(patch),
                    "--keys", "0x1234,0x5678", "-q"], check=True)
    with zem.Archive(archive_path, keys=KEYS), zem.Archive(patch.read_bytes(), keys=KEYS, override=True):
        with zem.open("levels/one.txt") as f:
            assert f.read() == b"patched"


def test_bytes_that_hold_no_archive(elsewhere):
    with pytest.raises(zem.Error):
        zem.Archive(b"PK\x03\x04 not a zem archive at all", keys=KEYS)


# ------------------------------------------------------------ archive life --


def test_with_releases_the_archive(archive_path, elsewhere):
    with zem.Archive(archive_path, keys=KEYS) as registered:
        with zem.open("levels/one.txt") as f:
            assert f.read(5) == b"first"
    assert registered.closed
    with pytest.raises(zem.Error):
        zem.open("levels/one.txt")
    registered.close()  # closing again does nothing


def test_references(archive_path, elsewhere):
    registered = zem.Archive(archive_path, keys=KEYS)
    assert registered.add_ref() == 2
    assert registered.release() == 1
    assert not registered.closed
    zem.open("empty.dat").close()
    assert registered.release() == 0
    assert registered.closed
    with pytest.raises(ValueError):
        registered.release()
    with pytest.raises(zem.Error):
        zem.open("empty.dat")


def test_release_detaches_files_of_its_entries(archive_path, elsewhere):
    (elsewhere / "loose.txt").write_bytes(b"loose")
    with zem.Archive(archive_path, keys=KEYS):
        entry = zem.open("big.bin")
        loose = zem.open("loose.txt", archive_first=False)
    # The release freed the entry's handle; a new open may get its number.
    other = zem.open("loose.txt", archive_first=False)
    with pytest.raises(zem.Error):
        entry.read(1)
    entry.close()  # must not close the handle `other` may have been given
    assert other.read() == b"loose"
    assert loose.read() == b"loose"
    other.close()
    loose.close()


# --------------------------------------------------------------------- time --


def test_time_of_a_loose_file(tmp_path):
    path = tmp_path / "timed.txt"
    path.write_bytes(b"x")
    with zem.open(path, archive_first=False) as f:
        when = f.mtime
    assert when.tzinfo is not None and when.utcoffset() == datetime.timedelta(0)
    expected = datetime.datetime.fromtimestamp(path.stat().st_mtime, UTC)
    assert abs(when - expected) < datetime.timedelta(milliseconds=1)


def test_exact_time_of_a_loose_file(tmp_path):
    path = make_tree(tmp_path, {"timed.txt": b"x"}) / "timed.txt"
    with zem.open(path, archive_first=False) as f:
        assert f.time() == datetime.datetime(2021, 3, 4, 5, 6, 7, 891011, UTC)
        assert f.filetime() == MTIME_NS // 100 + 116444736000000000


def test_time_of_an_entry(archive, archive_path, elsewhere):
    with zem.open("levels/one.txt") as f:
        assert f.time() == datetime.datetime(2021, 3, 4, 5, 6, 7, 891011, UTC)
        archive_time = datetime.datetime.fromtimestamp(archive_path.stat().st_mtime, UTC)
        assert abs(f.time(force_system=True) - archive_time) < datetime.timedelta(milliseconds=1)


# ------------------------------------------------------------------ writing --


@pytest.mark.parametrize(
    "flags, expected",
    [
        (zem.WRITE_TRUNCATE, b"new"),
        (0, b"new old content"),
        (zem.WRITE_TRUNCATE | zem.WRITE_VIA_TEMP, b"new"),
        (zem.WRITE_VIA_TEMP, b"new old content"),
    ],
    ids=["truncate", "overlay", "via-temp", "via-temp-overlay"],
)
def test_write(tmp_path, flags, expected):
    path = tmp_path / "out.txt"
    path.write_bytes(b"old old content")
    with zem.open_write(path, flags) as f:
        assert f.writable() and not f.readable()
        assert f.write(b"n") == 1
        assert f.write(bytearray(b"ew")) == 2
        with pytest.raises(io.UnsupportedOperation):
            f.read(1)
    assert path.read_bytes() == expected
    assert not (tmp_path / "out.txt.tmp").exists()


def test_delete(tmp_path):
    path = tmp_path / "gone.txt"
    path.write_bytes(b"x")
    zem.delete(path)
    assert not path.exists()
    with pytest.raises(zem.Error):
        zem.delete(path)


UNICODE_NAMES = ["Été/Zoë.sav", "Дмитрий.txt", "Ελληνικά.dat", "陳/設定.ini", "astral-\U0001f600.bin"]


def test_str_names_are_utf8_everywhere(tmp_path):
    # Written, listed, read and deleted through the library, found on disk by
    # Python's own (wide, on Windows) calls under the same names.
    (tmp_path / "Été").mkdir()
    (tmp_path / "陳").mkdir()
    for i, name in enumerate(UNICODE_NAMES):
        with zem.open_write(tmp_path / name, zem.WRITE_TRUNCATE | zem.WRITE_VIA_TEMP) as f:
            f.write(name.encode("utf-8"))
        assert (tmp_path / name).read_bytes() == name.encode("utf-8")
    listed = sorted(listed.name for listed in zem.list_folder(tmp_path, recursive=True))
    assert listed == sorted(f"{tmp_path}/{name}" for name in UNICODE_NAMES)
    for name in UNICODE_NAMES:
        with zem.open(tmp_path / name) as f:
            assert f.read() == name.encode("utf-8")
        zem.delete(tmp_path / name)
        assert not (tmp_path / name).exists()
    assert zem.encode_name("Zoë") == b"Zo\xc3\xab"


@pytest.mark.parametrize(
    "text, expected",
    [(b"a\r\nb\r\n", b"a\nb\n"), (b"a\r", b"a\r"), (b"\r\r\r", b"\r"), (b"", b""), (bytearray(b"x\ry"), b"xy")],
)
def test_bin2text(text, expected):
    assert zem.bin2text(text) == expected


# ----------------------------------------------------------- library lookup --

PACKAGE_DIR = pathlib.Path(zem.__file__).parent


def run_python(code, env_changes, cwd):
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_DIR.parent))
    env.update(env_changes)
    env = {k: v for k, v in env.items() if v is not None}
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True, text=True)


def test_zem_library_that_does_not_load_raises(tmp_path):
    result = run_python(
        "import zem\ntry:\n    zem.library_path()\nexcept zem.Error as e:\n    print('Error', e)\n",
        {"ZEM_LIBRARY": str(tmp_path / "nothing.so")},
        tmp_path,
    )
    assert result.stdout.startswith("Error"), result.stderr


@pytest.mark.skipif(sys.platform == "win32", reason="the copy is named for POSIX systems")
def test_library_beside_the_package(tmp_path):
    library = pathlib.Path(zem.library_path())
    copy = tmp_path / "zem"
    copy.mkdir()
    for module in PACKAGE_DIR.glob("*.py"):
        (copy / module.name).write_bytes(module.read_bytes())
    (copy / ("libzem.so" + "".join(library.suffixes[1:]))).write_bytes(library.read_bytes())
    result = run_python(
        "import zem; print(zem.library_path())",
        {"ZEM_LIBRARY": None, "PYTHONPATH": str(tmp_path)},
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert pathlib.Path(result.stdout.strip()).parent == copy


# ------------------------------------------------ listing, overrides, case --


def test_list_folder_merges_the_archive_with_the_disk(archive, elsewhere):
    (elsewhere / "levels").mkdir()
    (elsewhere / "levels" / "ONE.TXT").write_bytes(b"shadowed by the entry")
    (elsewhere / "levels" / "two.txt").write_bytes(b"loose")
    assert zem.list_folder("levels") == [
        ("levels/one.txt", len(CONTENTS["levels/one.txt"]), True),
        ("levels/two.txt", 5, False),
    ]
    names = [listed.name for listed in zem.list_folder("", recursive=True)]
    assert names == ["big.bin", "empty.dat", "levels/one.txt", "levels/two.txt", "text/repeat.txt"]
    assert zem.list_folder("nowhere") == []


def test_override_archive_wins_until_closed(archive, archive_path, elsewhere, tmp_path_factory):
    tool = os.environ["ZEM_TOOL"]
    base = tmp_path_factory.mktemp("patch")
    make_tree(base / "data", {"levels/one.txt": b"patched"})
    patch = base / "patch.zem"
    subprocess.run([tool, "pack", str(base / "data"), "-o", str(patch), "-q"], check=True)
    # Packed without key words: the default words 0, 0 read it.
    with zem.Archive(patch, override=True):
        with zem.open("LEVELS/ONE.TXT") as f:
            assert f.read() == b"patched"
    with zem.open("levels/one.txt") as f:
        assert f.read() == CONTENTS["levels/one.txt"]


@pytest.mark.skipif(sys.platform == "win32", reason="the system ignores case there")
def test_loose_case_fold_switch(elsewhere):
    (elsewhere / "Saves").mkdir()
    (elsewhere / "Saves" / "Slot.dat").write_bytes(b"saved")
    with zem.open("SAVES/SLOT.DAT") as f:
        assert f.read() == b"saved"
    zem.set_loose_case_fold(False)
    try:
        with pytest.raises(zem.Error):
            zem.open("SAVES/SLOT.DAT")
    finally:
        zem.set_loose_case_fold(True)


# ------------------------------------------------------------- search path --


def test_search_path_mounts_folders_and_stat(archive, elsewhere, tmp_path_factory):
    mod = tmp_path_factory.mktemp("mod")
    (mod / "extra.txt").write_bytes(b"from the mod folder")
    saves = tmp_path_factory.mktemp("saves")
    archive.mount("game")
    zem.add_loose_folder(mod, "mods/forest")
    zem.set_write_folder(saves)
    try:
        found = zem.stat("game/levels/one.txt")
        assert found.size == len(CONTENTS["levels/one.txt"])
        assert found.in_archive and found.archive is archive
        with zem.open("game/levels/one.txt") as f:
            assert (found.filetime, found.time) == (f.filetime(), f.time())
        with pytest.raises(zem.Error):
            zem.stat("levels/one.txt")  # no longer at the root
        loose = zem.stat("MODS/forest/extra.txt")
        assert (loose.size, loose.in_archive, loose.archive, loose.loose_folder) == (19, False, None, 0)

        with zem.open_write("slot.sav") as f:
            f.write(b"saved")
        assert (saves / "slot.sav").read_bytes() == b"saved"
        assert zem.stat("slot.sav", archive_first=False).loose_folder == zem.FOLDER_WRITE
        assert [n.name for n in zem.list_folder("mods", recursive=True)] == ["mods/forest/extra.txt"]
        with pytest.raises(zem.Error):
            zem.open_write("../escape.txt")
        with pytest.raises(zem.Error):
            archive.mount("a/../b")
        with pytest.raises(zem.Error):
            zem.add_loose_folder(elsewhere / "missing")
    finally:
        zem.set_write_folder(None)
        zem.remove_loose_folder(mod, "mods/forest")
        archive.mount("")
    with pytest.raises(zem.Error):
        zem.remove_loose_folder(mod, "mods/forest")
