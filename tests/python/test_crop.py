"""test_crop.py - cropped reads against NumPy slicing of the values written, and the crop functions' argument rules."""
import gzip
import os
import struct

import numpy as np
import pytest

import quarn
from conftest import (DATATYPES, bytes_read, file_bytes_for, nifti1_file, nifti1_header, rewrite_in_place_keeping_mtime,
                      same_length_pair)


def stored_values(dtype_name, shape, seed=0):
    """Values of every element type, spread over the type's range (bf16 as raw bit patterns)."""
    rng = np.random.default_rng(seed)
    _, np_dtype = DATATYPES[dtype_name]
    if np_dtype is None:  # bf16: raw patterns of ordinary floats
        floats = rng.normal(0.0, 50.0, size=shape).astype(np.float32)
        return (floats.view(np.uint32) >> 16).astype(np.uint16)
    if np.issubdtype(np_dtype, np.integer):
        info = np.iinfo(np_dtype)
        return rng.integers(info.min, info.max, size=shape, dtype=np_dtype, endpoint=True)
    return rng.normal(0.0, 50.0, size=shape).astype(np_dtype)


def as_float32(dtype_name, values):
    if DATATYPES[dtype_name][1] is None:
        return (values.astype(np.uint32) << 16).view(np.float32)
    return values.astype(np.float32)


def write(path, data):
    path.write_bytes(gzip.compress(data) if path.name.endswith(".gz") else data)
    return str(path)


def write_bytes(path, data):
    path.write_bytes(data)
    return str(path)


BOX = ((1, 2, 3), (4, 3, 2))  # offset, shape inside a (6, 7, 5) volume


@pytest.mark.parametrize("suffix", [".nii", ".nii.gz"])
@pytest.mark.parametrize("endian", ["<", ">"])
@pytest.mark.parametrize("dtype_name", list(DATATYPES))
def test_crop_equals_slicing_for_every_type_and_byte_order(tmp_path, suffix, endian, dtype_name):
    values = stored_values(dtype_name, (6, 7, 5))
    raw = values if DATATYPES[dtype_name][1] is None else None
    path = write(tmp_path / f"v{suffix}", nifti1_file(values, dtype_name, endian=endian, raw_bits=raw))
    (ox, oy, oz), (sx, sy, sz) = BOX
    expected = values[ox:ox + sx, oy:oy + sy, oz:oz + sz]

    crop = quarn.load_cropped(path, list(BOX[0]), list(BOX[1]))

    assert list(crop.shape) == [sx, sy, sz]
    assert crop.dtype == dtype_name
    np.testing.assert_array_equal(crop.to_numpy(), as_float32(dtype_name, expected))
    if dtype_name not in ("f16", "bf16"):
        native = crop.to_numpy_native()
        assert native.dtype == expected.dtype.newbyteorder("=")
        np.testing.assert_array_equal(native, expected)


def test_crop_of_whole_volume_is_the_data_block(tmp_path):
    values = stored_values("i16", (5, 4, 3))
    data = nifti1_file(values, "i16")
    path = write(tmp_path / "v.nii", data)
    crop = quarn.load_cropped(path, [0, 0, 0], [5, 4, 3])
    crop.save(str(tmp_path / "out.nii"))
    assert (tmp_path / "out.nii").read_bytes()[352:] == data[352:]
    np.testing.assert_array_equal(crop.affine, quarn.load(path).affine)


def nifti1_4d_file(values4d):
    header = bytearray(nifti1_header(values4d.shape, 4, 16))
    return bytes(header) + b"\0" * 4 + values4d.astype("<i2").tobytes(order="F")


def test_crop_of_4d_file_reads_volume_0_even_when_later_volumes_are_missing(tmp_path):
    values = stored_values("i16", (4, 4, 3, 2))
    data = nifti1_4d_file(values)
    first_volume_end = 352 + values[..., 0].nbytes
    path = write(tmp_path / "v.nii", data[:first_volume_end])  # truncated after volume 0
    crop = quarn.load_cropped(path, [1, 0, 1], [2, 4, 2])
    assert crop.ndim == 3
    np.testing.assert_array_equal(crop.to_numpy_native(), values[1:3, 0:4, 1:3, 0])


