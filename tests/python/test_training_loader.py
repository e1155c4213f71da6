"""test_training_loader.py - TrainingDataLoader: patches against NumPy slices of nibabel-written files, grid tiling
with overlap, serving order, the statistics text, header reads of gzip streams, argument and planning errors."""
import gzip
import os
import re

import numpy as np
import pytest

import quarn
from conftest import (file_bytes_for, nibabel_volume, patch_origin, rewrite_in_place_keeping_mtime,
                      same_length_pair)

SPACING = np.array([1.5, 2.0, 2.5])
TRANSLATION = np.array([4.0, -8.0, 12.0])
AFFINE = np.diag([*SPACING, 1.0])
AFFINE[:3, 3] = TRANSLATION

STATS = ("Training Data Loader Statistics:\n  Total volumes: {}\n  Current volume: {}/{}\n  Cached volumes: {}\n"
         "  Patches processed: {}\n  Cache utilization: {}/{} patches\n")


def write_volume(path, values):
    return nibabel_volume(path, values, AFFINE)


@pytest.fixture
def volumes(tmp_path):
    """Three volumes of different shapes and types, .nii.gz and .nii, and their arrays."""
    rng = np.random.default_rng(5)
    arrays = [rng.integers(0, 500, size=(12, 10, 9)).astype(np.int16),
              rng.standard_normal((10, 14, 8)).astype(np.float32),
              rng.integers(0, 200, size=(9, 9, 16)).astype(np.uint8)]
    names = ["a.nii.gz", "b.nii", "c.nii.gz"]
    return [write_volume(tmp_path / n, a) for n, a in zip(names, arrays)], arrays


def origin_of(patch):
    return patch_origin(patch, AFFINE)


def check_patch(patch, array, size):
    """The patch's voxels are the slice of `array` at the origin its affine names; returns the origin."""
    o = origin_of(patch)
    assert patch.shape == list(size)
    np.testing.assert_array_equal(patch.to_numpy_native(),
                                  array[o[0]:o[0] + size[0], o[1]:o[1] + size[1], o[2]:o[2] + size[2]])
    return o


