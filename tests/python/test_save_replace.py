"""Saves replace their target whole: killed, failed or full-disk saves leave the old file (and at most hidden files
the next save removes), maps of it keep their values, and the new file keeps the old one's permission bits and links."""
import contextlib
import ctypes
import errno
import json
import os
import pathlib
import platform
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np
import pytest

import quarn
from conftest import access_acl, as_user, held_capabilities, outcome_of, try_to_read

# Noise compresses badly, so every format writes megabytes and a kill can land inside the writing.
SHAPE = (128, 128, 64)


def noise(shape=SHAPE, seed=0):
    return np.random.default_rng(seed).integers(0, 4000, shape).astype(np.float32)


# How each format is written and read back; convert_to_mgzip reads the image from a .nii.gz input.
LOADERS = {
    "a.nii": quarn.load,
    "a.nii.gz": quarn.load,
    "a.mgz": quarn.load_mgzip,
    "a.jvol": quarn.load_jvol,
}


def save(kind, target, image, source):
    if kind == "save_mgzip":
        quarn.save_mgzip(image, target)
    elif kind == "convert_to_mgzip":
        quarn.convert_to_mgzip(source, target)
    elif kind == "save_jvol":
        quarn.save_jvol(image, target, lossless=True)
    else:
        image.save(target)


CASES = [  # kind, target name
    ("save", "a.nii"),
    ("save", "a.nii.gz"),
    ("save_mgzip", "a.mgz"),
    ("convert_to_mgzip", "a.mgz"),
    ("save_jvol", "a.jvol"),
]

# The child saves the two images over the target in turn until it is killed.
SAVE_LOOP = textwrap.dedent("""
    import sys
    import quarn
    sys.path.insert(0, sys.argv[1])
    from test_save_replace import save
    kind, target, sources = sys.argv[2], sys.argv[3], sys.argv[4:]
    images = [quarn.load(s) for s in sources]
    print("ready", flush=True)
    for i in range(10 ** 9):
        save(kind, target, images[i % 2], sources[i % 2])
""")


def hidden_files_of(name, directory):
    """The hidden names a save of `name` gives its new file before renaming it over the target: one of six letters,
    and the one it renames from, of 16 hex digits."""
    pattern = re.compile(r"\.%s\.quarn-([A-Za-z0-9]{6}|[0-9a-f]{16})" % re.escape(name))
    return {entry for entry in os.listdir(directory) if pattern.fullmatch(entry)}


def new_file_of(pid, directory, known):
    """The size of a file the process has open in the directory other than the known ones (its new file,
    named or not), or None."""
    fds = f"/proc/{pid}/fd"
    try:
        names = os.listdir(fds)
    except OSError:
        return None
    for fd in names:
        try:
            link = os.readlink(f"{fds}/{fd}")
            if os.path.dirname(link) == directory and os.path.basename(link) not in known:
                return os.stat(f"{fds}/{fd}").st_size
        except OSError:
            continue
    return None


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """Two noise images as .nii (what the savers read) and .nii.gz (what the conversion reads)."""
    directory = tmp_path_factory.mktemp("sources")
    out = []
    for seed in (1, 2):
        values = noise(seed=seed)
        image = quarn.NiftiImage(values)
        nii, gz = str(directory / f"{seed}.nii"), str(directory / f"{seed}.nii.gz")
        image.save(nii)
        image.save(gz)
        out.append((values, nii, gz))
    return out


def saved_once(tmp_path, sources, kind, name):
    """The directory, the target saved from the first source, and the inputs of the kind's saves."""
    directory = str(tmp_path)
    target = os.path.join(directory, name)
    inputs = [gz if kind == "convert_to_mgzip" else nii for _, nii, gz in sources]
    save(kind, target, quarn.load(inputs[0]), inputs[0])
    return directory, target, inputs


