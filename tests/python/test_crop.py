"""test_crop.py - cropped reads against NumPy slicing of the values written, and the crop functions' argument rules."""
import gzip
import os
import struct

import numpy as np
import pytest

import quarn
from conftest import DATATYPES, nifti1_file, nifti1_header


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
    values = stored_values("u8", (8, 8, 8))
    path = write(tmp_path / "v.nii.gz", nifti1_file(values, "u8"))
    quarn.clear_decompression_cache()
    assert list(quarn.load_cropped(path, [0, 0, 0], [2, 2, 2]).shape) == [2, 2, 2]
    # Garbage of the same length and modification time: only the cache can still serve the crop.
    stat = os.stat(path)
    (tmp_path / "v.nii.gz").write_bytes(b"x" * stat.st_size)
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    np.testing.assert_array_equal(quarn.load_cropped(path, [1, 1, 1], [2, 2, 2]).to_numpy_native(),
                                  values[1:3, 1:3, 1:3])
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 1))  # touched: read again
    with pytest.raises(ValueError, match="Failed to load cropped"):
        quarn.load_cropped(path, [0, 0, 0], [2, 2, 2])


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