def test_a_loop_yields_len_patches_volume_by_volume_and_a_second_loop_starts_over(volumes):
    paths, arrays = volumes
    size = (4, 5, 3)
    loader = quarn.TrainingDataLoader(paths, list(size), 5, [0, 0, 0], True, seed=17)
    assert len(loader) == 15
    for _ in range(2):
        patches = list(loader)
        assert len(patches) == 15
        for k, patch in enumerate(patches):
            check_patch(patch, arrays[k // 5], size)
    assert loader.stats() == STATS.format(3, 4, 3, 3, 15, 0, 1000)


def test_a_seed_repeats_the_sequence_and_a_reset_draws_new_origins(volumes):
    paths, _ = volumes
    size = [3, 3, 3]
    runs = []
    for _ in range(2):
        loader = quarn.TrainingDataLoader(paths, size, 6, [0, 0, 0], True, seed=99)
        first = [origin_of(p) for p in loader]
        runs.append((first, [origin_of(p) for p in loader]))
    assert runs[0] == runs[1]
    first, second = runs[0]
    assert first != second  # the generator is not reseeded by the reset of the second loop


def grid_positions(length, patch, overlap):
    stride = patch - overlap
    return list(range(0, length - patch + 1, stride))


@pytest.mark.parametrize("length, patch, overlap, positions", [
    (10, 4, 0, [0, 4]),        # the far edge (6) is not added
    (10, 4, 2, [0, 2, 4, 6]),
    (4, 4, 0, [0]),
    (11, 3, 1, [0, 2, 4, 6, 8]),
])
def test_grid_origins_step_by_patch_minus_overlap(tmp_path, length, patch, overlap, positions):
    assert grid_positions(length, patch, overlap) == positions
    values = np.random.default_rng(1).integers(0, 9, size=(length, length, length)).astype(np.int16)
    path = write_volume(tmp_path / "g.nii.gz", values)
    count = len(positions) ** 3
    loader = quarn.TrainingDataLoader([path], [patch] * 3, count, [overlap] * 3, False)
    origins = [check_patch(p, values, [patch] * 3) for p in loader]
    assert sorted(origins) == [(i, j, k) for i in positions for j in positions for k in positions]
    # With overlap the patches tile the volume up to the last grid position.
    covered = np.zeros(values.shape, bool)
    for o in origins:
        covered[o[0]:o[0] + patch, o[1]:o[1] + patch, o[2]:o[2] + patch] = True
    end = positions[-1] + patch
    assert covered[:end, :end, :end].all() and covered.sum() == end ** 3


def test_patches_after_a_rewrite_in_place_with_its_modification_time_put_back_are_cut_from_the_new_file(tmp_path):
    old, new, scaled = same_length_pair()
    paths = [tmp_path / "a.nii", tmp_path / "b.nii.gz"]
    for path in paths:
        path.write_bytes(file_bytes_for(path, old))
    loader = quarn.TrainingDataLoader([str(p) for p in paths], [2, 3, 2], 3, [0, 0, 0], True, seed=4)
    assert {patch.dtype for patch in loader} == {"i16"}  # the files are mapped and decompressed into the caches
    for path in paths:
        rewrite_in_place_keeping_mtime(path, file_bytes_for(path, new))
    loader.reset()
    patches = list(loader)
    assert len(patches) == 6
    for k, patch in enumerate(patches):
        o = patch_origin(patch, np.eye(4))
        box = tuple(slice(start, start + n) for start, n in zip(o, (2, 3, 2)))
        assert patch.dtype == "u16"
        np.testing.assert_array_equal(patch.to_numpy(), scaled[box])
        np.testing.assert_array_equal(patch.to_numpy(), quarn.load(str(paths[k // 3])).to_numpy()[box])


def test_patches_come_out_first_then_from_the_last_down(tmp_path):
    values = np.zeros((4, 4, 8), np.int16)
    paths = [write_volume(tmp_path / f"v{i}.nii", values) for i in range(2)]
    loader = quarn.TrainingDataLoader(paths, [4, 4, 2], 4, [0, 0, 0], False)
    origins = [origin_of(p) for p in loader]
    # Grid origins p0..p3 along axis 2 are served p0, p3, p2, p1, then the next volume.
    assert origins == [(0, 0, 0), (0, 0, 6), (0, 0, 4), (0, 0, 2)] * 2


@pytest.mark.parametrize("count", [5, 10])
def test_a_grid_is_cut_to_the_count_or_completed_with_random_origins(tmp_path, count):
    values = np.zeros((8, 8, 8), np.int16)
    path = write_volume(tmp_path / "v.nii.gz", values)
    loader = quarn.TrainingDataLoader([path], [4, 4, 4], count, [0, 0, 0], False, seed=3)
    served = [origin_of(p) for p in loader]
    grid = [(i, j, k) for i in (0, 4) for j in (0, 4) for k in (0, 4)]
    planned = [served[0]] + served[1:][::-1]  # undo the serving order
    assert planned[:min(count, 8)] == grid[:count]
    for o in planned[8:]:
        assert all(0 <= v <= 4 for v in o)


def test_next_patch_raises_stop_iteration_with_its_message_until_reset(volumes):
    paths, arrays = volumes
    loader = quarn.TrainingDataLoader(paths[:1], [12, 10, 9], 1, [0, 0, 0], True)
    check_patch(loader.next_patch(), arrays[0], (12, 10, 9))
    for _ in range(2):
        with pytest.raises(StopIteration) as info:
            loader.next_patch()
        assert info.value.value == "all patches processed"
    assert loader.stats() == STATS.format(1, 2, 1, 1, 1, 0, 1000)
    assert loader.reset() is None
    assert loader.stats() == STATS.format(1, 1, 1, 0, 0, 0, 1000)
    loader.next_patch()


def test_statistics_follow_the_cache(volumes):
    paths, _ = volumes
    loader = quarn.TrainingDataLoader(paths, [2, 2, 2], 3, [0, 0, 0], True, cache_size=0)
    assert loader.stats() == STATS.format(3, 1, 3, 0, 0, 0, 0)
    loader.next_patch()
    assert loader.stats() == STATS.format(3, 1, 3, 1, 1, 2, 0)
    for _ in range(3):
        loader.next_patch()
    assert loader.stats() == STATS.format(3, 2, 3, 2, 4, 2, 0)


def test_a_look_ahead_failure_comes_after_the_patch_it_followed(tmp_path, volumes):
    # Only volume 0 is planned at construction (cache_size == patches_per_volume); the missing third volume
    # is first met by the look-ahead while volume 0 is served.
    paths, arrays = volumes
    missing = str(tmp_path / "missing.nii.gz")
    loader = quarn.TrainingDataLoader([paths[0], paths[2], missing], [3, 3, 3], 2, [0, 0, 0], True, cache_size=2)
    served_arrays = [arrays[0], arrays[0], arrays[2], arrays[2]]
    outcomes = []
    for _ in range(6):
        try:
            patch = loader.next_patch()
            outcomes.append(check_patch(patch, served_arrays[len([o for o in outcomes if o != "error"])], (3, 3, 3)))
        except FileNotFoundError as e:
            assert e.strerror.startswith("next_patch: I/O error: No such file or directory")
            assert e.filename == missing
            outcomes.append("error")
    # Every patch of volume 0 reaches the caller, each followed by the failure; volume 1 is then served.
    assert [o == "error" for o in outcomes] == [False, True, False, True, False, False]
    with pytest.raises(FileNotFoundError, match=r"^\[Errno 2\] next_patch: I/O error: No such file"):
        loader.next_patch()  # the third volume itself, at its turn
    with pytest.raises(FileNotFoundError, match=r"^\[Errno 2\] iterator: I/O error: No such file"):
        next(loader)


def test_a_four_dimensional_volume_gives_patches_of_its_first_volume(tmp_path):
    values = np.random.default_rng(2).integers(0, 50, size=(7, 6, 5, 3)).astype(np.int16)
    path = write_volume(tmp_path / "t.nii.gz", values)
    for patch in quarn.TrainingDataLoader([path], [3, 3, 3], 4, [0, 0, 0], True):
        check_patch(patch, values[..., 0], (3, 3, 3))


# ---- Headers of gzip streams -------------------------------------------------------------------

def members(data, cuts):
    """`data` as concatenated gzip members split at `cuts`."""
    bounds = [0, *cuts, len(data)]
    return b"".join(gzip.compress(data[a:b]) for a, b in zip(bounds, bounds[1:]))


def test_a_header_split_across_gzip_members_is_read(tmp_path, volumes):
    _, arrays = volumes
    nii = open(write_volume(tmp_path / "plain.nii", arrays[0]), "rb").read()
    path = tmp_path / "split.nii.gz"
    path.write_bytes(members(nii, [100, 101, 300]))
    check_patch(quarn.TrainingDataLoader([str(path)], [2, 2, 2], 1, [0, 0, 0], True).next_patch(), arrays[0],
                (2, 2, 2))


@pytest.mark.parametrize("damage, message", [
    ("not gzip", "I/O error: invalid gzip header"),
    ("bad crc in the header", "I/O error: corrupt gzip stream does not have a matching checksum"),
    ("truncated", "I/O error: corrupt deflate stream"),
    ("corrupt deflate", "I/O error: corrupt deflate stream"),
])
def test_damaged_gzip_headers_fail_construction(tmp_path, volumes, damage, message):
    _, arrays = volumes
    nii = open(write_volume(tmp_path / "plain.nii", arrays[0]), "rb").read()
    if damage == "not gzip":
        data = nii
    elif damage == "bad crc in the header":
        first = gzip.compress(nii[:200])  # a member that ends inside the header bytes
        data = first[:-8] + bytes([first[-8] ^ 0xFF]) + first[-7:] + gzip.compress(nii[200:])
    elif damage == "truncated":
        data = gzip.compress(nii[:300])[:-12]
    else:
        data = gzip.compress(b"")[:10] + b"\xff" * 64  # a final block of the reserved type
    path = tmp_path / "bad.nii.gz"
    path.write_bytes(data)
    with pytest.raises(ValueError) as info:
        quarn.TrainingDataLoader([str(path)], [2, 2, 2], 1, [0, 0, 0], True)
    assert str(info.value) == f"Failed to create loader: {message}"


def test_only_the_extension_gz_is_read_as_gzip(tmp_path, volumes):
    paths, _ = volumes
    upper = tmp_path / "a.nii.GZ"
    upper.write_bytes(open(paths[0], "rb").read())
    with pytest.raises(ValueError, match="^Failed to create loader: "):
        quarn.TrainingDataLoader([str(upper)], [2, 2, 2], 1, [0, 0, 0], True)


# ---- Arguments and planning errors -------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    (([], [4, 4, 4], 1, [4, 0, 0], True), {}, ValueError,
     "patch_overlap must be smaller than patch_size in all dimensions"),   # before the empty list
    ((["x"], [0, 4, 4], 1, [0, 0, 0], True), {}, ValueError,
     "patch_overlap must be smaller than patch_size in all dimensions"),   # a zero patch
    (([], [4, 4, 4], 0, [0, 0, 0], True), {}, ValueError,
     "Failed to create loader: invalid dimensions: No volumes provided"),
    ((["x"], [4, 4, 4], 0, [0, 0, 0], True), {}, ValueError,
     "Failed to create loader: invalid dimensions: patches_per_volume must be positive"),
    (("x", [4, 4, 4], 1, [0, 0, 0], True), {}, TypeError, "argument 'volumes': "),
    ((["x"], [4, 4], 1, [0, 0, 0], True), {}, ValueError, "expected a sequence of length 3 (got 2)"),
    ((["x"], [4, 4, 4], -1, [0, 0, 0], True), {}, OverflowError, ""),
    ((["x"], [4, 4, 4], 1, [0, 0, 0], 1), {}, TypeError, "argument 'randomize': "),
    ((["x"], [4, 4, 4], 1, [0, 0, 0], True), {"seed": -1}, OverflowError, ""),
])
def test_argument_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        quarn.TrainingDataLoader(*args, **kwargs)
    assert str(info.value).startswith(message)


def test_planning_errors_name_the_axis(tmp_path, volumes):
    paths, _ = volumes
    with pytest.raises(ValueError) as info:
        quarn.TrainingDataLoader(paths, [4, 15, 4], 1, [0, 0, 0], True)
    assert str(info.value) == ("Failed to create loader: invalid dimensions: patch_size[1]=15 cannot exceed image "
                               "dimension[1]=10")
    flat = write_volume(tmp_path / "flat.nii", np.zeros((5, 5), np.int16))
    with pytest.raises(ValueError, match="^Failed to create loader: invalid dimensions: expected at least 3 spatial"):
        quarn.TrainingDataLoader([flat], [2, 2, 1], 1, [0, 0, 0], True)


def test_volumes_past_the_planned_ones_are_reported_at_their_turn(tmp_path, volumes):
    paths, _ = volumes
    missing = str(tmp_path / "gone.nii")
    # cache_size below patches_per_volume plans nothing ahead: construction succeeds.
    loader = quarn.TrainingDataLoader([missing, *paths], [2, 2, 2], 2, [0, 0, 0], True, cache_size=1)
    for _ in range(2):  # a failed first use leaves the volume current, so it fails again
        with pytest.raises(FileNotFoundError, match=r"^\[Errno 2\] iterator: I/O error: No such file or directory"):
            next(loader)
    doomed = write_volume(tmp_path / "doomed.nii.gz", np.zeros((4, 4, 4), np.int16))
    loader = quarn.TrainingDataLoader([doomed], [2, 2, 2], 1, [0, 0, 0], True)
    os.remove(doomed)
    with pytest.raises(ValueError, match="^Failed to reset loader: I/O error: No such file"):
        loader.reset()
    with pytest.raises(ValueError, match="^Failed to reset loader: I/O error: No such file"):
        iter(loader)


# Patches the machine has no memory for are a MemoryError naming their volume, from next_patch and from iteration.
def test_a_volume_too_large_to_cut_is_a_memory_error_that_names_it(volume_beyond_memory):
    path, shape = volume_beyond_memory
    loader = quarn.TrainingDataLoader([path], list(shape), 1, [0, 0, 0], False)
    cannot = f"memory allocation failed: loading {path}: cannot allocate {4 * np.prod(shape)} bytes"
    with pytest.raises(MemoryError, match=f"^next_patch: {re.escape(cannot)}$"):
        loader.next_patch()
    with pytest.raises(MemoryError, match=f"^iterator: {re.escape(cannot)}$"):
        next(iter(loader))


def test_len_is_patches_per_volume_times_volumes_and_overflows_cleanly(volumes):
    paths, _ = volumes
    assert len(quarn.TrainingDataLoader(paths, [2, 2, 2], 5, [0, 0, 0], True)) == 15
    huge = quarn.TrainingDataLoader(paths * 4, [2, 2, 2], 2 ** 62, [0, 0, 0], True, cache_size=0)
    with pytest.raises(OverflowError):
        len(huge)
    with pytest.raises(MemoryError, match=rf"^next_patch: memory allocation failed: cannot hold {2 ** 62} patch "
                                          rf"origins of {re.escape(paths[0])}$"):
        huge.next_patch()