@contextlib.contextmanager
def save_loop(kind, target, inputs):
    """A child saving the inputs over the target in turn, ready to be killed by the body."""
    child = subprocess.Popen([sys.executable, "-c", SAVE_LOOP, os.path.dirname(__file__), kind, target, *inputs],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        yield child
    finally:
        child.kill()
        child.wait()
    assert child.returncode == -signal.SIGKILL, child.stderr.read()


# Kill points: the new file just opened, half written, wholly written, and a plain delay. A kill that lands between
# the naming of the new file and the rename leaves its hidden file, which the next save removes.
@pytest.mark.parametrize("kind, name", CASES)
def test_killed_save_leaves_the_old_file_or_the_new_one_and_nothing_the_next_save_keeps(tmp_path, sources, kind,
                                                                                         name):
    directory, target, inputs = saved_once(tmp_path, sources, kind, name)
    whole = os.path.getsize(target)
    for point in (0.0, 0.5, 1.0, "delay"):
        with save_loop(kind, target, inputs) as child:
            if point == "delay":
                time.sleep(0.2)
            else:
                deadline = time.monotonic() + 3.0
                while time.monotonic() < deadline:
                    size = new_file_of(child.pid, directory, {name})
                    if size is not None and size >= point * whole:
                        break
            child.send_signal(signal.SIGKILL)
        assert set(os.listdir(directory)) - {name} <= hidden_files_of(name, directory), point
        loaded = LOADERS[name](target).to_numpy()
        assert any(np.array_equal(loaded, values) for values, _, _ in sources), point
    save(kind, target, quarn.load(inputs[1]), inputs[1])
    assert os.listdir(directory) == [name]


# x86-64 Linux: the ptrace requests, the offsets of rax and orig_rax in user_regs_struct, the three renames.
PTRACE_GETREGS, PTRACE_SYSCALL, PTRACE_SEIZE, PTRACE_INTERRUPT = 12, 24, 0x4206, 0x4207
PTRACE_O_TRACESYSGOOD, WAIT_ALL = 1, 0x40000000
RAX, ORIG_RAX, RENAMES = 10, 15, {82, 264, 316}
ENTERING = 2 ** 64 - 38  # rax holds -ENOSYS when a system call is entered


def kill_at_rename(pid):
    """Follows the process's main thread (which saves) from system call to system call and kills the process as
    it enters a rename: a save's new file is then named and not yet renamed."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.restype = ctypes.c_long
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]

    def ptrace(request, data=None):
        if libc.ptrace(request, pid, None, data) == -1:
            raise OSError(ctypes.get_errno(), f"ptrace request {request} failed")

    try:
        ptrace(PTRACE_SEIZE, PTRACE_O_TRACESYSGOOD)
    except OSError as error:
        pytest.skip(f"cannot trace a child here: {error}")
    ptrace(PTRACE_INTERRUPT)
    regs = (ctypes.c_ulonglong * 27)()
    while True:
        _, status = os.waitpid(pid, WAIT_ALL)
        assert os.WIFSTOPPED(status), status
        deliver = 0
        if os.WSTOPSIG(status) == signal.SIGTRAP | 0x80:
            ptrace(PTRACE_GETREGS, ctypes.addressof(regs))
            if regs[ORIG_RAX] in RENAMES and regs[RAX] == ENTERING:
                os.kill(pid, signal.SIGKILL)
                return
        elif status >> 16 == 0:
            deliver = os.WSTOPSIG(status)  # a signal for the process, passed on
        ptrace(PTRACE_SYSCALL, deliver)


@pytest.mark.skipif(platform.machine() != "x86_64", reason="the register layout is x86-64's")
@pytest.mark.parametrize("kind, name", CASES)
def test_save_killed_between_naming_and_renaming_leaves_a_hidden_file_the_next_save_removes(tmp_path, sources, kind,
                                                                                            name):
    directory, target, inputs = saved_once(tmp_path, sources, kind, name)
    with save_loop(kind, target, inputs) as child:
        kill_at_rename(child.pid)
    hidden = hidden_files_of(name, directory)
    assert set(os.listdir(directory)) == {name} | hidden
    # The new file under its hidden name and the name it was being renamed from.
    assert len(hidden) == 2 and len({os.stat(os.path.join(directory, h)).st_ino for h in hidden}) == 1
    assert np.array_equal(LOADERS[name](target).to_numpy(), sources[0][0])  # the old file
    save(kind, target, quarn.load(inputs[1]), inputs[1])
    assert os.listdir(directory) == [name]
    assert np.array_equal(LOADERS[name](target).to_numpy(), sources[1][0])


MAPPED_READER = textwrap.dedent("""
    import sys
    import numpy as np
    import quarn
    path, how = sys.argv[1], sys.argv[2]
    expected = np.fromfile(path, np.float32, offset=352).reshape((32, 32, 32), order="F")
    image = quarn.load(path)
    held = {
        "image": lambda: None,
        "view": lambda: image.to_numpy(copy=False),
        "to_torch": lambda: image.to_torch(),
        "memmap": lambda: np.memmap(path, np.float32, "r", offset=352, shape=(32, 32, 32), order="F"),
    }[how]()
    print("ready", flush=True)
    sys.stdin.readline()  # the parent saves over the file meanwhile
    got = {"image": lambda: image.to_numpy(), "view": lambda: held, "to_torch": lambda: held.numpy(),
           "memmap": lambda: held}[how]()
    assert np.array_equal(np.asarray(got), expected), "changed values"
    if how == "image":
        import torch
        assert np.array_equal(image.to_torch().numpy(), expected), "a tensor made now shows other values"
    print("ok", flush=True)
""")


@pytest.mark.parametrize("how", ["image", "view", "to_torch", "memmap"])
def test_a_process_mapping_the_old_file_reads_its_values_after_a_save_over_it(tmp_path, how):
    if how in ("image", "to_torch"):
        pytest.importorskip("torch", reason="PyTorch is not installed")
    path = str(tmp_path / "a.nii")
    quarn.NiftiImage(noise((32, 32, 32), seed=3)).save(path)
    child = subprocess.Popen([sys.executable, "-c", MAPPED_READER, path, how], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        quarn.NiftiImage(noise((16, 16, 16), seed=4)).save(path)  # smaller: a truncated old file would fault
        out, err = child.communicate("go\n", timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, f"exit {child.returncode}: {err[-2000:]}"
    assert out.strip() == "ok"


@pytest.fixture
def small_disk(mount_tmpfs):
    """A 1 MiB tmpfs, where the test may mount one."""
    return mount_tmpfs("size=1m")


@pytest.mark.parametrize("kind, name", CASES)
def test_save_onto_a_full_disk_keeps_the_old_file(small_disk, tmp_path, kind, name):
    target = str(small_disk / name)
    old = quarn.NiftiImage(noise((32, 32, 32), seed=5))  # 128 KiB
    source = str(tmp_path / "new.nii.gz")
    new = quarn.NiftiImage(noise((96, 96, 96), seed=6))  # 3.4 MiB, nearly as much compressed
    new.save(source)
    if kind == "convert_to_mgzip":
        quarn.save_mgzip(old, target)
    else:
        save(kind, target, old, None)
    before = (small_disk / name).read_bytes()
    with pytest.raises(OSError, match="No space left on device") as raised:
        save(kind, target, new, source)
    # The write failed, as open() would say, and nothing else: no compression failed.
    assert (raised.value.errno, raised.value.filename) == (errno.ENOSPC, target)
    assert "compression" not in str(raised.value)
    assert (small_disk / name).read_bytes() == before
    assert os.listdir(small_disk) == [name]


@pytest.mark.parametrize("kind, name", CASES)
def test_new_file_keeps_the_permission_bits_links_and_detaches_hard_links(tmp_path, sources, kind, name):
    (values_a, nii_a, gz_a), (values_b, nii_b, gz_b) = sources
    real = tmp_path / "real" / name
    real.parent.mkdir()
    save(kind, str(real), quarn.load(nii_a), gz_a)
    os.chmod(real, 0o640)
    link = tmp_path / ("link_" + name)
    link.symlink_to(os.path.join("real", name))
    hard = tmp_path / ("hard_" + name)
    os.link(real, hard)

    save(kind, str(link), quarn.load(nii_b), gz_b)
    assert link.is_symlink()
    assert real.stat().st_mode & 0o7777 == 0o640
    assert np.array_equal(LOADERS[name](str(real)).to_numpy(), values_b)
    assert np.array_equal(LOADERS[name](str(hard)).to_numpy(), values_a)  # the other name keeps the old file


SAVE_UNDER_UMASK = textwrap.dedent("""
    import os, sys
    import quarn
    sys.path.insert(0, sys.argv[1])
    from test_save_replace import save
    kind, target, source, umask = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
    os.umask(umask)
    save(kind, target, quarn.load(source), source)
""")


def save_in_child(preload_library, kind, target, source, umask, **hooks):
    """One save in a child under the umask, preloaded with save_hooks.c, whose environment gets the hooks."""
    environment = dict(os.environ, LD_PRELOAD=preload_library("save_hooks"), **hooks)
    child = subprocess.run([sys.executable, "-c", SAVE_UNDER_UMASK, os.path.dirname(__file__), kind, target, source,
                            str(umask)], env=environment, capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]


# The child saves once and prints the OSError it raised, or null.
SAVE_REPORTING_ERROR = textwrap.dedent("""
    import json, sys
    import quarn
    sys.path.insert(0, sys.argv[1])
    from test_save_replace import save
    kind, target, source = sys.argv[2], sys.argv[3], sys.argv[4]
    try:
        save(kind, target, quarn.load(source), source)
        print(json.dumps(None))
    except OSError as error:
        print(json.dumps([type(error).__name__, error.errno, error.filename, str(error)]))
""")


# A call of the save's commit fails: another process puts a folder at the target name just before the new file is
# linked, so the rename over it fails. Every writer raises what the rename raised, as open() would (its number and the
# target), and says nothing of a compression that did not fail; the folder keeps no hidden name.
@pytest.mark.parametrize("kind, name", CASES)
def test_a_failed_rename_is_raised_as_the_call_raised_it(tmp_path, sources, preload_library, kind, name):
    folder = tmp_path / "folder"
    folder.mkdir()
    target = str(folder / name)
    source = sources[1][2] if kind == "convert_to_mgzip" else sources[1][1]
    environment = dict(os.environ, LD_PRELOAD=preload_library("save_hooks"), QUARN_TEST_RUN_BEFORE="linkat:1",
                       QUARN_TEST_RUN=f"mkdir -- '{target}'")
    child = subprocess.run([sys.executable, "-c", SAVE_REPORTING_ERROR, os.path.dirname(__file__), kind, target,
                            source], env=environment, capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    raised, number, filename, text = json.loads(child.stdout)
    assert (raised, number, filename) == ("IsADirectoryError", errno.EISDIR, target)
    assert text.endswith(f"Is a directory (os error {errno.EISDIR}): '{target}'") and "compression" not in text, text
    assert os.listdir(folder) == [name] and os.path.isdir(target)


# A target that a look showed, whose later looks say it is gone: as a FUSE server answers for the file the kernel looked
# up once another save's rename has moved it aside, while the name holds that save's file. The new file keeps the bits
# the target was seen with, whether the name shows a file again (once) or never (for good), not 0666 less the umask.
@pytest.mark.parametrize("gone", [{"QUARN_TEST_GONE_ACCESS": "1"},
                                  {"QUARN_TEST_GONE_ACCESS": "99", "QUARN_TEST_GONE_FORCED": "99"}],
                         ids=["once", "for good"])
@pytest.mark.parametrize("kind, name", CASES)
def test_a_target_seen_then_looked_at_as_gone_keeps_its_bits(tmp_path, sources, preload_library, kind, name, gone):
    _, _, inputs = saved_once(tmp_path, sources, kind, name)
    target = os.path.join(tmp_path, name)
    os.chmod(target, 0o600)
    save_in_child(preload_library, kind, target, inputs[1], 0o002, QUARN_TEST_GONE_NAME=name, **gone)
    assert os.stat(target).st_mode & 0o7777 == 0o600
    assert np.array_equal(LOADERS[name](target).to_numpy(), sources[1][0])
    assert sorted(os.listdir(tmp_path)) == [name]


# Where the folder makes no unnamed files, the new file is named from its creation: from then on it is no more open
# than the target (another user's open then would keep reading what the save writes), and it ends with the target's
# bits but a set-id one. A new target gets 0666 less the umask.
@pytest.mark.parametrize("mode, umask", [(0o600, 0o022), (0o640, 0o002), (0o4750, 0o022), (None, 0o027)],
                         ids=["0600", "0640", "04750", "new target"])
@pytest.mark.parametrize("kind, name", CASES)
def test_a_named_new_file_is_never_more_open_than_the_target(tmp_path, sources, preload_library, kind, name, mode,
                                                             umask):
    folder = tmp_path / "folder"
    folder.mkdir()
    target = os.path.join(folder, name)
    if mode is not None:
        saved_once(folder, sources, kind, name)
        os.chmod(target, mode)
    created = tmp_path / "created"
    source = sources[1][2] if kind == "convert_to_mgzip" else sources[1][1]
    save_in_child(preload_library, kind, target, source, umask, QUARN_TEST_NO_TMPFILE="1",
                  QUARN_TEST_CREATED_MODES=str(created))
    modes = [int(line, 8) for line in created.read_text().split()]
    assert modes, "no hidden file was created"
    wanted = 0o666 & ~umask if mode is None else mode & ~0o6000
    assert all(m & ~wanted & 0o777 == 0 for m in modes), [oct(m) for m in modes]
    assert os.stat(target).st_mode & 0o7777 == wanted
    assert sorted(os.listdir(folder)) == [name]


# A save through a symbolic link whose target fails names that target as the link leads to it: from the link's own
# folder, spelled as the path to the link spells it.
@pytest.mark.parametrize("link_to, failed, error", [
    ("dir.nii", "dir.nii", IsADirectoryError),
    ("../x/missingdir/a.nii", "../x/missingdir", FileNotFoundError),
], ids=["onto a folder", "into a missing folder"])
@pytest.mark.parametrize("bare", [True, False], ids=["bare name", "in a folder"])
@pytest.mark.parametrize("kind, name", CASES)
def test_a_failed_save_through_a_link_names_its_target_as_the_link_leads_to_it(tmp_path, monkeypatch, sources, kind,
                                                                              name, link_to, failed, error, bare):
    _, nii, gz = sources[0]
    folder = tmp_path / "a"
    (folder / "dir.nii").mkdir(parents=True)
    (tmp_path / "x").mkdir()
    (folder / "link").symlink_to(link_to)
    if bare:
        monkeypatch.chdir(folder)
    with pytest.raises(error) as raised:
        save(kind, "link" if bare else str(folder / "link"), quarn.load(nii), gz)
    assert raised.value.filename == (failed if bare else f"{folder}/{failed}")


# Scripts that run as root without the capabilities that pass over permission bits start so, so that a 0555
# directory takes no new file.
WITHOUT_PERMISSION_OVERRIDES = textwrap.dedent("""
    import ctypes, os, sys
    import numpy as np
    import quarn

    class Header(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]

    class Data(ctypes.Structure):
        _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32), ("inheritable", ctypes.c_uint32)]

    libc = ctypes.CDLL(None, use_errno=True)
    header, data = Header(0x20080522, 0), (Data * 2)()  # capability version 3
    assert libc.capget(ctypes.byref(header), data) == 0
    data[0].effective &= ~((1 << 1) | (1 << 2) | (1 << 3))  # DAC_OVERRIDE, DAC_READ_SEARCH, FOWNER
    assert libc.capset(ctypes.byref(header), data) == 0
