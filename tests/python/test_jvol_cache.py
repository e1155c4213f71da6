"""The jvol decoded-image cache, convert_jvol_to_nii and the memory-map cache directory."""
import errno
import inspect
import os
import pathlib
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np
import pytest

import quarn
from conftest import (access_acl, as_user, bytes_read, hand_over, held_capabilities, nifti1_file, outcome_of,
                      rewrite_in_place_keeping_mtime, try_to_read)


def volume(seed, shape=(6, 5, 4)):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def save(path, values):
    quarn.save_jvol(quarn.NiftiImage(values), str(path), lossless=True)
    return str(path)


def rewrite_keeping_mtime(path, values):
    """Writes a file of other voxels over the file in place at the same byte length and puts its modification
    time back; returns the voxels written."""
    size = os.path.getsize(path)
    tmp = str(path) + ".new"
    for attempt in range(100):
        save(tmp, values + np.float32(attempt))
        if os.path.getsize(tmp) == size:
            break
    else:
        raise AssertionError("could not make a file of the same length")
    with open(tmp, "rb") as f:
        data = f.read()
    os.remove(tmp)
    rewrite_in_place_keeping_mtime(path, data)
    return values + np.float32(attempt)


BIG = (32, 32, 16)  # a file of about 64 KiB, far more than the few hundred bytes reading the counter costs


def cached_load(path, **kwargs):
    """load_jvol_cached, and whether it read the file: a miss reads all of it, a hit none."""
    image, read = bytes_read(lambda: quarn.load_jvol_cached(path, **kwargs))
    size = os.path.getsize(path)
    assert read >= size or read < size // 2, (read, size)
    return image, read >= size


@pytest.fixture(autouse=True)
def fresh_cache():
    quarn.set_jvol_cache_size(10)
    quarn.clear_jvol_cache()
    yield
    quarn.set_jvol_cache_size(10)
    quarn.clear_jvol_cache()


def test_second_load_is_served_from_the_cache(tmp_path):
    a = save(tmp_path / "a.jvol", volume(1, BIG))
    first, read = cached_load(a, dtype="bfloat16")
    assert first.dtype == "bf16" and read
    second, read = cached_load(a, dtype="bfloat16")
    assert not read
    assert np.array_equal(second.to_numpy(), first.to_numpy())
    # The image handed out is a copy: changing it leaves the cached record alone.
    second.affine = np.diag([2.0, 2.0, 2.0, 1.0]).tolist()
    assert quarn.load_jvol_cached(a, dtype="bfloat16").affine == np.eye(4).tolist()


def test_dtype_is_part_of_the_key(tmp_path):
    a = save(tmp_path / "a.jvol", volume(1, BIG))
    # No dtype and the stored dtype are two keys.
    assert [cached_load(a, **kw)[1] for kw in ({}, {"dtype": "f32"}, {}, {"dtype": "f32"})] == [True, True, False,
                                                                                               False]
    assert np.array_equal(quarn.load_jvol_cached(a, dtype="f32").to_numpy(), volume(1, BIG))


@pytest.mark.parametrize("touched", [False, True])
def test_a_rewrite_in_place_is_decoded_again(tmp_path, touched):
    a = save(tmp_path / "a.jvol", volume(1))
    quarn.load_jvol_cached(a)
    if touched:
        st = os.stat(a)
        os.utime(a, ns=(st.st_atime_ns, st.st_mtime_ns + 1))  # one nanosecond later
    new = rewrite_keeping_mtime(a, volume(2))  # the modification time as it was before
    for _ in range(2):
        image = quarn.load_jvol_cached(a)
        assert np.array_equal(image.to_numpy(), new)
        assert np.array_equal(image.to_numpy(), quarn.load(a).to_numpy())


def test_least_recently_used_goes_first(tmp_path):
    quarn.set_jvol_cache_size(2)
    a, b, c = (save(tmp_path / f"{n}.jvol", volume(i, BIG)) for i, n in enumerate("abc"))
    for p in (a, b, a, c):  # c evicts b
        cached_load(p)
    assert not cached_load(a)[1]
    assert cached_load(b)[1]


def test_lowering_the_capacity_keeps_the_most_recent(tmp_path):
    paths = [save(tmp_path / f"{i}.jvol", volume(i, BIG)) for i in range(5)]
    for p in paths:
        quarn.load_jvol_cached(p)
    quarn.set_jvol_cache_size(2)
    # The kept ones first, since a miss evicts one.
    assert [cached_load(p)[1] for p in reversed(paths)] == [False, False, True, True, True]


def test_capacity_zero_and_clear(tmp_path):
    a = save(tmp_path / "a.jvol", volume(1, BIG))
    kept = quarn.load_jvol_cached(a)
    quarn.set_jvol_cache_size(0)
    assert cached_load(a)[1] and cached_load(a)[1]
    assert np.array_equal(kept.to_numpy(), volume(1, BIG))  # images handed out stay valid
    quarn.set_jvol_cache_size(10)
    assert [cached_load(a)[1] for _ in range(2)] == [True, False]
    quarn.clear_jvol_cache()
    assert cached_load(a)[1]