@pytest.mark.parametrize(
    "shape, strategy",
    [
        ((128, 128, 6), "slices"),      # 64 KiB + 1 per output slice: parallel copies
        ((128, 128, 6), "rows"),
        ((128, 128, 6), "voxels"),
        ((128, 128, 3), "voxels"),      # three slices: calling thread
    ],
)
def test_copy_strategies_in_parallel_and_serial_agree_with_slicing(tmp_path, shape, strategy):
    values = stored_values("f32", shape)
    path = write(tmp_path / "v.nii", nifti1_file(values, "f32"))
    if strategy == "slices":
        offset, size = (0, 0, 1), (shape[0], shape[1], shape[2] - 1)
    elif strategy == "rows":
        offset, size = (0, 5, 0), (shape[0], 100, shape[2])
    else:
        offset, size = (3, 5, 0), (120, 110, shape[2])
    crop = quarn.load_cropped(path, list(offset), list(size))
    expected = values[tuple(slice(o, o + s) for o, s in zip(offset, size))]
    np.testing.assert_array_equal(crop.to_numpy(), expected)


def test_crop_moves_the_origin_and_keeps_the_sform_code(tmp_path):
    affine = np.array([[2, 0, 0, -100], [0, 2, 0, -120], [0, 0, 3, -80], [0, 0, 0, 1]], dtype=float)
    header = bytearray(nifti1_header((30, 40, 20), 2, 8, affine=affine))
    struct.pack_into("<h", header, 254, 2)  # sform_code 2 (aligned)
    path = write(tmp_path / "v.nii", bytes(header) + b"\0" * 4 + bytes(30 * 40 * 20))
    crop = quarn.load_cropped(path, [10, 20, 5], [4, 4, 4])
    expected = affine.copy()
    expected[:3, 3] = (-80, -80, -65)
    np.testing.assert_allclose(crop.affine, expected)
    crop.save(str(tmp_path / "c.nii"))
    saved = (tmp_path / "c.nii").read_bytes()
    assert struct.unpack_from("<hh", saved, 252) == (1, 2)  # qform_code 1, sform_code 2
    assert struct.unpack_from("<f", saved, 108)[0] == 352.0


def test_gz_crop_reads_the_file_once_until_it_changes(tmp_path):
    values = stored_values("u8", (64, 64, 32))
    path = write(tmp_path / "v.nii.gz", nifti1_file(values, "u8"))
    size = os.path.getsize(path)
    quarn.clear_decompression_cache()
    crop, read = bytes_read(lambda: quarn.load_cropped(path, [0, 0, 0], [2, 2, 2]))
    assert list(crop.shape) == [2, 2, 2] and read >= size
    crop, read = bytes_read(lambda: quarn.load_cropped(path, [1, 1, 1], [2, 2, 2]))
    assert read < size // 2  # served from the cache
    np.testing.assert_array_equal(crop.to_numpy_native(), values[1:3, 1:3, 1:3])
    # Garbage of the same length written in place, the modification time put back: read again.
    rewrite_in_place_keeping_mtime(path, b"x" * size)
    with pytest.raises(ValueError, match="Failed to load cropped"):
        quarn.load_cropped(path, [0, 0, 0], [2, 2, 2])


@pytest.mark.parametrize("name", ["v.nii", "v.nii.gz"])
def test_a_rewrite_in_place_with_its_modification_time_put_back_is_cropped_as_it_is_now(tmp_path, name):
    old, new, scaled = same_length_pair()
    path = write_bytes(tmp_path / name, file_bytes_for(name, old))
    assert quarn.load_cropped(path, [1, 1, 1], [3, 3, 2]).dtype == "i16"
    rewrite_in_place_keeping_mtime(path, file_bytes_for(name, new))
    crop = quarn.load_cropped(path, [1, 0, 2], [3, 4, 2])
    assert crop.dtype == "u16"
    np.testing.assert_array_equal(crop.to_numpy(), scaled[1:4, 0:4, 2:4])
    np.testing.assert_array_equal(crop.to_numpy(), quarn.load(path).to_numpy()[1:4, 0:4, 2:4])


def replace_by_save(path, values):
    quarn.NiftiImage(values).save(path)


def replace_by_rename(path, values):
    other = path + ".new.nii"
    quarn.NiftiImage(values).save(other)
    os.replace(other, path)


def rewrite_in_place(path, values):
    with open(path, "r+b") as f:  # the same file (inode), truncated and written again
        f.truncate(0)
        f.write(nifti1_file(values, "f32"))