""")

UNPRIVILEGED = WITHOUT_PERMISSION_OVERRIDES + textwrap.dedent("""
    directory = sys.argv[1]
    new = quarn.NiftiImage(np.full((8, 8, 8), 7, np.float32))
    results = []
    for name in ["readonly_dir/writable.nii", "writable_dir/readonly.nii", "writable_dir/writable.nii"]:
        path = os.path.join(directory, name)
        try:
            new.save(path)
            results.append("saved")
        except OSError as error:
            assert "Permission denied" in str(error), error
            results.append("refused")
    print(" ".join(results))
""")


def test_read_only_directory_writes_in_place_and_read_only_files_are_refused(tmp_path):
    old = quarn.NiftiImage(np.zeros((4, 4, 4), np.float32))
    files = {"readonly_dir/writable.nii": 0o644, "writable_dir/readonly.nii": 0o444,
             "writable_dir/writable.nii": 0o644}
    for name, mode in files.items():
        path = tmp_path / name
        path.parent.mkdir(exist_ok=True)
        old.save(str(path))
        path.chmod(mode)
    (tmp_path / "readonly_dir").chmod(0o555)
    inodes = {name: (tmp_path / name).stat().st_ino for name in files}
    try:
        run = subprocess.run([sys.executable, "-c", UNPRIVILEGED, str(tmp_path)], capture_output=True, text=True)
    finally:
        (tmp_path / "readonly_dir").chmod(0o755)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split() == ["saved", "refused", "saved"]
    new_values = np.full((8, 8, 8), 7, np.float32)
    for name, changed, same_file in [("readonly_dir/writable.nii", True, True),
                                     ("writable_dir/readonly.nii", False, True),
                                     ("writable_dir/writable.nii", True, False)]:
        values = quarn.load(str(tmp_path / name)).to_numpy()
        assert np.array_equal(values, new_values) == changed, name
        assert ((tmp_path / name).stat().st_ino == inodes[name]) == same_file, name
    assert sorted(os.listdir(tmp_path / "readonly_dir")) == ["writable.nii"]
    assert sorted(os.listdir(tmp_path / "writable_dir")) == ["readonly.nii", "writable.nii"]


# In a directory that takes no new file: a save after a cropped read (whose map quarn's cache keeps), a save while a
# view of the file is alive, and the jvol map cache rewriting a stale cache file.
IN_PLACE = WITHOUT_PERMISSION_OVERRIDES + textwrap.dedent("""
    import json
    directory, jvol = sys.argv[1], sys.argv[2]
    path = os.path.join(directory, "a.nii")
    results = {}
    quarn.load_cropped(path, [0, 0, 0], [2, 2, 2])
    quarn.NiftiImage(np.full((8, 8, 8), 7, np.float32)).save(path)
    view = quarn.load(path).to_numpy(copy=False)
    try:
        quarn.NiftiImage(np.full((8, 8, 8), 9, np.float32)).save(path)
        results["with a view"] = "saved"
    except OSError as error:
        results["with a view"] = str(error)
    results["view"] = float(view[0, 0, 0])
    results["jvol"] = quarn.load_jvol_via_mmap_cache(jvol, directory).to_numpy().tolist()
    print(json.dumps(results))