def test_relative_and_absolute_paths_share_an_entry(tmp_path, monkeypatch):
    a = save(tmp_path / "a.jvol", volume(1, BIG))
    quarn.load_jvol_cached(a)
    monkeypatch.chdir(tmp_path)
    image, read = cached_load("a.jvol")
    assert not read and np.array_equal(image.to_numpy(), volume(1, BIG))


def test_deleted_file_fails_and_bad_arguments(tmp_path):
    a = save(tmp_path / "a.jvol", volume(1))
    quarn.load_jvol_cached(a)
    os.remove(a)
    with pytest.raises(FileNotFoundError, match=rf"^\[Errno 2\] Failed to load_jvol_cached {a}: No such file or directory"):
        quarn.load_jvol_cached(a)
    with pytest.raises(ValueError, match=r"^configuration error: unknown data type: 'f8'"):
        quarn.load_jvol_cached(a, dtype="f8")
    with pytest.raises(TypeError, match="^argument 'path': "):
        quarn.load_jvol_cached(3)
    with pytest.raises(OverflowError):
        quarn.set_jvol_cache_size(-1)
    with pytest.raises(TypeError, match="^argument 'max_entries': "):
        quarn.set_jvol_cache_size("3")
    with pytest.raises(TypeError):
        quarn.clear_jvol_cache(1)
    bad = tmp_path / "bad.jvol"
    bad.write_bytes(b"not zstd")
    with pytest.raises(OSError, match=rf"^Failed to load_jvol_cached {bad}: "):
        quarn.load_jvol_cached(str(bad))


def test_cached_image_exports_like_a_decoded_one(tmp_path):
    values = np.random.default_rng(5).standard_normal((4, 3, 2, 2)).astype(np.float32)
    a = save(tmp_path / "a.jvol", values)
    for _ in range(2):
        image = quarn.load_jvol_cached(a, dtype="f64")
        assert image.shape == [4, 3, 2, 2] and image.dtype == "f64"
        assert np.array_equal(image.to_numpy_native(), values.astype(np.float64))
        image.save(str(tmp_path / "out.nii"))
        assert np.array_equal(quarn.load(str(tmp_path / "out.nii")).to_numpy(), values)


# ---- convert_jvol_to_nii ----

def test_convert_jvol_to_nii(tmp_path):
    values = volume(3)
    src = save(tmp_path / "a.jvol", values)
    nib = pytest.importorskip("nibabel")
    for name in ["out.nii", "out.GZ", "out", "out.img"]:
        quarn.convert_jvol_to_nii(src, str(tmp_path / name), dtype="float64")
        if name.endswith(".nii"):
            img = nib.load(str(tmp_path / name))
            assert img.get_data_dtype() == np.float64
            assert np.array_equal(img.get_fdata(), values)
        loaded = quarn.load(str(tmp_path / name))
        assert loaded.can_zero_copy() is False and loaded.dtype == "f64"
        assert np.array_equal(loaded.to_numpy(), values)


@pytest.mark.parametrize("name", ["out.nii.gz", "out.jvol"])
def test_convert_jvol_to_nii_refuses_compressed_outputs_before_decoding(tmp_path, name):
    out = tmp_path / name
    with pytest.raises(ValueError, match=rf"^Failed to convert_jvol_to_nii {tmp_path / 'missing.jvol'}: "
                                         rf"jvol::transcode_to_nii requires an uncompressed \.nii output path for "
                                         rf"zero-copy mmap loading, got {out}$"):
        quarn.convert_jvol_to_nii(str(tmp_path / "missing.jvol"), str(out))
    assert not out.exists()


def test_convert_jvol_to_nii_over_a_mapped_output_keeps_its_pages(tmp_path):
    src = save(tmp_path / "a.jvol", volume(1))
    out = str(tmp_path / "out.nii")
    quarn.convert_jvol_to_nii(src, out)
    mapped = quarn.load(out)
    view = mapped.to_numpy(copy=False)
    save(tmp_path / "a.jvol", volume(2, (9, 9, 9)))
    quarn.convert_jvol_to_nii(src, out)
    assert np.array_equal(view, volume(1))
    assert quarn.load(out).shape == [9, 9, 9]


# ---- load_jvol_via_mmap_cache ----

def cache_files(directory):
    return sorted(os.listdir(directory))


