"""NumPy export: zero-copy views and their reasons, scaled copies, native-type arrays, materialisation."""
import gc
import os

import numpy as np
import pytest

import quarn
from conftest import DATATYPES, nifti1_file

REASONS = [
    "data is not mmap-backed (use uncompressed .nii files)",
    "non-native endianness",
    "data type is not float32",
    "scaling factors present (slope != 1 or intercept != 0)",
    "data is not viewable as native f32",
]


def values3d(shape=(3, 4, 5), dtype=np.float32):
    return (np.arange(np.prod(shape)).reshape(shape) % 97 - 40).astype(dtype)


def zero_copy_error(image):
    with pytest.raises(ValueError) as raised:
        image.to_numpy(copy=False)
    return str(raised.value)


def reasons_message(*indices):
    joined = ", ".join(REASONS[i] for i in indices)
    return f"Zero-copy access not possible: {joined}. Use copy=True to get a copy of the data."


def test_zero_copy_view_of_a_mapped_file(write_nifti):
    values = values3d()
    path = write_nifti("a.nii", nifti1_file(values, "f32"))
    image = quarn.load(path)
    assert image.can_zero_copy() and not image.is_materialized()
    view = image.to_numpy(copy=False)
    assert view.dtype == np.float32 and view.shape == values.shape
    assert view.flags.f_contiguous and not view.flags.writeable
    assert type(view.base).__name__ == "MmapContainer"
    assert type(view.base).__module__ == "builtins"
    # Voxel (i, j, k) sits at byte (i + d0 j + d0 d1 k) * 4 after the data offset.
    on_disk = np.memmap(path, dtype=np.float32, mode="r", offset=352, shape=values.shape, order="F")
    assert np.array_equal(view, on_disk)
    assert np.array_equal(view, values)
    with pytest.raises(ValueError):
        view[0, 0, 0] = 1
    with pytest.raises(ValueError):
        view.flags.writeable = True
    with pytest.raises(TypeError, match="^No constructor defined for MmapContainer$"):
        type(view.base)()


def test_zero_copy_view_outlives_image_and_file(write_nifti):
    values = values3d((16, 8, 4))
    path = write_nifti("a.nii", nifti1_file(values, "f32"))
    image = quarn.load(path)
    view = image.to_numpy(copy=False)
    derived = view[2:, :, 1]
    del image, view
    gc.collect()
    os.remove(path)
    assert np.array_equal(derived, values[2:, :, 1])


@pytest.mark.parametrize("name, dtype, endian, slope, expected", [
    ("a.nii.gz", "f32", "<", 1.0, [0]),
    ("a.nii.gz", "i16", ">", 2.0, [0, 1, 2, 3, 4]),
    ("a.nii", "i32", "<", 1.0, [2]),
    ("a.nii", "f32", ">", 1.0, [1]),
    ("a.nii", "f32", "<", 3.0, [3]),
    ("a.nii", "i16", "<", 1.0, [2, 4]),
])
def test_zero_copy_reasons(write_nifti, name, dtype, endian, slope, expected):
    path = write_nifti(name, nifti1_file(values3d(dtype=DATATYPES[dtype][1]), dtype, endian=endian, slope=slope))
    image = quarn.load(path)
    assert not image.can_zero_copy()
    assert zero_copy_error(image) == reasons_message(*expected)


def test_owned_image_is_not_mmap_backed():
    image = quarn.NiftiImage(values3d())
    assert zero_copy_error(image) == reasons_message(0)


def test_slope_zero_counts_as_unscaled(write_nifti):
    values = values3d()
    image = quarn.load(write_nifti("a.nii", nifti1_file(values, "f32", slope=0.0, inter=0.0)))
    assert image.can_zero_copy()
    assert np.array_equal(image.to_numpy(copy=False), values)


def test_misaligned_offset_has_no_view(write_nifti):
    values = values3d()
    image = quarn.load(write_nifti("a.nii", nifti1_file(values, "f32", vox_offset=354)))
    assert not image.can_zero_copy()
    assert zero_copy_error(image) == reasons_message(4)
    assert np.array_equal(image.to_numpy(), values)


@pytest.mark.parametrize("dtype", ["i32", "u32", "i16", "u8", "f64"])
@pytest.mark.parametrize("endian", ["<", ">"])
def test_copy_converts_to_float32(write_nifti, dtype, endian):
    values = values3d(dtype=np.float64).astype(DATATYPES[dtype][1]) if dtype != "u8" else values3d(dtype=np.uint8)
    image = quarn.load(write_nifti("a.nii", nifti1_file(values, dtype, endian=endian)))
    out = image.to_numpy()
    assert out.dtype == np.float32 and out.flags.writeable
    assert np.array_equal(out, values.astype(np.float32))