""")


def test_in_place_saves_drop_quarns_own_maps_and_name_the_ones_in_use(tmp_path):
    directory = tmp_path / "readonly_dir"
    directory.mkdir()
    path = directory / "a.nii"
    quarn.NiftiImage(np.zeros((8, 8, 8), np.float32)).save(str(path))
    values = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
    jvol = tmp_path / "b.jvol"
    quarn.save_jvol(quarn.NiftiImage(values), str(jvol), lossless=True)
    (tmp_path / "other").mkdir()
    other = tmp_path / "other" / "b.jvol"  # another source of the same stem: the cache file it makes is stale
    quarn.save_jvol(quarn.NiftiImage(values + 1), str(other), lossless=True)
    quarn.load_jvol_via_mmap_cache(str(other), str(directory))
    inode = path.stat().st_ino
    directory.chmod(0o555)
    try:
        run = subprocess.run([sys.executable, "-c", IN_PLACE, str(directory), str(jvol)], capture_output=True,
                             text=True)
    finally:
        directory.chmod(0o755)
    assert run.returncode == 0, run.stderr[-2000:]
    results = json.loads(run.stdout)
    assert results["with a view"].endswith(
        f"cannot rewrite {path} in place (its directory takes no new file): "
        "an image or array loaded from it still maps it"), results["with a view"]
    assert results["view"] == 7.0
    assert np.array_equal(quarn.load(str(path)).to_numpy(), np.full((8, 8, 8), 7, np.float32))
    assert path.stat().st_ino == inode  # rewritten, not replaced
    assert np.array_equal(np.array(results["jvol"], np.float32), values)
    assert sorted(os.listdir(directory)) == ["a.nii", "b.nii"]


# The child saves the source once over the target, preloaded with the library that kills it after a given call.
SAVE_ONCE = textwrap.dedent("""
    import sys
    import quarn
    sys.path.insert(0, sys.argv[1])
    from test_save_replace import save
    kind, target, source = sys.argv[2:5]
    try:
        save(kind, target, quarn.load(source), source)
    except OSError as error:
        print(type(error).__name__, error)
""")


@pytest.fixture
def kill_after_call(preload_library):
    """Runs one save in a child that save_hooks.c kills right after the call asked for ("linkat:2")."""
    library = preload_library("save_hooks")

    def run(kind, target, source_path, call):
        environment = dict(os.environ, LD_PRELOAD=library, QUARN_TEST_KILL_AFTER=call)
        child = subprocess.run([sys.executable, "-c", SAVE_ONCE, os.path.dirname(__file__), kind, target,
                                source_path], env=environment, capture_output=True, text=True, timeout=120)
        assert child.returncode == -signal.SIGKILL, (child.returncode, child.stdout, child.stderr[-2000:])

    return run


def fixed_hidden_names(names):
    return {n for n in names if re.fullmatch(r"\..*\.quarn-0{5}[0-7]", n)}


# A save killed right after it linked its file under its hidden name (1), or under the second name it renames from
# (2), in a folder that is then copied as cp -r and restores copy it: hard links not kept, each name its own file.
# In the copy as in the folder, the next save leaves nothing of quarn's.
@pytest.mark.parametrize("links", [1, 2])
@pytest.mark.parametrize("kind, name", CASES)
def test_the_next_save_removes_what_a_killed_save_left_also_in_a_copy_of_its_folder(tmp_path, sources, kind, name,
                                                                                   links, kill_after_call):
    original = tmp_path / "original"
    original.mkdir()
    directory, target, inputs = saved_once(original, sources, kind, name)
    kill_after_call(kind, target, inputs[1], f"linkat:{links}")
    hidden = hidden_files_of(name, directory)
    assert set(os.listdir(directory)) == {name} | hidden
    assert len(hidden) == links and len(fixed_hidden_names(hidden)) == 1
    assert np.array_equal(LOADERS[name](target).to_numpy(), sources[0][0])
    copy = tmp_path / "copy"
    subprocess.run(["cp", "-r", directory, str(copy)], check=True)
    assert len({os.stat(copy / h).st_ino for h in hidden}) == links  # the copy's names are files of their own
    for folder in (str(copy), directory):
        saved = os.path.join(folder, name)
        save(kind, saved, quarn.load(inputs[1]), inputs[1])
        assert os.listdir(folder) == [name], folder
        assert np.array_equal(LOADERS[name](saved).to_numpy(), sources[1][0])


# A save whose cleanup is killed right after its first removal of a killed save's names leaves the rest for the
# next save, which removes them all.
@pytest.mark.parametrize("kind, name", CASES)
def test_a_cleanup_killed_midway_leaves_what_the_next_save_removes(tmp_path, sources, kind, name, kill_after_call):
    directory, target, inputs = saved_once(tmp_path, sources, kind, name)
    kill_after_call(kind, target, inputs[1], "linkat:2")
    assert len(hidden_files_of(name, directory)) == 2
    kill_after_call(kind, target, inputs[1], "unlinkat:1")
    left = hidden_files_of(name, directory)
    assert len(left) == 1 and fixed_hidden_names(left) == left  # the name that shows a save was killed stays
    save(kind, target, quarn.load(inputs[1]), inputs[1])
    assert os.listdir(directory) == [name]
    assert np.array_equal(LOADERS[name](target).to_numpy(), sources[1][0])


# A file at a name of quarn's form whose number the next new file takes (a file system that hands a freed inode
# number out again at once gives it to the save's file) is passed over: twenty saves in a row succeed. The strays
# are hard links, which take no number of their own.
def test_strays_at_second_names_take_no_save_down(tmp_path, sources):
    target = str(tmp_path / "t.nii")
    image = quarn.load(sources[0][1])
    image.save(target)
    (tmp_path / "stray").write_bytes(b"stray")
    for _ in range(20):
        probe = tmp_path / "probe"
        probe.write_bytes(b"")
        number = probe.stat().st_ino
        probe.unlink()
        stray = tmp_path / (".t.nii.quarn-%016x" % number)
        if not stray.exists():
            os.link(tmp_path / "stray", stray)
        image.save(target)
        assert np.array_equal(quarn.load(target).to_numpy(), sources[0][0])
    for entry in os.listdir(tmp_path):
        assert entry == "t.nii" or (tmp_path / entry).read_bytes() == b"stray"  # the strays stay as they were


# A child saving over a target that is not a regular file: it must be refused at once, with the target named.
SAVE_TO = textwrap.dedent("""
    import sys
    import quarn
    sys.path.insert(0, sys.argv[1])
    from test_save_replace import save
    kind, target, source = sys.argv[2:5]
    try:
        save(kind, target, quarn.load(source), source)
        print("saved")
    except OSError as error:
        print(error)