def test_first_call_transcodes_then_maps(tmp_path):
    values = volume(1)
    (tmp_path / "d").mkdir()
    src = save(tmp_path / "d" / "brain.jvol", values)
    cache = tmp_path / "c" / "deeper"
    image = quarn.load_jvol_via_mmap_cache(src, str(cache))
    assert cache_files(cache) == ["brain.nii"]
    assert image.can_zero_copy()
    assert np.array_equal(image.to_numpy(copy=False), values)
    inode = os.stat(cache / "brain.nii").st_ino
    again = quarn.load_jvol_via_mmap_cache(src, str(cache))
    assert os.stat(cache / "brain.nii").st_ino == inode  # not transcoded again
    assert np.array_equal(again.to_numpy(), values)
    as_f64 = quarn.load_jvol_via_mmap_cache(src, str(cache), dtype="FLOAT64")
    assert cache_files(cache) == ["brain.nii", "brain__f64.nii"]
    assert as_f64.dtype == "f64" and np.array_equal(as_f64.to_numpy(), values)
    nib = pytest.importorskip("nibabel")
    assert np.array_equal(nib.load(str(cache / "brain.nii")).get_fdata(), values)


def test_changed_source_is_transcoded_again_and_old_maps_stay_valid(tmp_path):
    src = save(tmp_path / "brain.jvol", volume(1))
    cache = tmp_path / "c"
    first = quarn.load_jvol_via_mmap_cache(src, str(cache))
    view = first.to_numpy(copy=False)
    new = rewrite_keeping_mtime(src, volume(2))  # the same inode, length and modification time
    second = quarn.load_jvol_via_mmap_cache(src, str(cache))
    assert np.array_equal(second.to_numpy(), new)
    assert np.array_equal(second.to_numpy(), quarn.load(src).to_numpy())
    assert np.array_equal(view, volume(1)) and np.array_equal(first.to_numpy(), volume(1))
    st = os.stat(src)
    os.utime(src, ns=(st.st_atime_ns, st.st_mtime_ns - 10 ** 9))  # older than the cache file, yet changed
    assert np.array_equal(quarn.load_jvol_via_mmap_cache(src, str(cache)).to_numpy(), new)
    assert cache_files(cache) == ["brain.nii"]


def test_a_cache_file_without_the_change_time_of_its_source_is_made_again(tmp_path):
    """Cache files made before the change time was recorded end with a 48-byte trailer: the tag, device, inode,
    length, modification seconds and nanoseconds, whether a time is present."""
    src = save(tmp_path / "brain.jvol", volume(1))
    cache = tmp_path / "c"
    quarn.load_jvol_via_mmap_cache(src, str(cache))
    made = (cache / "brain.nii").read_bytes()
    assert len(made) > 352 + volume(1).nbytes  # the trailer follows the data block
    nifti = made[:352] + bytes(volume(1).nbytes)  # zero voxels, to tell this file from a new one
    st = os.stat(src)
    old_trailer = b"qjvolsrc" + struct.pack("<QQQqII", st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns // 10 ** 9,
                                            st.st_mtime_ns % 10 ** 9, 1)
    (cache / "brain.nii").write_bytes(bytes(nifti) + old_trailer)
    assert np.array_equal(quarn.load_jvol_via_mmap_cache(src, str(cache)).to_numpy(), volume(1))


def test_sources_with_one_stem_get_their_own_images(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    a = save(tmp_path / "a" / "brain.jvol", volume(1))
    b = save(tmp_path / "b" / "brain.jvol", volume(2, (3, 4, 5)))
    cache = str(tmp_path / "c")
    for _ in range(2):
        assert np.array_equal(quarn.load_jvol_via_mmap_cache(a, cache).to_numpy(), volume(1))
        assert np.array_equal(quarn.load_jvol_via_mmap_cache(b, cache).to_numpy(), volume(2, (3, 4, 5)))
    assert cache_files(cache) == ["brain.nii"]


@pytest.mark.parametrize("damage", ["header zeroed", "voxels cut out"])
def test_damaged_cache_file_of_the_source_is_replaced(tmp_path, damage):
    src = save(tmp_path / "brain.jvol", volume(1))
    cache = tmp_path / "c"
    quarn.load_jvol_via_mmap_cache(src, str(cache))
    cached = cache / "brain.nii"
    raw = cached.read_bytes()
    # Either way the file still ends with the trailer naming this very source.
    cached.write_bytes({"header zeroed": bytes(352) + raw[352:], "voxels cut out": raw[:352] + raw[-80:]}[damage])
    assert np.array_equal(quarn.load_jvol_via_mmap_cache(src, str(cache)).to_numpy(), volume(1))
    assert np.array_equal(quarn.load(str(cached)).to_numpy(), volume(1))


def tree(directory):
    """Every entry under `directory` as a refused call must leave it: type and mode, inode, size, modification
    and change time, and what it holds (a file's bytes, a link's target, a directory's names)."""
    out = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode):
                content = open(path, "rb").read()
            elif stat.S_ISLNK(st.st_mode):
                content = os.readlink(path)
            else:
                content = None  # a directory is walked; a pipe is never opened
            out[os.path.relpath(path, directory)] = (st.st_mode, st.st_ino, st.st_size, st.st_mtime_ns,
                                                     st.st_ctime_ns, content)
    return out


