"""load, save, load_cached and the cache functions; hostile and truncated files never crash."""
import gzip
import os
import struct

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quarn
from conftest import file_bytes_for, nifti1_file, rewrite_in_place_keeping_mtime, same_length_pair


def volume(shape=(6, 5, 4)):
    return (np.arange(np.prod(shape), dtype=np.float32).reshape(shape) - 17) / 4


@pytest.mark.parametrize("name", ["a.nii", "a.nii.gz", "noext", "a.NII"])
def test_save_and_load_round_trip(tmp_path, name):
    values = volume()
    affine = [[0, -2, 0, 10], [1.5, 0, 0, -3], [0, 0, 3, 7], [0, 0, 0, 1]]
    path = str(tmp_path / name)
    quarn.NiftiImage(values, affine=affine).save(path)
    loaded = quarn.load(path)
    assert np.array_equal(loaded.to_numpy(), values)
    assert loaded.affine == np.array(affine, np.float32).tolist()
    assert loaded.orientation == "ALS"
    assert loaded.is_materialized() is False
    assert loaded.can_zero_copy() is (not name.endswith(".gz"))


def test_load_cached(tmp_path):
    quarn.set_cache_size(10)
    path = tmp_path / "a.nii.gz"
    quarn.NiftiImage(volume()).save(str(path))
    first = quarn.load_cached(str(path))
    second = quarn.load_cached(str(path))
    assert np.array_equal(first.to_numpy(), second.to_numpy())
    # A rewritten file (new length) is decompressed again.
    quarn.NiftiImage(volume((3, 3, 3))).save(str(path))
    assert quarn.load_cached(str(path)).shape == [3, 3, 3]
    # Images keep their data after the cache lets go of it.
    quarn.clear_decompression_cache()
    quarn.set_cache_size(0)
    assert np.array_equal(first.to_numpy(), volume())
    assert quarn.load_cached(str(path)).shape == [3, 3, 3]
    quarn.set_cache_size(10)


def test_load_cached_after_a_rewrite_in_place_with_its_modification_time_put_back(tmp_path):
    quarn.set_cache_size(10)
    old, new, scaled = same_length_pair()
    path = tmp_path / "a.nii.gz"
    path.write_bytes(file_bytes_for(path, old))
    first = quarn.load_cached(str(path))
    assert first.dtype == "i16"
    rewrite_in_place_keeping_mtime(path, file_bytes_for(path, new))
    image = quarn.load_cached(str(path))
    assert image.dtype == "u16"
    np.testing.assert_array_equal(image.to_numpy(), scaled)
    np.testing.assert_array_equal(image.to_numpy(), quarn.load(str(path)).to_numpy())
    assert first.dtype == "i16"  # an image handed out keeps its bytes


def test_load_cached_reads_other_paths_as_uncached_nifti(tmp_path):
    nii = tmp_path / "a.nii"
    quarn.NiftiImage(volume()).save(str(nii))
    image = quarn.load_cached(str(nii))
    assert image.can_zero_copy()
    jvol = tmp_path / "a.jvol"
    jvol.write_bytes(b"\x28\xb5\x2f\xfd" + b"\0" * 400)
    with pytest.raises(ValueError, match=rf"^Failed to load_cached {jvol}: invalid NIfTI magic bytes "):
        quarn.load_cached(str(jvol))


def test_gzip_file_with_nii_name_is_refused(tmp_path):
    path = tmp_path / "a.nii"
    path.write_bytes(gzip.compress(nifti1_file(volume(), "f32")))
    with pytest.raises(ValueError, match=rf"^Failed to load {path}: invalid NIfTI magic bytes \[31, 139, 8, 0\]$"):
        quarn.load(str(path))


VALID = nifti1_file(volume((4, 3, 2)), "f32")


def load_must_fail_cleanly(path):
    try:
        image = quarn.load(path)
    except (ValueError, OSError):
        return
    # A load that succeeds must give a usable image: every export either works or raises cleanly.
    image.to_numpy()
    repr(image)
    for export in [image.to_numpy_native, image.materialize, lambda: image.to_numpy(copy=False)]:
        try:
            export()
        except (ValueError, OSError, MemoryError):
            pass


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.binary(min_size=0, max_size=700))
def test_random_bytes(tmp_path, data):
    for name in ["r.nii", "r.nii.gz"]:
        path = tmp_path / name
        path.write_bytes(data)
        load_must_fail_cleanly(str(path))


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(edits=st.lists(st.tuples(st.integers(0, 351), st.integers(0, 255)), min_size=1, max_size=8),
       compress=st.booleans())
def test_mutated_headers(tmp_path, edits, compress):
    data = bytearray(VALID)
    for position, value in edits:
        data[position] = value
    path = tmp_path / ("m.nii.gz" if compress else "m.nii")
    path.write_bytes(gzip.compress(bytes(data)) if compress else bytes(data))
    load_must_fail_cleanly(str(path))


@pytest.mark.parametrize("suffix", [".nii", ".nii.gz"])
def test_every_truncation_fails_cleanly(tmp_path, suffix):
    data = gzip.compress(VALID) if suffix.endswith(".gz") else VALID
    path = tmp_path / ("t" + suffix)
    for length in range(len(data)):
        path.write_bytes(data[:length])
        with pytest.raises((ValueError, OSError)):
            quarn.load(str(path))
    path.write_bytes(data)
    assert quarn.load(str(path)).shape == [4, 3, 2]


@pytest.mark.parametrize("dims", [[3, 30000, 30000, 30000], [7] + [32767] * 7])
def test_huge_stated_sizes_do_not_allocate(tmp_path, dims):
    # A small file whose header claims terabytes must be refused, not allocated.
    data = bytearray(VALID)
    struct.pack_into("<8h", data, 40, *(dims + [1] * (8 - len(dims))))  # dim[0..7]
    for name in ["h.nii", "h.nii.gz"]:
        path = tmp_path / name
        path.write_bytes(gzip.compress(bytes(data)) if name.endswith(".gz") else bytes(data))
        with pytest.raises((ValueError, OSError)):
            quarn.load(str(path)).to_numpy()


def test_saved_file_is_not_lost_when_the_header_is_refused(tmp_path):
    path = tmp_path / "keep.nii"
    path.write_bytes(b"precious")
    image = quarn.NiftiImage(volume())
    image.affine = [[0, 0, 0, 0]] * 4  # zero voxel sizes: the header no longer validates
    with pytest.raises(ValueError, match=rf"^Failed to save {path}: "):
        image.save(str(path))
    assert path.read_bytes() == b"precious"
    os.remove(path)