@pytest.mark.parametrize("dtype", ["f32", "f64", "f16"])
@pytest.mark.parametrize("endian", ["<", ">"])
@pytest.mark.parametrize("name", ["z.nii", "z.nii.gz"])
def test_identity_scaling_keeps_negative_zero(write_nifti, dtype, endian, name):
    """Unscaled floats are converted only: -0.0 keeps its sign in float32 copies and in reorientation,
    from either byte order (x * 1 + 0 would give +0.0)."""
    values = np.full((3, 4, 5), -0.0)
    values[:, :, 1::2] = 0.0
    values[0, 0, 0] = 1.5
    image = quarn.load(write_nifti(name, nifti1_file(values, dtype, endian=endian)))
    negative = np.signbit(values)
    assert np.array_equal(np.signbit(image.to_numpy()), negative)
    assert np.array_equal(np.signbit(image.data), negative)
    assert np.array_equal(np.signbit(image.with_dtype("f64").to_numpy_native()), negative)
    # The file's affine is the identity (RAS): LPS reverses the first two axes.
    assert np.array_equal(np.signbit(image.reorient("LPS").to_numpy()), negative[::-1, ::-1, :])


def test_copy_applies_scaling(write_nifti):
    values = values3d(dtype=np.int16)
    image = quarn.load(write_nifti("a.nii.gz", nifti1_file(values, "i16", endian=">", slope=2.0, inter=-1.5)))
    expected = values.astype(np.float32) * np.float32(2.0) + np.float32(-1.5)
    assert np.array_equal(image.to_numpy(), expected)
    assert np.array_equal(image.data, expected)


def test_copy_of_mapped_float32_is_independent(write_nifti):
    values = values3d()
    path = write_nifti("a.nii", nifti1_file(values, "f32"))
    image = quarn.load(path)
    copy = image.to_numpy()
    assert copy.flags.f_contiguous and copy.flags.writeable and copy.flags.owndata
    assert np.array_equal(copy, image.to_numpy(copy=False))
    copy[:] = 7
    assert np.array_equal(image.to_numpy(), values)
    assert np.array_equal(quarn.load(path).to_numpy(), values)


def test_owned_copies_keep_logical_positions():
    values = values3d((2, 3, 4, 2))
    image = quarn.NiftiImage(values)
    out = image.to_numpy()
    assert out.flags.f_contiguous and np.array_equal(out, values)
    ones = quarn.NiftiImage(np.ones((1, 5, 1), np.float32)).to_numpy()
    assert ones.shape == (1, 5, 1)


def test_data_is_a_new_copy_each_time():
    image = quarn.NiftiImage(values3d())
    first, second = image.data, image.data
    assert first is not second and np.array_equal(first, second)
    first[:] = 0
    assert np.array_equal(image.data, values3d())


def bf16_bits(values):
    """bfloat16 patterns: the upper halves of float32 values (exact for these small integers)."""
    return (np.asarray(values, np.float32).view(np.uint32) >> 16).astype(np.uint16)


NATIVE_DTYPES = {"u8": np.uint8, "i8": np.int8, "i16": np.int16, "u16": np.uint16, "i32": np.int32,
                 "u32": np.uint32, "i64": np.int64, "u64": np.uint64, "f16": np.float32, "bf16": np.float32,
                 "f32": np.float32, "f64": np.float64}


@pytest.mark.parametrize("dtype", list(NATIVE_DTYPES))
@pytest.mark.parametrize("name, endian", [("a.nii", "<"), ("a.nii", ">"), ("a.nii.gz", ">")])
def test_to_numpy_native_for_every_type(write_nifti, dtype, name, endian):
    raw = values3d(dtype=np.float64)
    if dtype.startswith("u"):
        raw = np.abs(raw)
    if dtype == "bf16":
        data = nifti1_file(None, dtype, endian=endian, slope=2.0, raw_bits=bf16_bits(raw))
        expected = raw.astype(np.float32)
    else:
        stored = raw.astype(DATATYPES[dtype][1])
        data = nifti1_file(stored, dtype, endian=endian, slope=2.0)
        expected = stored.astype(NATIVE_DTYPES[dtype])
    image = quarn.load(write_nifti(name, data))
    out = image.to_numpy_native()
    assert out.dtype == NATIVE_DTYPES[dtype]
    assert out.dtype.isnative
    assert out.flags.f_contiguous and out.flags.writeable
    assert np.array_equal(out, expected)  # no scaling, whatever the slope says
    out[...] = 0
    assert np.array_equal(image.to_numpy_native(), expected)