def refusal(src, name):
    return (rf"^\[Errno 17\] Failed to load_jvol_via_mmap_cache {re.escape(str(src))}: not a file the jvol memory-map "
            rf"cache made \(left as it is; choose another cache directory\): {re.escape(repr(str(name)))}$")


def refused(src, name, call):
    """The refusal of a file the cache did not make: FileExistsError about that file, as Python's own file
    functions raise it for a name that is taken."""
    with pytest.raises(FileExistsError, match=refusal(src, name)) as caught:
        call()
    assert caught.value.errno == errno.EEXIST and caught.value.filename == str(name)


def test_a_users_nifti_beside_its_jvol_is_never_replaced(tmp_path, monkeypatch):
    """The cache directory "." in the folder of the scan.nii a lossy scan.jvol was made from."""
    values = (np.random.default_rng(3).standard_normal((12, 10, 8)) * 100).astype(np.float32)
    (tmp_path / "scan.nii").write_bytes(nifti1_file(values, "f32"))
    os.chmod(tmp_path / "scan.nii", 0o640)
    monkeypatch.chdir(tmp_path)
    quarn.convert_to_jvol("scan.nii", "scan.jvol", quality=60)
    before = tree(tmp_path)
    refused("scan.jvol", "./scan.nii", lambda: quarn.load_jvol_via_mmap_cache("scan.jvol", "."))
    assert tree(tmp_path) == before
    nib = pytest.importorskip("nibabel")
    assert np.array_equal(nib.load("scan.nii").get_fdata(), values)
    # Another cache directory serves the decoded copy.
    image = quarn.load_jvol_via_mmap_cache("scan.jvol", "cache")
    assert np.array_equal(image.to_numpy(), quarn.load_jvol("scan.jvol").to_numpy())
    assert not np.array_equal(image.to_numpy(), values)


def made_by_the_cache(src, cache):
    quarn.load_jvol_via_mmap_cache(src, str(cache))
    return cache / "brain.nii"


def made_from_another_source(cache, tmp):
    (tmp / "other").mkdir()
    return made_by_the_cache(save(tmp / "other" / "brain.jvol", volume(2)), cache)


# What stands at the cache's name before a load, and whether the load may replace it. The source is saved again
# after the row's set-up, so a cache file the row made from it is stale by then.
AT_THE_CACHE_NAME = {
    "the cache's file of an older version of the source": (
        lambda src, cache, tmp: made_by_the_cache(src, cache), True),
    "the cache's file of another source with the same stem": (
        lambda src, cache, tmp: made_from_another_source(cache, tmp), True),
    "the cache's file with the older trailer": (
        lambda src, cache, tmp: (cache / "brain.nii").write_bytes(
            nifti1_file(np.zeros((2, 2, 2), np.float32), "f32") + b"qjvolsrc" + bytes(40)), True),
    "a user's NIfTI": (
        lambda src, cache, tmp: (cache / "brain.nii").write_bytes(nifti1_file(volume(5), "f32")), False),
    "a user's other file": (lambda src, cache, tmp: (cache / "brain.nii").write_bytes(b"my notes\n"), False),
    "an empty file": (lambda src, cache, tmp: (cache / "brain.nii").write_bytes(b""), False),
    "the cache's file cut short, its trailer gone": (
        lambda src, cache, tmp: os.truncate(made_by_the_cache(src, cache), 400), False),
    "a link to a user's file": (
        lambda src, cache, tmp: ((tmp / "victim.txt").write_bytes(b"keep me"),
                                 (cache / "brain.nii").symlink_to(tmp / "victim.txt")), False),
    "a link to a cache file of the source": (
        lambda src, cache, tmp: (cache / "brain.nii").symlink_to(made_by_the_cache(src, tmp / "elsewhere")), False),
    "a dangling link": (lambda src, cache, tmp: (cache / "brain.nii").symlink_to(tmp / "nowhere.nii"), False),
    "a directory": (lambda src, cache, tmp: ((cache / "brain.nii").mkdir(),
                                             (cache / "brain.nii" / "inside").write_bytes(b"x")), False),
    "a named pipe": (lambda src, cache, tmp: os.mkfifo(cache / "brain.nii"), False),
}


@pytest.mark.parametrize("case", list(AT_THE_CACHE_NAME))
def test_only_the_caches_own_files_are_replaced(tmp_path, case):
    make, replaced = AT_THE_CACHE_NAME[case]
    src = save(tmp_path / "brain.jvol", volume(9))
    cache = tmp_path / "c"
    cache.mkdir()
    make(src, cache, tmp_path)
    save(src, volume(1))  # a new version of the source
    if replaced:
        image = quarn.load_jvol_via_mmap_cache(src, str(cache))
        assert np.array_equal(image.to_numpy(), volume(1))
        assert cache_files(cache) == ["brain.nii"] and not (cache / "brain.nii").is_symlink()
        assert np.array_equal(quarn.load(str(cache / "brain.nii")).to_numpy(), volume(1))
        return
    before = tree(tmp_path)
    refused(src, cache / "brain.nii", lambda: quarn.load_jvol_via_mmap_cache(src, str(cache)))
    assert tree(tmp_path) == before  # no byte, mode or time changed, no file left beside it
    assert np.array_equal(quarn.load_jvol_via_mmap_cache(src, str(tmp_path / "c2")).to_numpy(), volume(1))