@pytest.mark.parametrize("change", [replace_by_save, replace_by_rename, rewrite_in_place])
@pytest.mark.parametrize("new_shape", [(6, 7, 5), (9, 8, 7)])
def test_nii_crop_reads_the_file_as_it_is_now(tmp_path, change, new_shape):
    path = str(tmp_path / "v.nii")
    old = stored_values("f32", (6, 7, 5), seed=1)
    write(tmp_path / "v.nii", nifti1_file(old, "f32"))
    held = quarn.load_cropped(path, [1, 1, 1], [3, 3, 3])  # keeps its own copy of the box
    np.testing.assert_array_equal(held.to_numpy(), old[1:4, 1:4, 1:4])
    new = stored_values("f32", new_shape, seed=2)
    change(path, new)
    np.testing.assert_array_equal(quarn.load_cropped(path, [2, 1, 0], [4, 5, 3]).to_numpy(), new[2:6, 1:6, 0:3])
    np.testing.assert_array_equal(held.to_numpy(), old[1:4, 1:4, 1:4])
    os.remove(path)
    with pytest.raises(FileNotFoundError):
        quarn.load_cropped(path, [0, 0, 0], [1, 1, 1])


TWO_TO_64 = 2**64


@pytest.mark.parametrize(
    "offset, shape, message",
    [
        ([0, 0, 0], [2, 0, 0], "Crop shape dimension 1 cannot be zero"),
        ([0, 99, 0], [2, 0, 0], "Crop shape dimension 1 cannot be zero"),
        ([10, 0, 0], [20, 1, 1], "Crop region exceeds dimension 0: 10 + 20 > 25"),
        ([0, 0, TWO_TO_64 - 1], [1, 1, 2], f"Crop region exceeds dimension 2: {TWO_TO_64 - 1} + 2 > 3"),
        ([0, 0, 1], [1, 1, TWO_TO_64 - 1], f"Crop region exceeds dimension 2: 1 + {TWO_TO_64 - 1} > 3"),
    ],
)
def test_box_errors(tmp_path, offset, shape, message):
    path = write(tmp_path / "v.nii", nifti1_file(np.zeros((25, 4, 3), np.uint8), "u8"))
    with pytest.raises(ValueError) as info:
        quarn.load_cropped(path, offset, shape)
    assert str(info.value) == f"Failed to load cropped {path}: {message}"


def test_file_errors(tmp_path):
    values = np.zeros((4, 4, 4), np.float32)
    short = write(tmp_path / "short.nii", nifti1_file(values, "f32")[:-1])
    with pytest.raises(ValueError, match=r"File too small: need 256 bytes for data but mmap is 607 bytes \(offset 352\)"):
        quarn.load_cropped(short, [0, 0, 0], [1, 1, 1])
    flat = write(tmp_path / "flat.nii", nifti1_file(np.zeros((4, 4), np.float32), "f32"))
    with pytest.raises(ValueError, match="expected at least 3 spatial dimensions"):
        quarn.load_cropped(flat, [0, 0, 0], [1, 1, 1])
    extended = bytearray(nifti1_file(values, "f32"))
    extended[348] = 1
    with pytest.raises(ValueError, match="NIfTI extensions are not supported"):
        quarn.load_cropped(write(tmp_path / "ext.nii", bytes(extended)), [0, 0, 0], [1, 1, 1])
    with pytest.raises(ValueError, match=r"^expected a sequence of length 3 \(got 2\)$"):
        quarn.load_cropped(str(tmp_path / "missing.nii"), [0, 0, 0], [2, 2])
    with pytest.raises(FileNotFoundError, match="load_cropped: file not found"):
        quarn.load_cropped(str(tmp_path / "missing.nii"), [0, 0, 0], [2, 2, 2])


def volume_file(tmp_path, name, shape=(100, 120, 80), affine=None, seed=3):
    values = np.random.default_rng(seed).normal(size=shape).astype(np.float32)
    image = quarn.NiftiImage(values, affine=np.eye(4) if affine is None else affine)
    image.save(str(tmp_path / name))
    return str(tmp_path / name), values


# Axes running towards L, P, S; and towards S, A, R (a permuted file).
LPS = np.diag([-2.0, -2.0, 3.0, 1.0])
SAR = np.array([[0, 0, 1.5, 0], [0, 2.0, 0, 0], [3.0, 0, 0, 0], [0, 0, 0, 1]])