def test_native_half_precision_values(write_nifti):
    halves = np.array([0.0, -0.0, 1e-7, 6.1e-5, 65504.0, -np.inf, np.nan, 0.333], np.float16).reshape(2, 2, 2)
    out = quarn.load(write_nifti("h.nii", nifti1_file(halves, "f16"))).to_numpy_native()
    assert np.array_equal(out, halves.astype(np.float32), equal_nan=True)
    # bfloat16: 1.0, -2.5, a signalling NaN (0x7F81) which must come back quiet, +inf.
    bits = np.array([0x3F80, 0xC020, 0x7F81, 0x7F80, 0, 0x8000, 0x0001, 0x4049], np.uint16).reshape(2, 2, 2)
    out = quarn.load(write_nifti("b.nii", nifti1_file(None, "bf16", raw_bits=bits))).to_numpy_native()
    out_bits = out.view(np.uint32)
    expected = bits.astype(np.uint32) << 16
    expected[0, 1, 0] |= 0x00400000  # the quiet bit (0x0040 of the bfloat16)
    assert np.array_equal(out_bits, expected)
    assert np.isnan(out[0, 1, 0])


def widened_bits_reference(patterns, dtype):
    """float32 bits of every 16-bit pattern: NumPy's float16 widening, or the bfloat16 rule (the pattern
    becomes the upper half); a NaN comes out quiet, keeping sign and payload."""
    if dtype == "f16":
        wide = patterns.view(np.float16).astype(np.float32).view(np.uint32)
    else:
        wide = patterns.astype(np.uint32) << 16
    nan = (wide & 0x7FFFFFFF) > 0x7F800000
    return np.where(nan, wide | 0x00400000, wide)


@pytest.mark.parametrize("dtype", ["f16", "bf16"])
@pytest.mark.parametrize("source", ["file", "gzip", "owned"])
def test_native_half_widening_of_every_pattern(write_nifti, dtype, source):
    patterns = np.arange(65536, dtype=np.uint16).reshape(64, 32, 32, order="F")
    if source == "owned":
        # Every pattern with_dtype can make from its float32 value, held in memory: not the NaNs (their
        # payloads are narrowed).
        if dtype == "f16":
            patterns = patterns[~np.isnan(patterns.view(np.float16))]
            values = patterns.view(np.float16).astype(np.float32)
        else:
            patterns = patterns[(patterns & 0x7FFF) <= 0x7F80]
            values = (patterns.astype(np.uint32) << 16).view(np.float32)
        image = quarn.NiftiImage(values.reshape(-1, 1, 1)).with_dtype(dtype)
        patterns = patterns.reshape(-1, 1, 1)
    else:
        name = "h.nii.gz" if source == "gzip" else "h.nii"
        raw = nifti1_file(None, dtype, raw_bits=patterns)
        image = quarn.load(write_nifti(name, raw))
    out = image.to_numpy_native()
    assert out.dtype == np.float32 and out.shape == patterns.shape
    assert np.array_equal(out.view(np.uint32), widened_bits_reference(patterns, dtype))


def test_materialize(write_nifti):
    values = values3d(dtype=np.int16)
    image = quarn.load(write_nifti("a.nii", nifti1_file(values, "i16", endian=">", slope=2.0)))
    owned = image.materialize()
    assert owned.is_materialized() and not image.is_materialized()
    assert owned.dtype == "i16" and owned.shape == image.shape
    assert owned.affine == image.affine and owned.spacing == image.spacing
    assert np.array_equal(owned.to_numpy_native(), values)
    assert np.array_equal(owned.to_numpy(), image.to_numpy())
    assert zero_copy_error(owned) == reasons_message(0, 1, 2, 3, 4)
    again = owned.materialize()
    assert again is not owned and np.array_equal(again.to_numpy(), owned.to_numpy())


def test_materialized_mapped_float32_loses_its_view(write_nifti):
    image = quarn.load(write_nifti("a.nii", nifti1_file(values3d(), "f32")))
    owned = image.materialize()
    assert image.can_zero_copy() and not owned.can_zero_copy()
    with pytest.raises(ValueError):
        owned.to_numpy(copy=False)