# ---- the mmap cache and other users ----

# Two users other than root, for the caller and for someone else on the machine.
OWNER, OTHER = 65534, 65533

@pytest.fixture
def shared_folder():
    """A folder every user may write, sticky as /tmp is (pytest's own folders let only their owner through)."""
    base = tempfile.mkdtemp(dir="/tmp")
    os.chmod(base, 0o1777)
    yield pathlib.Path(base)
    shutil.rmtree(base)


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def load_through_the_cache(src, cache):
    """The cache file's mode after a load, and whether the load gave the source's voxels."""
    image = quarn.load_jvol_via_mmap_cache(src, cache)
    return [mode_of(os.path.join(cache, "brain.nii")), bool(np.array_equal(image.to_numpy(), volume(1)))]


def cache_a_private_source(folder):
    src = save(os.path.join(folder, "brain.jvol"), volume(1))
    os.chmod(src, 0o600)
    return load_through_the_cache(src, folder)


def test_the_cache_of_a_private_source_stays_private_in_a_shared_folder(shared_folder):
    mode, same = as_user(OWNER, cache_a_private_source, shared_folder)
    assert same and mode & ~0o600 == 0, oct(mode)
    assert as_user(OTHER, try_to_read, shared_folder / "brain.nii") == "PermissionError"


@pytest.mark.parametrize("version", ["this one", "an older one"])
def test_a_cache_file_another_user_owns_is_refused_and_left_alone(tmp_path, version):
    """A real cache file of the source handed to another user: its owner could change what a map of it shows."""
    if os.geteuid() != 0:
        pytest.skip("handing a file to another user needs root")
    src = save(tmp_path / "brain.jvol", volume(1))
    cache = tmp_path / "c"
    made = made_by_the_cache(src, cache)
    if version == "an older one":
        save(src, volume(2))
    os.chown(made, OWNER, OWNER)
    before = tree(tmp_path)
    refused(src, made, lambda: quarn.load_jvol_via_mmap_cache(src, str(cache)))
    assert tree(tmp_path) == before
    with open("/proc/self/maps", "rb") as maps:  # other tests' files may have names that are not UTF-8
        assert os.fsencode(made) not in maps.read()


def test_a_cache_file_root_made_serves_another_user(shared_folder):
    src = save(shared_folder / "brain.jvol", volume(1))
    os.chmod(src, 0o644)
    cache = shared_folder / "c"
    made = made_by_the_cache(src, cache)
    os.chmod(cache, 0o755)
    os.chmod(made, 0o644)  # whatever root's umask
    inode = made.stat().st_ino
    assert as_user(OWNER, load_through_the_cache, src, cache) == [0o644, True]
    assert made.stat().st_ino == inode and made.stat().st_uid == 0  # mapped as it was


def cache_load_outcome(src, cache):
    return outcome_of(lambda: quarn.load_jvol_via_mmap_cache(src, cache))


# A cache file the caller may not open. Root's may be the cache's: the refusal is the PermissionError it is, about that
# file. Another user's is never the cache's, whoever may read it: refused as a name taken, before anything opens it.
@pytest.mark.parametrize("owner, raised", [(0, ["PermissionError", errno.EACCES]),
                                           (OTHER, ["FileExistsError", errno.EEXIST])],
                         ids=["root's", "another user's"])
def test_a_cache_file_the_caller_may_not_open_is_refused_for_what_it_is(shared_folder, owner, raised):
    src = save(shared_folder / "brain.jvol", volume(1))
    os.chmod(src, 0o644)
    cache = shared_folder / "c"
    made = made_by_the_cache(src, cache)
    os.chmod(cache, 0o755)
    hand_over(made, owner, owner, 0o600)
    before = tree(shared_folder)
    assert as_user(OWNER, cache_load_outcome, src, cache) == [*raised, str(made)]
    assert tree(shared_folder) == before


@pytest.mark.parametrize("older", [None, "of an older version", "of this version"],
                         ids=["none", "an older version's", "this version's"])
