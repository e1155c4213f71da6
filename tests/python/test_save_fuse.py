"""Saves on a FUSE mount: every writer saves three times in a row onto a pass-through FUSE file system mounted with and
without use_ino (without it each name of a file shows its own inode number), reads back what it saved through the
mount, and leaves nothing beside its target; also where the server refuses links, with savers racing on one target, with
a target the server no longer has, with the save's hidden file swapped on the server, and with a killed save's files
left an hour. Also the modification times saves leave, there, on a local disk and on a tmpfs."""
import concurrent.futures
import contextlib
import errno
import gzip
import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import nibabel as nib
import numpy as np
import pytest

import quarn
from conftest import served

@pytest.fixture(params=[True, False], ids=["use_ino", "without_use_ino"])
def fuse_mount(request, tmp_path):
    with served(tmp_path, request.param) as mount:
        yield mount


def names(directory):
    """The directory's names, once libfuse has removed the files it keeps for a descriptor or map still open when
    their name was removed or renamed over (.fuse_hidden*: the kernel asks for their removal at the last close, and
    does not wait for it). A name of that kind left after a few seconds shows a file quarn still holds open."""
    deadline = time.monotonic() + 10
    while True:
        entries = sorted(os.listdir(directory))
        if not any(e.startswith(".fuse_hidden") for e in entries) or time.monotonic() > deadline:
            return entries
        time.sleep(0.05)


# The three saves in a row: each of other voxels, shape and size, in float32 and int16. The second is 4 MiB, so
# that the compressing writers write several 1 MiB pieces (noise compresses badly).
ROUNDS = [((20, 18, 16), np.float32), ((128, 128, 64), np.float32), ((30, 20, 12), np.int16)]


def volume(round_):
    shape, dtype = ROUNDS[round_]
    rng = np.random.default_rng(round_)
    if dtype == np.int16:
        return rng.integers(-2000, 2000, shape).astype(np.int16)
    return (rng.standard_normal(shape) * 100).astype(np.float32)


def image(values):
    made = quarn.NiftiImage(values.astype(np.float32))
    return made if values.dtype == np.float32 else made.with_dtype("int16")


def input_bytes(name, values, local):
    """A writer's input file of `values`: NIfTI written by nibabel, .jvol by quarn (in a local directory)."""
    path = os.path.join(local, name)
    if name.endswith(".jvol"):
        quarn.save_jvol(image(values), path, lossless=True)
    else:
        nib.save(nib.Nifti1Image(values, np.eye(4)), path)
    with open(path, "rb") as f:
        return f.read()


def read_back(path):
    """The voxels of the file at `path`: NIfTI and Mgzip (gzip members holding a NIfTI file) read by nibabel,
    which has no .jvol reader."""
    if path.endswith(".jvol"):
        return quarn.load_jvol(path).to_numpy_native()
    if path.endswith(".mgz"):
        with open(path, "rb") as f:
            return np.asanyarray(nib.Nifti1Image.from_bytes(gzip.decompress(f.read())).dataobj)
    return np.asanyarray(nib.load(path, mmap=False).dataobj)


WRITERS = {  # the writer's target, the input file it reads (None: it saves an image), the call
    "NiftiImage.save .nii": ("a.nii", None, lambda values, src, target: image(values).save(target)),
    "NiftiImage.save .nii.gz": ("a.nii.gz", None, lambda values, src, target: image(values).save(target)),
    "save_mgzip": ("a.mgz", None, lambda values, src, target: quarn.save_mgzip(image(values), target)),
    "convert_to_mgzip": ("a.mgz", "in.nii.gz", lambda values, src, target: quarn.convert_to_mgzip(src, target)),
    "save_jvol": ("a.jvol", None,
                  lambda values, src, target: quarn.save_jvol(image(values), target, lossless=True)),
    "convert_to_jvol": ("a.jvol", "in.nii",
                        lambda values, src, target: quarn.convert_to_jvol(src, target, lossless=True)),
    "convert_jvol_to_nii": ("a.nii", "in.jvol", lambda values, src, target: quarn.convert_jvol_to_nii(src, target)),
}


def save_three_times_and_read_back(mountpoint, backing, tmp_path, writer):
    """The writer saves the three rounds in a row over one target, each read back through the mount; only the target
    (and the writer's input) is left, in the mount and in the backing directory."""
    name, input_name, save = WRITERS[writer]
    local = tmp_path / "local"
    local.mkdir()
    target = os.path.join(mountpoint, name)
    src = os.path.join(mountpoint, input_name) if input_name else None
    for round_ in range(3):
        values = volume(round_)
        if src:  # written over in place through the mount
            with open(src, "wb") as f:
                f.write(input_bytes(input_name, values, local))
        save(values, src, target)
        got = read_back(target)
        assert got.dtype == values.dtype and np.array_equal(got, values), round_
    expected = sorted(n for n in (name, input_name) if n)
    assert names(mountpoint) == expected
    assert names(backing) == expected