""")


@pytest.mark.parametrize("what", ["named pipe", "socket"])
@pytest.mark.parametrize("kind, name", CASES)
def test_a_target_that_is_not_a_regular_file_is_refused_without_waiting(tmp_path, sources, kind, name, what):
    target = tmp_path / name
    bound = None
    if what == "named pipe":
        os.mkfifo(target)
    else:
        bound = socket.socket(socket.AF_UNIX)
        bound.bind(str(target))
    source = sources[0][2] if kind == "convert_to_mgzip" else sources[0][1]
    try:
        child = subprocess.run([sys.executable, "-c", SAVE_TO, os.path.dirname(__file__), kind, str(target),
                                source], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"a save to a {what} waited on it")
    finally:
        if bound is not None:
            bound.close()
    assert child.returncode == 0, child.stderr[-2000:]
    assert f"{target} is a {what}: saves write regular files only, and it is left as it is" in child.stdout
    assert os.listdir(tmp_path) == [name]


# Paths of 4,072 to 4,081 characters (and up to the limit) leave too little room for the longer hidden names in a
# path; every name is used relative to the folder, so a target whose own path fits saves.
@pytest.mark.parametrize("kind, name", CASES)
def test_targets_whose_path_fits_save_however_long(tmp_path, sources, kind, name):
    limit = os.pathconf(tmp_path, "PC_PATH_MAX")
    deep = str(tmp_path)
    while len(deep) < limit - 200:
        deep = os.path.join(deep, "d" * min(200, limit - 200 - len(deep)))
    os.makedirs(deep)
    inputs = [gz if kind == "convert_to_mgzip" else nii for _, nii, gz in sources]
    for length in (4072, 4081, limit - 1):
        target = os.path.join(deep, "a" * (length - len(deep) - 1 - len(name)) + name)
        assert len(target) == length
        for values, source in zip((sources[0][0], sources[1][0]), inputs):
            save(kind, target, quarn.load(source), source)
            assert np.array_equal(LOADERS[name](target).to_numpy(), values)
        assert os.listdir(deep) == [os.path.basename(target)]
        os.remove(target)


# Threads and processes saving one target under NFS's lock rules (nfs_lock_rules.c: flock as a POSIX lock of the
# whole file that the process owns, closing any descriptor of it drops the lock, no unnamed files): a lock never keeps
# one thread's cleanup off another thread's live file there, the process's own record of them does; and a save keeps
# every descriptor of its file open until its names are gone, so another process's cleanup never finds it unlocked.
SAVERS = textwrap.dedent("""
    import json, os, sys, threading
    sys.path.insert(0, sys.argv[1])
    from test_save_replace import save_as
    kind, target, threads, count, first, second = sys.argv[2:8]
    failures = []

    def saves():
        for i in range(int(count)):
            try:
                save_as(kind, (first, second)[i % 2], target)
            except OSError as error:
                failures.append(str(error))

    running = [threading.Thread(target=saves) for _ in range(int(threads))]
    for thread in running:
        thread.start()
    for thread in running:
        thread.join()
    print(json.dumps(failures))