@pytest.mark.parametrize("source_mode, umask, cache_mode", [
    (0o600, 0o022, 0o600),
    (0o640, 0o022, 0o640),
    (0o644, 0o022, 0o644),
    (0o644, 0o077, 0o600),  # the umask takes its part, also from an older file's bits
    (0o755, 0o022, 0o644),  # no execute bit on data
], ids=lambda mode: f"{mode:04o}")
def test_a_cache_file_is_never_more_open_than_its_source(tmp_path, source_mode, umask, cache_mode, older):
    """A cache file of wider bits (0666) at the name, the cache's own, is replaced by one no wider than the source."""
    src = save(tmp_path / "brain.jvol", volume(9 if older == "of an older version" else 1))
    cache = tmp_path / "c"
    cache.mkdir()
    os.chmod(src, source_mode)
    if older:
        os.chmod(made_by_the_cache(src, cache), 0o666)
    if older == "of an older version":
        save(src, volume(1))
        os.chmod(src, source_mode)
    old_umask = os.umask(umask)
    try:
        image = quarn.load_jvol_via_mmap_cache(src, str(cache))
    finally:
        os.umask(old_umask)
    assert np.array_equal(image.to_numpy(), volume(1))
    assert oct(mode_of(cache / "brain.nii")) == oct(cache_mode)
    assert cache_files(cache) == ["brain.nii"]


# A group neither user is in, unless a test makes one a member; a user an ACL names, and a member of that group.
GROUP, NAMED, MEMBER = 65532, 65531, 65530


def cache_mode_group_and_voxels(src, cache, seed):
    """The cache file's mode and group after a load, and whether the load gave the voxels of `seed`; or the error."""
    try:
        image = quarn.load_jvol_via_mmap_cache(src, cache)
    except OSError as error:
        return f"{type(error).__name__}: {error}"
    made = os.stat(os.path.join(cache, "brain.nii"))
    return [stat.S_IMODE(made.st_mode), made.st_gid, bool(np.array_equal(image.to_numpy(), volume(int(seed))))]


@pytest.fixture
def own_folder(open_folder):
    """A folder of the caller's own (OWNER's), which others may read."""
    os.chown(open_folder, OWNER, OWNER)
    return open_folder


def give_source(src, seed, mode, owner, group, acl=None):
    save(src, volume(seed))
    hand_over(src, owner, group, mode, acl)


CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH = 1, 2

# Who loads: a user, or root. Root confined as a service may be (setpriv --inh-caps=-dac_override,-dac_read_search):
# it then reads even its own files only as their bits let it. Each is a uid and the capabilities it lacks.
CALLERS = {
    "owner": (OWNER, set()),
    "root": (0, set()),
    "root without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH": (0, {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}),
}


def loads_by(caller, src, cache):
    """A load through the cache by the caller, in a child: cache_mode_group_and_voxels of the seed it is given."""
    uid, lacking = CALLERS[caller]
    capabilities = [c for c in held_capabilities() if c not in lacking] if lacking else []
    return lambda seed: as_user(uid, cache_mode_group_and_voxels, src, cache, seed, capabilities=capabilities)


# A read-only source (a dataset handed out read-only, or another user's file others may read) changes: its cache file,
# read-only as the last version made it or not, is made again, its owner's to read and rewrite, and no more open than
# the source for its group and others. One its owner may not read is given its read bit back first, by root too where
# root may not read any file; then made again, or served where it is of the source as it is.
@pytest.mark.parametrize("earlier", [False, True], ids=["", "earlier version's cache file"])
@pytest.mark.parametrize("caller, source_mode, owner, group, cache_mode", [
    ("owner", 0o444, OWNER, OWNER, 0o644),
    ("owner", 0o440, OWNER, OWNER, 0o640),
    ("owner", 0o400, OWNER, OWNER, 0o600),
    # another user's source others may read but its group may not: nor the cache's others
    ("owner", 0o004, OTHER, OTHER, 0o600),
    ("owner", 0o040, OTHER, OWNER, 0o640),  # another user's source the caller's group may read
    ("root", 0o040, OTHER, 0, 0o640),
    ("root without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH", 0o040, OTHER, 0, 0o640),
], ids=lambda value: f"{value:04o}" if isinstance(value, int) and value < 0o1000 else str(value))
def test_the_cache_of_a_read_only_source_is_made_again_when_the_source_changes(open_folder, caller, source_mode, owner,
                                                                                group, cache_mode, earlier):
    uid = CALLERS[caller][0]
    os.chown(open_folder, uid, uid)  # the caller's own folder, which others may read
    src, cache = str(open_folder / "brain.jvol"), open_folder / "c"
    load = loads_by(caller, src, cache)
    give_source(src, 1, source_mode, owner, group)
    assert load(1) == [cache_mode, uid, True]
    if earlier:
        os.chmod(cache / "brain.nii", source_mode & 0o644)
    give_source(src, 2, source_mode, owner, group)
    assert load(2) == [cache_mode, uid, True]
    if earlier:  # and of the source as it is
        os.chmod(cache / "brain.nii", source_mode & 0o644)
        assert load(2) == [cache_mode, uid, True]
    assert cache_files(cache) == ["brain.nii"]