@pytest.mark.parametrize("writer", list(WRITERS))
def test_three_saves_in_a_row_read_back_and_leave_only_the_target(fuse_mount, tmp_path, writer):
    save_three_times_and_read_back(*fuse_mount, tmp_path, writer)


# The save removes its hidden name while its file is still open, which libfuse renames to a .fuse_hidden name until
# the file's release. A save returns only once its file is closed and the folder synced after it, so a server that
# takes requests in order has removed that name by then: the folder lists the target alone, at once.
@pytest.mark.parametrize("use_ino", [True, False], ids=["use_ino", "without_use_ino"])
@pytest.mark.parametrize("writer", ["NiftiImage.save .nii", "save_mgzip", "save_jvol"])
def test_a_save_returns_with_nothing_of_it_left_in_the_folder(tmp_path, use_ino, writer):
    name, _, save = WRITERS[writer]
    with served(tmp_path, use_ino, "one_thread") as (mountpoint, backing):
        target = os.path.join(mountpoint, name)
        for round_ in range(3):
            save(volume(round_), None, target)
            assert sorted(os.listdir(mountpoint)) == [name], round_
            assert sorted(os.listdir(backing)) == [name], round_


# Where the server takes requests on several threads, nothing orders the file's release after anything that follows
# it: the folder's sync, asked after the close, gives it the most time there.
@pytest.mark.parametrize("writer", ["NiftiImage.save .nii", "save_jvol"])
def test_the_folder_is_synced_after_the_new_file_is_closed(fuse_mount, preload_library, tmp_path, writer):
    mountpoint, backing = fuse_mount
    name = WRITERS[writer][0]
    syncs = tmp_path / "syncs"
    child = save_in_child(preload_library("save_hooks"), writer, os.path.join(mountpoint, name), 1,
                          QUARN_TEST_SYNCS=str(syncs))
    assert child.returncode == 0 and child.stdout.strip() == "saved", child.stderr[-2000:] + child.stdout
    assert syncs.read_text().splitlines() == ["close new file", "fsync directory"]
    assert names(backing) == [name]


# A file system without a link operation, built on the common Python bindings, refuses links with EROFS while it
# takes new files and renames: saves rename their hidden file there without a second name.
@pytest.mark.parametrize("writer", list(WRITERS))
def test_every_writer_saves_where_the_server_refuses_links_with_erofs(tmp_path, writer):
    with served(tmp_path, False, "no_link") as mount:
        save_three_times_and_read_back(*mount, tmp_path, writer)


def test_jvol_map_cache_on_the_mount_is_made_again_for_each_new_source(fuse_mount, tmp_path):
    mountpoint, backing = fuse_mount
    local = tmp_path / "local"
    local.mkdir()
    src = os.path.join(mountpoint, "scan.jvol")
    cache = os.path.join(mountpoint, "cache")
    previous = None
    for round_ in range(3):
        values = volume(round_)
        with open(src, "wb") as f:
            f.write(input_bytes("scan.jvol", values, local))
        mapped = quarn.load_jvol_via_mmap_cache(src, cache)
        assert np.array_equal(mapped.to_numpy_native(), values), round_
        if previous is not None:  # the last cache file, replaced while mapped, keeps its voxels for that map
            assert np.array_equal(previous.to_numpy_native(), volume(round_ - 1)), round_
        previous = mapped
    del mapped, previous
    assert names(mountpoint) == ["cache", "scan.jvol"]
    assert names(os.path.join(mountpoint, "cache")) == ["scan.nii"]
    assert names(backing) == ["cache", "scan.jvol"]
    assert names(os.path.join(backing, "cache")) == ["scan.nii"]


# A server whose flush reports an error its fsync did not: a save closes its new file only once it has taken the
# target's place (where a lock is the process's, as on NFS, an earlier close would let other processes' cleanups take
# the file), so the error is raised with the new file in place, and says so.
def test_a_close_that_fails_after_the_rename_is_raised_with_the_new_file_in_place(tmp_path):
    with served(tmp_path, False, "flush_fails") as (mountpoint, backing):
        name, _, save = WRITERS["NiftiImage.save .nii"]
        target = os.path.join(mountpoint, name)
        for round_ in range(2):  # a new target, then one replaced
            with pytest.raises(OSError) as raised:
                save(volume(round_), None, target)
            assert f"{target} was replaced, but closing the new file failed: Input/output error" in str(raised.value)
            assert np.array_equal(read_back(target), volume(round_))
            assert names(mountpoint) == [name]
            assert names(backing) == [name]