""")

SAVER_KINDS = {  # the target, the input the savers save from (a .nii.gz for the Mgzip conversion, a .jvol for the
    # conversion from jvol, else a .nii)
    "save": ("a.nii", "nii"),
    "save_jvol": ("a.jvol", "nii"),
    "save_mgzip": ("a.mgz", "nii"),
    "convert_to_jvol": ("a.jvol", "nii"),
    "convert_to_mgzip": ("a.mgz", "nii.gz"),
    "convert_jvol_to_nii": ("a.nii", "jvol"),
}


def save_as(kind, source, target):
    """Saves what the input file `source` holds to `target` as the writer `kind` of SAVER_KINDS does."""
    {
        "save": lambda: quarn.load(source).save(target),
        "save_jvol": lambda: quarn.save_jvol(quarn.load(source), target, lossless=True),
        "save_mgzip": lambda: quarn.save_mgzip(quarn.load(source), target),
        "convert_to_jvol": lambda: quarn.convert_to_jvol(source, target, lossless=True),
        "convert_to_mgzip": lambda: quarn.convert_to_mgzip(source, target),
        "convert_jvol_to_nii": lambda: quarn.convert_jvol_to_nii(source, target),
    }[kind]()


@pytest.mark.parametrize("processes, threads", [(1, 3), (3, 1)])
@pytest.mark.parametrize("kind", list(SAVER_KINDS))
def test_threads_and_processes_save_one_target_under_locks_the_process_owns(tmp_path, preload_library, kind,
                                                                            processes, threads):
    name, extension = SAVER_KINDS[kind]
    inputs = tmp_path / "inputs"
    inputs.mkdir()
    values, sources = [], []
    for seed in (1, 2):
        values.append(noise((64, 64, 32), seed=seed))
        source = str(inputs / f"{seed}.{extension}")
        image = quarn.NiftiImage(values[-1])
        quarn.save_jvol(image, source, lossless=True) if extension == "jvol" else image.save(source)
        sources.append(source)
    directory = tmp_path / "out"
    directory.mkdir()
    target = str(directory / name)
    environment = dict(os.environ, LD_PRELOAD=preload_library("nfs_lock_rules"))
    command = [sys.executable, "-c", SAVERS, os.path.dirname(__file__), kind, target, str(threads), "12", *sources]
    savers = [subprocess.Popen(command, env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
              for _ in range(processes)]
    for saver in savers:
        out, err = saver.communicate(timeout=300)
        assert saver.returncode == 0, err[-2000:]
        assert json.loads(out) == []
    assert os.listdir(directory) == [name]
    loaded = (quarn.load_jvol if name.endswith(".jvol") else quarn.load_mgzip if name.endswith(".mgz")
              else quarn.load)(target).to_numpy()
    assert any(np.array_equal(loaded, v) for v in values)


# Links a save may meet in a shared folder: the folder's mode, the uid owning the link, whether the caller saves
# through a link of its own that leads to that one, and whether the save goes through. The shared folder belongs to
# uid 4321, the caller is uid 65534, and uid 1234 is another user; the link leads to a file of the caller's, in a
# folder of its own. As the kernel's rule for links in sticky folders others may write (/tmp) has it, only the
# caller's and the folder owner's links there are followed.
SHARED_LINKS = {
    "another user's link in a sticky folder others may write": (0o1777, 1234, False, False),
    "the same, reached through the caller's own link": (0o1777, 1234, True, False),
    "the caller's own link in a sticky folder others may write": (0o1777, 65534, False, True),
    "the folder owner's link in a sticky folder others may write": (0o1777, 4321, False, True),
    "another user's link in a folder others may write, not sticky": (0o777, 1234, False, True),
    "another user's link in a sticky folder others may not write": (0o1775, 1234, False, True),
}
CALLER, FOLDER_OWNER = 65534, 4321
SHARED_VALUES = np.arange(4 * 5 * 6, dtype=np.float32).reshape(4, 5, 6)


def plant_shared_link(case_folder, kind, case):
    """Lays out one case of SHARED_LINKS for the writer `kind` under `case_folder`: the caller's own folder with its
    file, the shared folder with the link, and the path the caller saves to."""
    mode, link_owner, through_own_link, _ = SHARED_LINKS[case]
    name = SAVER_KINDS[kind][0]
    own, shared = case_folder / "own", case_folder / "shared"
    own.mkdir(parents=True)
    shared.mkdir()
    (own / name).write_bytes(b"the caller's data")
    for path in (own, own / name):
        os.chown(path, CALLER, CALLER)
    os.chown(shared, FOLDER_OWNER, FOLDER_OWNER)
    os.chmod(shared, mode)
    os.symlink(own / name, shared / name)
    os.lchown(shared / name, link_owner, link_owner)
    if not through_own_link:
        return str(shared / name)
    os.symlink(shared / name, own / ("link_" + name))
    os.lchown(own / ("link_" + name), CALLER, CALLER)
    return str(own / ("link_" + name))


def shared_source(sources, kind):
    return os.path.join(sources, f"values.{SAVER_KINDS[kind][1]}")


def outcomes_of_saves(saves):
    """The outcome of each save of the JSON list `saves` ([kind, source, target] each), in turn."""
    return [outcome_of(lambda: save_as(*save)) for save in json.loads(saves)]


@pytest.fixture(scope="module")
def shared_folders():
    """A folder every user may search (pytest's temporary folders let their owner alone through), holding the
    inputs of the conversions, readable by every user."""
    if os.geteuid() != 0:
        pytest.skip("only root can plant links of other users and save as another user")
    base = pathlib.Path(tempfile.mkdtemp(dir="/tmp"))
    try:
        os.chmod(base, 0o755)
        sources = base / "sources"
        sources.mkdir(mode=0o755)
        image = quarn.NiftiImage(SHARED_VALUES)
        for extension in ("nii", "nii.gz"):
            image.save(str(sources / f"values.{extension}"))
        quarn.save_jvol(image, str(sources / "values.jvol"), lossless=True)
        for path in sources.iterdir():
            os.chmod(path, 0o644)
        yield base, str(sources)
    finally:
        shutil.rmtree(base)


def listings(*folders):
    return [sorted(os.listdir(folder)) for folder in folders]


@pytest.fixture(scope="module")
def shared_link_saves(shared_folders):
    """Every case of SHARED_LINKS for every writer, saved by uid 65534 in one child: the outcome of each, with the
    caller's file, the two folders and their listings before the save."""
    base, sources = shared_folders
    cases, saves = {}, []
    for kind in SAVER_KINDS:
        for case in SHARED_LINKS:
            folder = base / f"{kind}-{len(cases)}"
            target = plant_shared_link(folder, kind, case)
            folders = (folder / "own", folder / "shared")
            cases[kind, case] = (target, folders, listings(*folders))
            saves.append([kind, shared_source(sources, kind), target])
    outcomes = as_user(CALLER, outcomes_of_saves, json.dumps(saves))
    return {key: (outcome, *case) for (key, case), outcome in zip(cases.items(), outcomes)}


@pytest.mark.parametrize("case", SHARED_LINKS)
@pytest.mark.parametrize("kind", SAVER_KINDS)
def test_a_save_follows_a_link_in_a_shared_folder_only_where_the_kernel_would(shared_link_saves, kind, case):
    outcome, target, (own, shared), before = shared_link_saves[kind, case]
    name = SAVER_KINDS[kind][0]
    if not SHARED_LINKS[case][3]:
        assert outcome == ["PermissionError", errno.EACCES, target]
        assert (own / name).read_bytes() == b"the caller's data"
    else:
        assert outcome == "saved"
        assert np.array_equal(LOADERS[name](str(own / name)).to_numpy(), SHARED_VALUES)
        assert (shared / name).is_symlink()
    assert os.path.islink(target)
    assert listings(own, shared) == before  # nothing created, nothing left


@pytest.mark.parametrize("kind", SAVER_KINDS)
def test_root_follows_no_link_of_another_user_in_a_sticky_folder_others_may_write(shared_folders, kind):
    base, sources = shared_folders
    folder = base / f"root-{kind}"
    target = plant_shared_link(folder, kind, "another user's link in a sticky folder others may write")
    before = listings(folder / "own", folder / "shared")
    outcome = outcome_of(lambda: save_as(kind, shared_source(sources, kind), target))
    assert outcome == ["PermissionError", errno.EACCES, target]
    assert (folder / "own" / SAVER_KINDS[kind][0]).read_bytes() == b"the caller's data"
    assert listings(folder / "own", folder / "shared") == before


# ---- what a new file gives on: no set-id bit, the old file's group, its access ACL ----

PROJECT, STRANGER, PROJECT_MEMBER = 4444, 1234, 1235  # a group, another user, and a user of that group


def save_values_over(target):
    """Saves SHARED_VALUES over the target; its mode and group then."""
    quarn.NiftiImage(SHARED_VALUES).save(target)
    st = os.stat(target)
    return [stat.S_IMODE(st.st_mode), st.st_gid]


def lay_out(folder, folder_owner, folder_group, folder_mode, owner, group, mode):
    """A target in `folder` as asked, and its path."""
    os.chown(folder, folder_owner, folder_group)
    os.chmod(folder, folder_mode)
    target = folder / "a.nii"
    quarn.NiftiImage(SHARED_VALUES + 1).save(str(target))
    os.chown(target, owner, group)
    os.chmod(target, mode)
    return str(target)


# Capabilities by their numbers in linux/capability.h.
CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_FSETID = 1, 2, 3, 4


# Who saves in the set-id table: a uid, its supplementary groups, and the capabilities of root's it lacks. Root
# confined as a service may lack CAP_FOWNER and keep CAP_FSETID (setpriv --inh-caps=-fowner); lacking the two that
# pass over permission bits as well, it finds a folder of 0555 taking no new file, and rewrites the target in place.
SET_ID_SAVERS = {
    "root": (0, [], set()),
    "owner": (CALLER, [], set()),
    "member": (CALLER, [PROJECT], set()),
    "root without CAP_FOWNER": (0, [], {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}),
    "root without CAP_FOWNER and CAP_FSETID": (0, [], {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_FSETID}),
}


def save_values_over_set_id_file(target):
    """Saves SHARED_VALUES over the target: its mode then, or what the save raised (class name, errno, file, text)."""
    try:
        quarn.NiftiImage(SHARED_VALUES).save(target)
    except OSError as error:
        return [type(error).__name__, error.errno, error.filename, error.strerror]
    return stat.S_IMODE(os.stat(target).st_mode)


# The new file holds the caller's bytes: whoever saves, it gets no set-user-ID or set-group-ID bit (the kernel clears
# them at a write by anyone without CAP_FSETID, so the outcome would otherwise depend on who saves). Every other bit
# stays. A target rewritten in place (its folder of 0555 takes no new file) whose bits the saver may not clear
# (another user's) is left as it was where the kernel would keep them at the write: the saver holds CAP_FSETID, or the
# set-group-ID bit comes without group execute (the old mark of mandatory locks, kept at a write by a group member).
@pytest.mark.parametrize("saver, owner, group, folder_mode, mode, expected", [
    ("root", 0, 0, 0o755, 0o4750, 0o750),
    ("root", 0, 0, 0o755, 0o2750, 0o750),
    ("root", 0, 0, 0o755, 0o1755, 0o1755),
    ("root", STRANGER, STRANGER, 0o777, 0o4777, 0o777),  # another user's file (in a sticky folder, root's is refused)
    ("owner", CALLER, CALLER, 0o755, 0o4750, 0o750),
    ("owner", CALLER, CALLER, 0o755, 0o6755, 0o755),
    ("owner", CALLER, CALLER, 0o555, 0o6755, 0o755),
    ("root without CAP_FOWNER", STRANGER, STRANGER, 0o555, 0o6777, "refused"),
    ("root without CAP_FOWNER and CAP_FSETID", STRANGER, STRANGER, 0o555, 0o6777, 0o777),
    ("member", STRANGER, PROJECT, 0o555, 0o2666, "refused"),
    ("member", STRANGER, PROJECT, 0o555, 0o2676, 0o676),
], ids=["root 04750", "root 02750", "root 01755", "root, another user's 04777", "owner 04750", "owner 06755",
        "owner 06755 in place", "root without CAP_FOWNER, another user's 06777 in place",
        "root without CAP_FOWNER and CAP_FSETID, another user's 06777 in place",
        "member, another user's 02666 in place", "member, another user's 02676 in place"])
def test_no_save_gives_its_new_file_a_set_id_bit(open_folder, saver, owner, group, folder_mode, mode, expected):
    uid, groups, lacking = SET_ID_SAVERS[saver]
    capabilities = [c for c in held_capabilities() if c not in lacking] if lacking else []
    if lacking and CAP_FSETID not in lacking and CAP_FSETID not in capabilities:
        pytest.skip("root here holds no CAP_FSETID to keep")
    folder_owner = CALLER if saver == "owner" else 0
    target = lay_out(open_folder, folder_owner, folder_owner, folder_mode, owner, group, mode)
    before = open(target, "rb").read()
    if saver == "root":
        saved = save_values_over_set_id_file(target)
    else:
        saved = as_user(uid, save_values_over_set_id_file, target, groups=groups, capabilities=capabilities)
    if expected == "refused":
        assert saved == ["PermissionError", errno.EACCES, target,
                         f"Failed to save {target}: cannot rewrite this file in place (its directory takes no new "
                         "file): its set-user-ID or set-group-ID bit cannot be cleared"]
        assert open(target, "rb").read() == before
        assert oct(stat.S_IMODE(os.stat(target).st_mode)) == oct(mode)
    else:
        assert oct(saved) == oct(expected)
        assert np.array_equal(quarn.load(target).to_numpy(), SHARED_VALUES)
    assert os.listdir(open_folder) == ["a.nii"]


# The new file gets the old file's group where the caller may give it (a member, or root); where not, its group bits
# are no more than its other bits. A group-shared folder that is not set-group-ID makes files in the caller's own group.
@pytest.mark.parametrize("saver, member, folder, mode, expected", [
    ("member", True, (0, PROJECT, 0o775), 0o660, [0o660, PROJECT]),
    ("owner", False, (CALLER, CALLER, 0o755), 0o640, [0o600, CALLER]),
    ("owner", False, (CALLER, CALLER, 0o755), 0o664, [0o644, CALLER]),
    ("root", False, (0, 0, 0o755), 0o640, [0o640, PROJECT]),
], ids=["a member in a group's folder", "not a member", "not a member, others read", "root"])
def test_the_new_file_keeps_the_old_files_group_or_gives_other_groups_nothing(open_folder, saver, member, folder, mode,
                                                                             expected):
    target = lay_out(open_folder, *folder, CALLER, PROJECT, mode)
    if saver == "root":
        assert save_values_over(target) == expected
    else:
        assert as_user(CALLER, save_values_over, target, groups=[PROJECT] if member else []) == expected
    assert as_user(STRANGER, try_to_read, target) == ("read" if expected[0] & 0o004 else "PermissionError")


def opens_to_others(call):
    """Whether a call save_hooks.c logged gives anyone but the owner some access: an ACL, or bits beyond the owner's."""
    return call == "acl" or call.startswith("fchmod ") and int(call.split()[1], 8) & 0o077 != 0


# Until its group is settled, a named new file is its owner's alone: its group may be one whose users could not read
# the old file. So it is made with no bit beyond the owner's, and given its group before any bit or ACL opens it.
def test_a_named_new_file_of_another_group_is_its_owners_alone_until_the_group_is_given(open_folder, tmp_path, sources,
                                                                                        preload_library):
    target = lay_out(open_folder, 0, 0, 0o755, CALLER, PROJECT, 0o640)
    created, calls = tmp_path / "created", tmp_path / "calls"
    save_in_child(preload_library, "save", target, sources[1][1], 0o022, QUARN_TEST_NO_TMPFILE="1",
                  QUARN_TEST_CREATED_MODES=str(created), QUARN_TEST_ACCESS_CALLS=str(calls))
    modes = [int(line, 8) for line in created.read_text().split()]
    assert modes and all(m & 0o077 == 0 for m in modes), [oct(m) for m in modes]
    calls = calls.read_text().splitlines() if calls.exists() else []
    given = f"fchown {PROJECT}"
    assert given in calls and not any(map(opens_to_others, calls[:calls.index(given)])), calls
    assert [stat.S_IMODE(os.stat(target).st_mode), os.stat(target).st_gid] == [0o640, PROJECT]


# A scan shared with one collaborator by an access ACL (the owning group shut out; the mode shows the mask, 0640):
# after a save, the collaborator still reads it and the group still does not. Where the ACL cannot be carried, the
# group bits are what its owning-group entry gave, not the mask.
SHARED_WITH_ONE = access_acl((1, 6), (2, 4, STRANGER), (4, 0), (16, 4), (32, 0))


@pytest.mark.parametrize("carried", [True, False], ids=["carried", "where ACLs are not kept"])
@pytest.mark.parametrize("kind, name", CASES)
def test_a_file_with_an_access_acl_keeps_who_may_read_it(open_folder, sources, preload_library, kind, name, carried):
    _, target, inputs = saved_once(open_folder, sources, kind, name)
    os.chown(target, CALLER, PROJECT)
    os.chmod(target, 0o640)
    os.setxattr(target, "system.posix_acl_access", SHARED_WITH_ONE)
    if carried:
        save(kind, target, quarn.load(inputs[1]), inputs[1])
    else:
        save_in_child(preload_library, kind, target, inputs[1], 0o022, QUARN_TEST_NO_ACL="1")
    assert np.array_equal(LOADERS[name](target).to_numpy(), sources[1][0])
    assert os.stat(target).st_gid == PROJECT
    if carried:
        assert os.getxattr(target, "system.posix_acl_access") == SHARED_WITH_ONE
        assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    else:
        assert stat.S_IMODE(os.stat(target).st_mode) == 0o600
    assert as_user(STRANGER, try_to_read, target) == ("read" if carried else "PermissionError")
    assert as_user(PROJECT_MEMBER, try_to_read, target, groups=[PROJECT]) == "PermissionError"


# ---- sticky group folders and drop folders ----

# In a sticky group folder (1770) owned by a third member, the kernel lets a member rename over another member's file
# only where it holds CAP_FOWNER (a service given it as an ambient capability): the save does what the rename would.
@pytest.mark.parametrize("capabilities, expected", [([CAP_FOWNER], "saved"), ([], ["PermissionError", errno.EACCES])],
                         ids=["with CAP_FOWNER", "without"])
def test_a_member_saves_over_another_members_file_in_a_sticky_group_folder_as_the_kernel_renames(
        open_folder, capabilities, expected):
    target = lay_out(open_folder, PROJECT_MEMBER, PROJECT, 0o1770, STRANGER, PROJECT, 0o660)
    before = open(target, "rb").read()
    saved = as_user(CALLER, save_values_over_outcome, target, groups=[PROJECT], capabilities=capabilities)
    if expected == "saved":
        assert saved == "saved"
        assert np.array_equal(quarn.load(target).to_numpy(), SHARED_VALUES)
    else:
        assert saved == [*expected, target]
        assert open(target, "rb").read() == before
    assert os.listdir(open_folder) == ["a.nii"]


def save_values_over_outcome(target):
    return outcome_of(lambda: quarn.NiftiImage(SHARED_VALUES).save(target))


# A file server stays root and acts as each user it serves through setfsuid: the kernel compares owners with that
# file-system uid (the sticky rule too) and takes root's file-system capabilities away, and so does the save. The user's
# own file in another member's sticky group folder (1770) or in a folder every user may write (1777, as /tmp) is theirs
# to replace; another user's there is not, as the kernel would refuse the rename or the open.
@pytest.mark.parametrize("folder, owner, expected", [
    ((PROJECT_MEMBER, PROJECT, 0o1770), STRANGER, "saved"),
    ((0, 0, 0o1777), STRANGER, "saved"),
    ((PROJECT_MEMBER, PROJECT, 0o1770), CALLER, ["PermissionError", errno.EACCES]),
    ((0, 0, 0o1777), CALLER, ["PermissionError", errno.EACCES]),
], ids=["its own, in a sticky group folder", "its own, in a folder all may write",
        "another's, in a sticky group folder", "another's, in a folder all may write"])
def test_root_acting_as_a_user_through_setfsuid_saves_as_that_user(open_folder, folder, owner, expected):
    target = lay_out(open_folder, *folder, owner, PROJECT, 0o660)
    before = open(target, "rb").read()
    saved = as_user(STRANGER, save_values_over_outcome, target, groups=[PROJECT], through_setfsuid=True)
    if expected == "saved":
        assert saved == "saved"
        assert np.array_equal(quarn.load(target).to_numpy(), SHARED_VALUES)
        st = os.stat(target)
        assert [st.st_uid, st.st_gid, oct(stat.S_IMODE(st.st_mode))] == [STRANGER, PROJECT, oct(0o660)]
    else:
        assert saved == [*expected, target]
        assert open(target, "rb").read() == before
    assert os.listdir(open_folder) == ["a.nii"]


# A drop folder (0300) cannot be listed by its owner, who saves there: a killed save's file under a fixed hidden name
# that has no other name goes at the next save; one that has a second name too (a save killed between its two links)
# stays under both, since nothing could find the second name once the fixed one went.
@pytest.mark.parametrize("second_name", [False, True], ids=["one name", "with a second name"])
def test_a_save_in_a_drop_folder_removes_a_killed_saves_file_that_has_no_other_name(open_folder, second_name):
    folder = open_folder / "drop"
    folder.mkdir()
    target = lay_out(folder, CALLER, CALLER, 0o755, CALLER, CALLER, 0o644)
    left = {".a.nii.quarn-000000"} | ({".a.nii.quarn-0123456789abcdef"} if second_name else set())
    killed = folder / ".a.nii.quarn-000000"
    killed.write_bytes(b"\0" * (1 << 20))
    os.chown(killed, CALLER, CALLER)
    if second_name:
        os.link(killed, folder / ".a.nii.quarn-0123456789abcdef")
    os.chmod(folder, 0o300)
    assert as_user(CALLER, save_values_over_outcome, target) == "saved"
    assert np.array_equal(quarn.load(target).to_numpy(), SHARED_VALUES)
    assert set(os.listdir(folder)) == {"a.nii"} | (left if second_name else set())


# Nine saves of one target killed together, where files have no unnamed stage: the eight fixed hidden names, and a
# random name past them. A save in a drop folder cannot find the random name, so the last fixed name stays, its file
# the mark that one may lie beside it, save after save; the next save by someone who may list the folder (root here)
# removes them all.
def test_a_save_in_a_drop_folder_keeps_the_last_fixed_name_for_a_random_name_it_cannot_find(open_folder):
    folder = open_folder / "drop"
    folder.mkdir()
    target = lay_out(folder, CALLER, CALLER, 0o755, CALLER, CALLER, 0o644)
    fixed = [f".a.nii.quarn-00000{i}" for i in range(8)]
    for name in [*fixed, ".a.nii.quarn-Xq3vZ9"]:
        (folder / name).write_bytes(b"\0" * (1 << 16))
        os.chown(folder / name, CALLER, CALLER)
    os.chmod(folder, 0o300)
    for _ in range(2):
        assert as_user(CALLER, save_values_over_outcome, target) == "saved"
        assert set(os.listdir(folder)) == {"a.nii", fixed[-1], ".a.nii.quarn-Xq3vZ9"}
    assert save_values_over_outcome(target) == "saved"
    assert os.listdir(folder) == ["a.nii"]
    assert np.array_equal(quarn.load(target).to_numpy(), SHARED_VALUES)