@pytest.mark.parametrize("suffix", [".nii", ".nii.gz"])
@pytest.mark.parametrize("affine, orientation, spacing, offset", [
    (LPS, None, None, None),
    (LPS, "RAS", None, [3, 4, 5]),
    (SAR, "RAS", None, None),
    (SAR, "RAS", [0.75, 1.0, 1.5], None),
    (LPS, None, [1.0, 1.0, 1.5], [0, 0, 0]),
])
def test_load_resampled_is_crop_then_reorient_then_resample(tmp_path, suffix, affine, orientation, spacing, offset):
    path, _ = volume_file(tmp_path, "v" + suffix, shape=(40, 30, 20), affine=affine)
    shape = [16, 12, 8]
    start = offset or [(40 - 16) // 2, (30 - 12) // 2, (20 - 8) // 2]
    expected = quarn.load_cropped(path, start, shape)
    if orientation:
        expected = quarn.reorient(expected, orientation)
    if spacing:
        expected = quarn.resample(expected, tuple(spacing))

    got = quarn.load_resampled(path, shape, target_spacing=spacing, target_orientation=orientation,
                               output_offset=offset)
    assert list(got.shape) == list(expected.shape) and got.dtype == expected.dtype
    np.testing.assert_array_equal(got.to_numpy(), expected.to_numpy())
    np.testing.assert_array_equal(got.affine, expected.affine)


def test_load_resampled_shapes_follow_the_transforms(tmp_path):
    path, values = volume_file(tmp_path, "sar.nii", shape=(40, 30, 20), affine=SAR)
    assert list(quarn.load_resampled(path, [16, 12, 8], target_orientation="RAS").shape) == [8, 12, 16]
    doubled = quarn.load_resampled(path, [16, 12, 8], target_orientation="RAS", target_spacing=[0.75, 1.0, 1.5])
    assert list(doubled.shape) == [16, 24, 32]
    plain = quarn.load_resampled(path, [16, 12, 8])
    np.testing.assert_array_equal(plain.to_numpy(), values[12:28, 9:21, 6:14])


def test_load_resampled_errors(tmp_path):
    path, _ = volume_file(tmp_path, "v.nii")
    with pytest.raises(ValueError, match=rf"^Failed to load cropped {path}: Crop region exceeds dimension 0: 0 \+ 128 > 100$"):
        quarn.load_resampled(path, [128, 64, 64])
    with pytest.raises(ValueError, match=rf"^Failed to load cropped {path}: Crop shape dimension 1 cannot be zero$"):
        quarn.load_resampled(path, [64, 0, 64])
    with pytest.raises(ValueError, match=rf"^Failed to load cropped {path}: .*Target spacing must be > 0"):
        quarn.load_resampled(path, [8, 8, 8], target_spacing=[1.0, 0.0, 1.0])
    with pytest.raises(ValueError, match=r"^invalid orientation: Invalid orientation code 'RAX'"):
        quarn.load_resampled(path, [8, 8, 8], target_orientation="RAX")
    mgz = str(tmp_path / "v.nii.mgz")
    quarn.save_mgzip(quarn.load(path), mgz)
    with pytest.raises(ValueError, match="invalid NIfTI magic"):
        quarn.load_resampled(mgz, [8, 8, 8])


@pytest.mark.parametrize("convert", ["torch", "jax"])
def test_tensor_variants(tmp_path, convert):
    framework = pytest.importorskip(convert)
    load = getattr(quarn, f"load_cropped_to_{convert}")
    path, values = volume_file(tmp_path, "v.nii", shape=(40, 30, 20))
    tensor = load(path, [16, 12, 8], output_offset=[1, 2, 3])
    np.testing.assert_array_equal(np.asarray(tensor), values[1:17, 2:14, 3:11])
    # Argument errors come before the file is looked at.
    missing = str(tmp_path / "missing.nii")
    with pytest.raises(ValueError, match=r"^output_shape dimension 1 must be positive \(got 0\)$"):
        load(missing, [64, 0, 64])
    with pytest.raises(ValueError, match=r"^invalid orientation: .*'RAX'"):
        load(missing, [8, 8, 8], target_orientation="RAX")
    with pytest.raises(ValueError, match=r"^target_spacing dimension 2 must be finite \(got NaN\)$"):
        load(missing, [8, 8, 8], target_spacing=[1.0, 1.0, float("nan")])
    with pytest.raises(TypeError):
        load(path, [8, 8, 8], device=None)
    with pytest.raises(FileNotFoundError, match=f"load_cropped_to_{convert}: file not found"):
        load(missing, [8, 8, 8])


def four_d_file(tmp_path):
    path = tmp_path / "4d.nii"
    path.write_bytes(nifti1_file(np.zeros((6, 6, 6, 2), np.float32), "f32"))
    return str(path)


def test_compute_center_crop(tmp_path):
    path, _ = volume_file(tmp_path, "v.nii")
    assert quarn.compute_center_crop(path, [64, 64, 64]) == {
        "start": [18, 28, 8], "end": [82, 92, 72], "size": [64, 64, 64]}
    assert list(quarn.compute_center_crop(path, [64, 64, 64])) == ["start", "end", "size"]
    region = quarn.compute_center_crop(path, [128, 64, 64])
    assert (region["start"][0], region["end"][0], region["size"][0]) == (0, 100, 100)
    assert quarn.compute_center_crop(four_d_file(tmp_path), [4, 4, 4]) == {
        "start": [0, 0, 0], "end": [0, 0, 0], "size": [0, 0, 0]}
    with pytest.raises(ValueError, match=r"^patch_size dimension 1 must be positive \(got 0\)$"):
        quarn.compute_center_crop(path, [64, 0, 0])
    with pytest.raises(FileNotFoundError, match=rf"^\[Errno 2\] Failed to load {tmp_path}/missing.nii: "):
        quarn.compute_center_crop(str(tmp_path / "missing.nii"), [4, 4, 4])


def inside(region, shape):
    return all(0 <= s < e <= n and e - s == z for s, e, z, n in
               zip(region["start"], region["end"], region["size"], shape))


def test_compute_random_spatial_crops(tmp_path):
    path, _ = volume_file(tmp_path, "v.nii", shape=(50, 40, 30))
    regions = quarn.compute_random_spatial_crops(path, [20, 20, 20], 50, seed=7)
    assert len(regions) == 50 and all(inside(r, (50, 40, 30)) and r["size"] == [20, 20, 20] for r in regions)
    assert regions == quarn.compute_random_spatial_crops(path, [20, 20, 20], 50, seed=7)
    smaller = quarn.compute_random_spatial_crops(path, [20, 20, 20], 50, seed=7, allow_smaller=True)
    assert all(inside(r, (50, 40, 30)) for r in smaller)
    assert quarn.compute_random_spatial_crops(four_d_file(tmp_path), [4, 4, 4], 3) == []
    # A failure of the planning itself is the planner's, not the load's.
    with pytest.raises(MemoryError, match="^compute_random_spatial_crops: ") as info:
        quarn.compute_random_spatial_crops(path, [20, 20, 20], 2 ** 62)
    assert "Failed to load" not in str(info.value)


def label_file(tmp_path, shape=(40, 30, 20)):
    label = np.zeros(shape, np.float32)
    label[30:34, 3:6, 15:18] = 1.0
    quarn.NiftiImage(label).save(str(tmp_path / "label.nii"))
    return str(tmp_path / "label.nii"), label


def test_compute_crop_regions(tmp_path):
    path, _ = volume_file(tmp_path, "v.nii", shape=(40, 30, 20))
    label_path, label = label_file(tmp_path)
    regions = quarn.compute_crop_regions(path, label_path, [16, 16, 16], 12)
    assert len(regions) == 12 and all(inside(r, label.shape) for r in regions)
    assert regions == quarn.compute_crop_regions(path, label_path, [16, 16, 16], 12)  # default seed
    assert any(label[tuple(slice(s, e) for s, e in zip(r["start"], r["end"]))].any() for r in regions)
    assert quarn.compute_crop_regions(path, label_path, [16, 16, 16], 0) == []
    missing = str(tmp_path / "missing.nii")
    with pytest.raises(FileNotFoundError, match=rf"^\[Errno 2\] Failed to load {missing}: "):
        quarn.compute_crop_regions(path, missing, [16, 16, 16], 2)
    with pytest.raises(ValueError, match=r"^patch_size must be a 3-element sequence \(got 2\)$"):
        quarn.compute_crop_regions(path, label_path, [16, 16], 2)


def test_load_label_aware_cropped(tmp_path):
    path, values = volume_file(tmp_path, "v.nii", shape=(40, 30, 20))
    label_path, label = label_file(tmp_path)
    for seed in range(6):
        image, patch_label = quarn.load_label_aware_cropped(path, label_path, [16, 16, 16], seed=seed)
        assert list(image.shape) == list(patch_label.shape)
        np.testing.assert_array_equal(image.affine, patch_label.affine)
        start = [int(round(t)) for t in np.asarray(image.affine)[:3, 3]]  # identity spacing: the origin is the box start
        box = tuple(slice(s, s + n) for s, n in zip(start, image.shape))
        np.testing.assert_array_equal(image.to_numpy(), values[box])
        np.testing.assert_array_equal(patch_label.to_numpy(), label[box])
    with pytest.raises(ValueError, match="^No valid crop regions found$"):
        quarn.load_label_aware_cropped(path, four_d_file(tmp_path), [4, 4, 4])
