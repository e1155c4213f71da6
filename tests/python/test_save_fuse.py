"""Saves on a FUSE mount: every writer saves three times in a row onto a pass-through FUSE file system mounted with and
without use_ino (without it each name of a file shows its own inode number), reads back what it saved through the
mount, and leaves nothing beside its target."""
import gzip
import os
import subprocess
import sys
import time

import nibabel as nib
import numpy as np
import pytest

import quarn

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "passthrough_fs.py")


def mounted(mountpoint):
    """Whether a FUSE file system is mounted at the path, from the mount table (which never waits on the server)."""
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[4] == mountpoint and fields[fields.index("-") + 1].startswith("fuse"):
                return True
    return False


def unmount(mountpoint, server):
    """Unmounts and reaps the server, which ends once unmounted. A mount still in use (by a test that failed holding
    a file or map on it) is detached lazily, and its server, which would serve it until that use ends, is stopped."""
    if mounted(mountpoint) and subprocess.run(["fusermount3", "-u", mountpoint], capture_output=True).returncode != 0:
        subprocess.run(["fusermount3", "-uz", mountpoint], capture_output=True)
        server.terminate()
    try:
        server.wait(timeout=30)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
    if mounted(mountpoint):  # the server was killed with its mount still there
        subprocess.run(["fusermount3", "-uz", mountpoint], check=True)


@pytest.fixture(params=[True, False], ids=["use_ino", "without_use_ino"])
def fuse_mount(request, tmp_path):
    """The pass-through file system over a fresh backing directory, served by a process of its own (a quarn call
    waiting on the file system must not wait on its own process): yields the mount point and the backing directory."""
    if not os.path.exists("/dev/fuse"):
        pytest.skip("/dev/fuse is missing: no FUSE file system can be mounted here")
    tmp = os.path.realpath(tmp_path)  # as the mount table names it
    mountpoint, backing = os.path.join(tmp, "mnt"), os.path.join(tmp, "backing")
    os.mkdir(mountpoint)
    os.mkdir(backing)
    with open(os.path.join(tmp, "server.log"), "w+") as log:
        # mfusepy would take libfuse 2 where both are installed; the set-up installs libfuse 3.
        server = subprocess.Popen(
            [sys.executable, SERVER, backing, mountpoint, "use_ino" if request.param else "no_ino"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            env=dict(os.environ, FUSE_LIBRARY_NAME="fuse3"))
        try:
            deadline = time.monotonic() + 30
            while not mounted(mountpoint):
                if server.poll() is not None or time.monotonic() > deadline:
                    log.seek(0)
                    pytest.fail(f"the pass-through file system did not mount (exit {server.poll()}):\n{log.read()}")
                time.sleep(0.02)
            yield mountpoint, backing
        finally:
            unmount(mountpoint, server)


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


@pytest.mark.parametrize("writer", list(WRITERS))
def test_three_saves_in_a_row_read_back_and_leave_only_the_target(fuse_mount, tmp_path, writer):
    mountpoint, backing = fuse_mount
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