@contextlib.contextmanager
def save_folder(tmp_path, kind, mount_tmpfs):
    """A folder on a local disk, on a tmpfs or on the pass-through FUSE mount."""
    if kind == "local disk":
        yield tmp_path
    elif kind == "tmpfs":
        yield mount_tmpfs("size=64m")
    else:
        with served(tmp_path, False) as (mountpoint, _):
            yield pathlib.Path(mountpoint)


# make, ninja and rsync -u order files by their modification times: a save's file is never older than a file written
# before the save began and, where the save leaves the time its writes gave (the kernel's file systems), never newer
# than one written after it. On FUSE the save sets its file's time itself, to a moment within the save.
@pytest.mark.parametrize("kind", ["local disk", "tmpfs", "fuse"])
@pytest.mark.parametrize("writer", list(WRITERS))
def test_modification_times_of_writes_and_saves_in_a_row_never_run_backwards(tmp_path, mount_tmpfs, writer, kind):
    name, input_name, save = WRITERS[writer]
    local = tmp_path / "local"
    local.mkdir()
    src = str(local / input_name) if input_name else None
    if src:
        input_bytes(input_name, volume(0), local)
    with save_folder(tmp_path, kind, mount_tmpfs) as folder:
        before, target, after = folder / "before", folder / name, folder / "after"
        times = []
        for _ in range(20):
            before.write_bytes(b"written before the save")
            save(volume(0), src, str(target))
            after.write_bytes(b"written after the save")
            times.append([os.stat(path).st_mtime_ns for path in (before, target, after)])
    assert all(b <= t for b, t, _ in times), times
    if kind != "fuse":
        assert all(t <= a for _, t, a in times), times


# Savers of one target in three processes, three rounds of eight seconds each: the server moves the open target aside
# while one renames over it, so another's looks at the target can find it gone between two of them (ESTALE, ENOENT,
# or EACCES from access()) while the kernel's cache still shows it, and the name holds another save's file all along.
# Every save succeeds, the target is always one save's whole file, and its permission bits, looked at after every save
# and in between, stay what they were: a save that took the target for gone would give its file 0666 less the umask.
CONCURRENT_SAVES = textwrap.dedent("""
    import errno, json, os, sys, time
    import numpy as np
    import quarn
    target, seed, seconds, mode, umask = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    os.umask(umask)
    image = quarn.NiftiImage(np.random.default_rng(seed).standard_normal((32, 32, 16)).astype(np.float32))
    saves, failures, modes = 0, [], set()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        saves += 1
        try:
            image.save(target)
        except OSError as error:
            failures.append(str(error))
        try:  # a look racing another save's rename may find the file it looked up moved aside
            modes.add(os.stat(target).st_mode & 0o7777)
        except (FileNotFoundError, OSError) as error:
            if error.errno not in (errno.ENOENT, errno.ESTALE):
                raise
    print(json.dumps([saves, failures, sorted(modes)]))
""")


def modes_until(path, done):
    """The permission bits the file at `path` showed, looked at until `done` is set."""
    seen = set()
    while not done.is_set():
        try:
            seen.add(os.stat(path).st_mode & 0o7777)
        except OSError as error:  # a look racing a save's rename, as in the savers
            if error.errno not in (errno.ENOENT, errno.ESTALE):
                raise
    return seen