# A file server stays root and acts as each user through setfsuid: the cache file it makes for the user is the user's
# (the file system makes it so), so the user's next load maps it rather than taking it for another user's.
def test_the_cache_file_of_root_acting_as_a_user_through_setfsuid_is_that_users(own_folder):
    src, cache = str(own_folder / "brain.jvol"), own_folder / "c"
    give_source(src, 1, 0o640, OWNER, OWNER)
    as_owner = [OWNER, cache_mode_group_and_voxels, src, cache, 1]
    assert as_user(*as_owner, through_setfsuid=True) == [0o640, OWNER, True]
    made = os.stat(cache / "brain.nii")
    assert made.st_uid == OWNER
    assert as_user(*as_owner, through_setfsuid=True) == [0o640, OWNER, True]
    assert os.stat(cache / "brain.nii").st_ino == made.st_ino  # mapped, not made again
    assert cache_files(cache) == ["brain.nii"]


# The cache file gets its source's group where the caller may give it (a member may); where not, its group gets no
# more than others. A cache file of the caller's own group that an earlier version made is made again. The group of a
# source with an access ACL gets what the ACL's owning-group entry gives it, not what the mask (the mode's group bits)
# shows; a member gives the ACL itself on, so the group it shuts out stays out and the user it names reads.
@pytest.mark.parametrize("earlier", [False, True], ids=["", "earlier version's cache file"])
@pytest.mark.parametrize("source_mode, acl, member, expected, readers", [
    (0o640, None, True, [0o640, GROUP], []),
    (0o644, None, False, [0o644, OWNER], []),
    (0o664, None, False, [0o644, OWNER], []),
    (0o640, access_acl((1, 6), (2, 4, OWNER), (4, 0), (16, 4), (32, 0)), False, [0o600, OWNER], []),
    (0o640, access_acl((1, 6), (2, 4, NAMED), (2, 4, OWNER), (4, 0), (16, 4), (32, 0)), True, [0o640, GROUP],
     [(NAMED, [], "read"), (MEMBER, [GROUP], "PermissionError")]),
], ids=["member", "not a member", "not a member, group wider", "ACL", "member, ACL"])
def test_the_cache_file_takes_its_sources_group_or_gives_its_group_no_more_than_others(own_folder, source_mode, acl,
                                                                                      member, expected, readers,
                                                                                      earlier):
    src, cache = str(own_folder / "brain.jvol"), own_folder / "c"
    give_source(src, 1, source_mode, OTHER, GROUP, acl)
    groups = [GROUP] if member else []
    if earlier:  # made by the last version: the caller's own group, the source's group bits, no ACL
        quarn.load_jvol_via_mmap_cache(src, str(cache))
        os.chown(cache, OWNER, OWNER)
        hand_over(cache / "brain.nii", OWNER, OWNER, source_mode & 0o666)
    assert as_user(OWNER, cache_mode_group_and_voxels, src, cache, 1, groups=groups) == [*expected, True]
    for uid, reader_groups, outcome in readers:
        assert as_user(uid, try_to_read, cache / "brain.nii", groups=reader_groups) == outcome, uid


# In a folder that takes no new file, the cache's own older file is rewritten in place. One more open than the source
# is left as it is, and the load refused: a reader that opened it before (another user, while it was 0666) would read
# the new voxels through that descriptor, whatever its bits became. One within the source's bits is rewritten; not one
# whose ACL lets in a user the source does not, though its bits are the source's.
@pytest.mark.parametrize("source_mode, old_mode, old_acl, rewritten", [
    (0o600, 0o666, None, False),
    (0o600, 0o600, None, True),
    (0o640, 0o640, access_acl((1, 6), (2, 4, NAMED), (4, 0), (16, 4), (32, 0)), False),
], ids=["0666", "0600", "0640 with an ACL naming another user"])
def test_a_cache_file_more_open_than_its_source_is_never_rewritten_in_place(own_folder, source_mode, old_mode, old_acl,
                                                                            rewritten):
    src, cache = str(own_folder / "brain.jvol"), own_folder / "c"
    give_source(src, 9, source_mode, OWNER, OWNER)
    made = made_by_the_cache(src, cache)
    os.chown(cache, OWNER, OWNER)
    hand_over(made, OWNER, OWNER, old_mode, old_acl)
    give_source(src, 1, source_mode, OWNER, OWNER)
    os.chmod(cache, 0o555)
    before = made.read_bytes()
    inode = made.stat().st_ino
    with open(made, "rb") as earlier_reader:
        outcome = as_user(OWNER, cache_mode_group_and_voxels, src, cache, 1)
        if not rewritten:
            assert outcome == (f"PermissionError: [Errno 13] Failed to load_jvol_via_mmap_cache {src}: cannot rewrite "
                               "this file in place (its directory takes no new file): it is more open than its new "
                               f"contents may be: '{made}'")
            assert earlier_reader.read() == before
            assert made.read_bytes() == before and mode_of(made) == old_mode
        else:
            assert outcome == [old_mode, OWNER, True]
        assert made.stat().st_ino == inode


def test_failed_transcode_leaves_no_file(tmp_path):
    bad = tmp_path / "brain.jvol"
    bad.write_bytes(b"garbage")
    cache = tmp_path / "c"
    with pytest.raises(OSError, match=rf"^Failed to load_jvol_via_mmap_cache {bad}: "):
        quarn.load_jvol_via_mmap_cache(str(bad), str(cache))
    assert cache_files(cache) == []


@pytest.mark.parametrize("name, cache_name", [("a.b.jvol", "a.b.nii"), (".jvol", ".jvol.nii"), ("brain", "brain.nii")])
def test_cache_file_names(tmp_path, name, cache_name):
    src = save(tmp_path / name, volume(1))
    quarn.load_jvol_via_mmap_cache(src, str(tmp_path / "c"))
    assert cache_files(tmp_path / "c") == [cache_name]


def test_mmap_cache_errors(tmp_path):
    src = save(tmp_path / "brain.jvol", volume(1))
    with pytest.raises(ValueError, match=r"^Failed to load_jvol_via_mmap_cache /: invalid jvol path: /$"):
        quarn.load_jvol_via_mmap_cache("/", str(tmp_path / "never"))
    assert not (tmp_path / "never").exists()
    blocker = tmp_path / "file"
    blocker.write_bytes(b"")
    with pytest.raises(NotADirectoryError, match=rf"^\[Errno 20\] Failed to load_jvol_via_mmap_cache {src}: "):
        quarn.load_jvol_via_mmap_cache(src, str(blocker))
    quarn.load_jvol_via_mmap_cache(src, str(tmp_path / "c"))
    os.remove(src)
    with pytest.raises(FileNotFoundError, match=rf"^\[Errno 2\] Failed to load_jvol_via_mmap_cache {src}: No such file or directory"):
        quarn.load_jvol_via_mmap_cache(src, str(tmp_path / "c"))
    with pytest.raises(TypeError, match="^argument 'cache_dir': "):
        quarn.load_jvol_via_mmap_cache(src, None)


def test_docstrings_and_signatures():
    assert str(inspect.signature(quarn.load_jvol_cached)) == "(path, dtype=None)"
    assert str(inspect.signature(quarn.set_jvol_cache_size)) == "(max_entries)"
    assert str(inspect.signature(quarn.clear_jvol_cache)) == "()"
    assert str(inspect.signature(quarn.convert_jvol_to_nii)) == "(jvol_path, output_path, dtype=None)"
    assert str(inspect.signature(quarn.load_jvol_via_mmap_cache)) == "(jvol_path, cache_dir, dtype=None)"
    assert quarn.set_jvol_cache_size.__doc__ == (
        "Set the maximum size of the jvol decoded-image cache.\n\nDefault is 10 entries. Set to 0 to disable "
        "caching.\n\nArgs:\n    max_entries: Maximum number of decoded images to cache\n\nExample:\n"
        "    >>> quarn.set_jvol_cache_size(20)\n    >>> quarn.set_jvol_cache_size(0)  # disable")


# A pipe comes and goes at the cache's name while calls that must write the cache file run: each call returns the
# decoded image or refuses, at once; none opens the pipe and waits for a reader.
PIPE_AT_THE_CACHE_NAME = textwrap.dedent("""
    import os, sys
    import numpy as np
    import quarn
    src, cache, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
    expected = quarn.load_jvol(src).to_numpy()
    outcomes = set()
    for _ in range(calls):
        try:
            os.remove(os.path.join(cache, "brain.nii"))
        except (FileNotFoundError, IsADirectoryError):
            pass
        try:
            assert np.array_equal(quarn.load_jvol_via_mmap_cache(src, cache).to_numpy(), expected)
            outcomes.add("loaded")
        except OSError as error:
            assert "brain.nii" in str(error), error
            outcomes.add("refused")
    print(" ".join(sorted(outcomes)))
""")


def test_a_pipe_at_the_cache_name_is_never_waited_on(tmp_path):
    src = save(tmp_path / "brain.jvol", volume(1))
    cache = tmp_path / "c"
    cache.mkdir()
    child = subprocess.Popen([sys.executable, "-c", PIPE_AT_THE_CACHE_NAME, src, str(cache), "400"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    try:
        while child.poll() is None and time.monotonic() < deadline:
            try:
                os.mkfifo(cache / "brain.nii")
                os.remove(cache / "brain.nii")
            except OSError:
                pass
        out, err = child.communicate(timeout=5)
    except subprocess.TimeoutExpired:
        pytest.fail("a call waited on the pipe at the cache's name")
    finally:
        child.kill()
    assert child.returncode == 0, err[-2000:]
    assert out.split() and set(out.split()) <= {"loaded", "refused"}