@pytest.mark.parametrize("mode, umask", [(0o600, 0o022), (0o640, 0o002)], ids=["0600", "0640"])
@pytest.mark.parametrize("mount", [(True,), (False, "one_thread")], ids=["use_ino", "without_use_ino_one_thread"])
def test_savers_in_three_processes_all_succeed_and_keep_the_targets_bits(tmp_path, mount, mode, umask):
    with served(tmp_path, *mount) as (mountpoint, backing):
        target = os.path.join(mountpoint, "a.nii")
        saved_by = [np.random.default_rng(seed).standard_normal((32, 32, 16)).astype(np.float32) for seed in range(3)]
        image(saved_by[0]).save(target)
        os.chmod(target, mode)
        saves, failures, modes = 0, [], set()
        for _ in range(3):
            done = threading.Event()
            with concurrent.futures.ThreadPoolExecutor(1) as watcher:
                watched = watcher.submit(modes_until, target, done)
                try:
                    savers = [subprocess.Popen([sys.executable, "-c", CONCURRENT_SAVES, target, str(seed), "8",
                                                str(mode), str(umask)],
                                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                              for seed in range(3)]
                    for saver in savers:
                        out, err = saver.communicate(timeout=300)
                        assert saver.returncode == 0, err[-2000:]
                        count, failed, after_saves = json.loads(out)
                        saves += count
                        failures += failed
                        modes.update(after_saves)
                finally:
                    done.set()
                modes.update(watched.result())
            saved = np.asanyarray(nib.load(target, mmap=False).dataobj)
            assert any(np.array_equal(saved, values) for values in saved_by)
            assert names(mountpoint) == ["a.nii"]
            assert names(backing) == ["a.nii"]
        assert failures == [], f"{len(failures)} of {saves} saves failed: {failures[:3]}"
        assert modes == {mode}, f"the target showed bits {sorted(oct(m) for m in modes)} in {saves} saves"
        assert os.stat(os.path.join(backing, "a.nii")).st_mode & 0o7777 == mode


# A target removed on the server while the kernel keeps its name and attributes: the kernel's cache shows a file, the
# server's permission check finds none. The server is asked again, and a target it says is gone is no old file.
@pytest.mark.parametrize("writer", list(WRITERS))
def test_a_target_the_server_has_no_more_is_no_old_file_whatever_the_kernel_shows(tmp_path, writer):
    name, input_name, save = WRITERS[writer]
    local = tmp_path / "local"
    local.mkdir()
    src = str(local / input_name) if input_name else None
    with served(tmp_path, False, "cached") as (mountpoint, backing):
        target = os.path.join(mountpoint, name)
        for round_ in range(2):
            if src:
                input_bytes(input_name, volume(round_), local)
            save(volume(round_), src, target)
            assert os.path.isfile(target)  # in the kernel's cache from here on
            os.unlink(os.path.join(backing, name))
        assert os.path.isfile(target)
        if src:
            input_bytes(input_name, volume(2), local)
        save(volume(2), src, target)
        assert np.array_equal(read_back(target), volume(2))
        assert names(backing) == [name]


# One save in a child, preloaded with save_hooks.c: prints the OSError it raises, or "saved".
SAVE_IN_CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    import quarn
    sys.path.insert(0, sys.argv[1])
    from test_save_fuse import WRITERS, volume
    writer, target, round_ = sys.argv[2], sys.argv[3], int(sys.argv[4])
    try:
        WRITERS[writer][2](volume(round_), None, target)
        print("saved")
    except OSError as error:
        print(error)
""")


def save_in_child(library, writer, target, round_, **hooks):
    """Saves the round with the writer in a child preloaded with save_hooks.c, whose environment gets the hooks."""
    environment = dict(os.environ, LD_PRELOAD=library, **hooks)
    return subprocess.run([sys.executable, "-c", SAVE_IN_CHILD, os.path.dirname(os.path.abspath(__file__)), writer,
                           target, str(round_)], env=environment, capture_output=True, text=True, timeout=120)


def hidden_names(directory, name):
    return sorted(n for n in os.listdir(directory) if n.startswith(f".{name}.quarn-"))


# A FUSE server links by name, so a link "from the descriptor" links whatever file has the save's hidden name then.
# Another file put there on the server (after a save made on the server itself took the live hidden file for
# abandoned) must never be renamed over the target: whether it came before the save's sync, shorter (a file still
# being written), or before its link with as many bytes.
@pytest.mark.parametrize("when", ["fsync:1", "linkat:1"])
@pytest.mark.parametrize("writer", ["NiftiImage.save .nii", "save_jvol"])
def test_a_file_swapped_in_at_the_hidden_name_on_the_server_is_never_renamed_over_the_target(
        fuse_mount, tmp_path, preload_library, writer, when):
    mountpoint, backing = fuse_mount
    name, _, save = WRITERS[writer]
    target = os.path.join(mountpoint, name)
    save(volume(0), None, target)
    with open(target, "rb") as f:
        old = f.read()
    local = tmp_path / "local"
    local.mkdir()
    save(volume(1), None, str(local / name))  # what the save below writes, byte for byte
    ours = (local / name).read_bytes()
    other = ours[:len(ours) // 2] if when == "fsync:1" else bytes(reversed(ours))
    (local / "other").write_bytes(other)
    swap = f"cd {backing} && for f in .{name}.quarn-00000?; do rm -- \"$f\" && cp -- {local / 'other'} \"$f\"; done"
    child = save_in_child(preload_library("save_hooks"), writer, target, 1, QUARN_TEST_RUN_BEFORE=when,
                          QUARN_TEST_RUN=swap)
    assert child.returncode == 0, child.stderr[-2000:]
    assert (f"{target} was left as it was: the new file written beside it was removed or "
            "replaced by another process before it could take its place") in child.stdout
    with open(target, "rb") as f:
        assert f.read() == old
    # The other file stays where it was put, as it was; nothing else is left.
    hidden = hidden_names(backing, name)
    assert len(hidden) == 1 and (tmp_path / "backing" / hidden[0]).read_bytes() == other
    assert names(backing) == sorted([name] + hidden)


# A FUSE server may answer the first look at the target for the node another save's rename has just replaced: the name
# holds a file, and the look says there is none. A look that asks the server past the kernel's cache confirms an empty
# name before the save takes it for a new target, so a 0600 target stays 0600 (not 0666 less the umask).
@pytest.mark.parametrize("writer", ["NiftiImage.save .nii", "save_jvol"])
def test_an_empty_first_look_is_confirmed_before_the_target_counts_as_new(fuse_mount, preload_library, writer):
    mountpoint, backing = fuse_mount
    name, _, save = WRITERS[writer]
    target = os.path.join(mountpoint, name)
    save(volume(0), None, target)
    os.chmod(target, 0o600)
    child = save_in_child(preload_library("save_hooks"), writer, target, 1, QUARN_TEST_GONE_NAME=name,
                          QUARN_TEST_GONE_CACHED="1")
    assert child.returncode == 0 and child.stdout.strip() == "saved", child.stderr[-2000:] + child.stdout
    assert os.stat(os.path.join(backing, name)).st_mode & 0o7777 == 0o600
    assert np.array_equal(read_back(target), volume(1))
    assert names(backing) == [name]


# A new target on a file system that is not the kernel's own costs one question for its type, and the empty name is
# believed only once the folder's attributes (which make an NFS client look again at a name it holds as absent) and
# then the name itself were asked for past the kernel's cache.
def test_a_new_target_asks_the_file_systems_type_once_and_the_folder_before_the_name(fuse_mount, preload_library,
                                                                                    tmp_path):
    mountpoint, backing = fuse_mount
    writer = "NiftiImage.save .nii"
    name = WRITERS[writer][0]
    looks = tmp_path / "looks"
    child = save_in_child(preload_library("save_hooks"), writer, os.path.join(mountpoint, name), 1,
                          QUARN_TEST_LOOKS=str(looks))
    assert child.returncode == 0 and child.stdout.strip() == "saved", child.stderr[-2000:] + child.stdout
    asked = looks.read_text().splitlines()
    assert asked.count("fstatfs") == 1, asked
    assert [line for line in asked if line.startswith("forced")][:2] == ["forced .", f"forced {name}"], asked
    assert names(backing) == [name]


# Where locks stay on one machine, a lock cannot tell whether another machine's save still writes a hidden file: a
# killed save's files stay until nobody has written to them for an hour, and then go with the next save. A young
# hidden file of another save stays.
def test_a_killed_saves_files_go_once_nobody_has_written_to_them_for_an_hour(fuse_mount, preload_library):
    mountpoint, backing = fuse_mount
    writer = "NiftiImage.save .nii"
    name, _, save = WRITERS[writer]
    target = os.path.join(mountpoint, name)
    save(volume(0), None, target)
    child = save_in_child(preload_library("save_hooks"), writer, target, 1, QUARN_TEST_KILL_AFTER="linkat:1")
    assert child.returncode == -signal.SIGKILL, (child.returncode, child.stdout, child.stderr[-2000:])
    killed = hidden_names(backing, name)
    assert len(killed) == 2  # its hidden name and the second name it was being renamed from
    young = os.path.join(backing, f".{name}.quarn-000005")
    with open(young, "wb") as f:
        f.write(b"another machine's save")
    save(volume(2), None, target)
    assert hidden_names(backing, name) == sorted(killed + [os.path.basename(young)])  # all written just now
    hour_ago = time.time_ns() - 3601 * 10 ** 9
    for hidden in killed:
        os.utime(os.path.join(mountpoint, hidden), ns=(hour_ago, hour_ago))  # through the mount, which caches times
    save(volume(0), None, target)
    assert hidden_names(backing, name) == [os.path.basename(young)]
    assert names(mountpoint) == sorted([name, os.path.basename(young)])
    assert np.array_equal(read_back(target), volume(0))
