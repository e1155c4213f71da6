""".jvol files: save_jvol, convert_to_jvol, load_jvol, load/save by extension, load_jvol_downsampled."""
import os
import pathlib
import re
import shutil
import subprocess

import nibabel as nib
import numpy as np
import pytest

import quarn
from conftest import DATATYPES, nifti1_file
from jvol_files import (CDF97, CHECKSUM_FRAME_FOLLOWS, F32, F64, I16, I32, LEGALL53, U8, U16, block,
                        checksum_frame, lossless_channel, read_fields, record, skippable_frame, write_jvol,
                        zstd_compress, zstd_decompress, zstd_frames)

RNG = np.random.default_rng(7)
# Files written by earlier releases (tests/data/make_release_jvol_files.py).
RELEASE_FILES = pathlib.Path(__file__).resolve().parent.parent / "data" / "release_jvol"


def smooth_volume(shape, scale=1000.0, offset=0.0):
    """Anatomy-like: low-frequency structure plus a little noise; never random bytes."""
    grids = np.meshgrid(*[np.linspace(0, 1, n) for n in shape[:3]], indexing="ij")
    x, y, z = grids
    v = np.sin(3 * x) * np.cos(2 * y) + 0.5 * np.sin(5 * z + x) + (x - 0.5) ** 2
    v = offset + scale * v + RNG.normal(0, scale * 0.01, shape[:3])
    if len(shape) == 4:
        v = np.stack([v * (1 + 0.1 * t) for t in range(shape[3])], axis=-1)
    return v


def stored_values(name, shape):
    """Values spanning the type's whole range (extremes included) for lossless round trips."""
    n = int(np.prod(shape))
    if name == "bf16":
        bits = RNG.integers(0, 2 ** 16, n, dtype=np.uint16)
        bits[:4] = [0x7FC1, 0x7F80, 0x8000, 0x0001]  # NaN with payload, inf, -0, smallest subnormal
        return bits.reshape(shape)
    np_dtype = DATATYPES[name][1]
    if np.issubdtype(np_dtype, np.integer):
        info = np.iinfo(np_dtype)
        lo, hi = max(info.min, -2 ** 53), min(info.max, 2 ** 53)  # beyond 2^53 is refused, tested below
        v = RNG.integers(lo, hi, n, dtype=np.int64 if lo < 0 else np.uint64, endpoint=True).astype(np_dtype)
        v[:2] = [lo, hi]
        return v.reshape(shape)
    v = RNG.standard_normal(n).astype(np_dtype) * np.asarray(100, np_dtype)
    finfo = np.finfo(np_dtype)
    v[:6] = [np.nan, np.inf, -np.inf, -0.0, finfo.smallest_subnormal, finfo.max]
    return v.reshape(shape)


def as_bits(values):
    return values.view(values.dtype.str.replace("f", "u").replace("i", "u"))


def expected_native_bits(name, stored):
    """The bits to_numpy_native gives for stored values (half types come back widened to float32)."""
    if name == "bf16":
        # Widening a bfloat16 makes a NaN quiet (the random bits hold signalling ones now and then).
        wide = stored.astype(np.uint32) << 16
        return np.where((wide & 0x7FFFFFFF) > 0x7F800000, wide | 0x00400000, wide)
    if name == "f16":
        return stored.astype(np.float32).view(np.uint32)
    return as_bits(stored)


def source_image(write_nifti, name, shape, slope=1.0, inter=0.0):
    values = stored_values(name, shape)
    if name == "bf16":
        data = nifti1_file(None, "bf16", raw_bits=values, slope=slope, inter=inter)
    else:
        data = nifti1_file(values, name, slope=slope, inter=inter)
    return quarn.load(write_nifti("src.nii", data)), values


SAVERS = {
    "save_jvol lossless": lambda image, path: quarn.save_jvol(image, path, quality=77, lossless=True),
    "save_jvol quality 0": lambda image, path: quarn.save_jvol(image, path, quality=0),
    "NiftiImage.save": lambda image, path: image.save(path),
}

SAMPLE_TYPE = {"u8": U8, "i16": I16, "i32": I32, "f32": F32, "f64": F64, "i8": F64, "u16": U16, "u32": F64,
               "i64": F64, "u64": F64, "f16": F64, "bf16": F64}


@pytest.mark.parametrize("name", list(DATATYPES))
@pytest.mark.parametrize("shape", [(7, 5, 3), (5, 4, 3, 2)])
@pytest.mark.parametrize("saver", list(SAVERS))
def test_lossless_round_trip_is_bit_exact(write_nifti, tmp_path, name, shape, saver):
    image, values = source_image(write_nifti, name, shape)
    path = str(tmp_path / "a.jvol")
    SAVERS[saver](image, path)
    fields = read_fields(path)
    assert (fields["quality"], fields["wavelet"], fields["levels"]) == (0, LEGALL53, 0)
    assert fields["dtype"] == SAMPLE_TYPE[name]
    assert fields["datatype"] == DATATYPES[name][0]
    assert fields["channels"] == fields["num_channels"] == (shape[3] if len(shape) == 4 else 1)
    for loaded in [quarn.load_jvol(path), quarn.load(path)]:
        assert loaded.dtype == name and loaded.shape == list(shape)
        assert np.array_equal(as_bits(loaded.to_numpy_native()), expected_native_bits(name, values))


def test_single_volume_4d_image_loads_as_3d(tmp_path):
    values = smooth_volume((6, 5, 4)).astype(np.float32)[..., None]
    path = str(tmp_path / "a.jvol")
    quarn.save_jvol(quarn.NiftiImage(values), path, lossless=True)
    assert read_fields(path)["channels"] == 1
    loaded = quarn.load_jvol(path)
    assert loaded.shape == [6, 5, 4]
    assert np.array_equal(loaded.to_numpy(), values[..., 0])


def test_affine_survives_and_header_is_rebuilt(tmp_path):
    affine = [[0.0, -2.0, 0.0, 10.0], [1.5, 0.0, 0.0, -3.0], [0.0, 0.0, 3.0, 7.0], [0.0, 0.0, 0.0, 1.0]]
    values = smooth_volume((6, 5, 4)).astype(np.float32)
    path = str(tmp_path / "a.jvol")
    quarn.save_jvol(quarn.NiftiImage(values, affine=affine), path)
    assert np.array_equal(read_fields(path)["affine"], np.array(affine, np.float32).astype(np.float64))
    loaded = quarn.load_jvol(path)
    assert loaded.affine == np.array(affine, np.float32).tolist()
    assert loaded.spacing == [1.5, 2.0, 3.0]
    assert loaded.orientation == "ALS"
    # The file order of the loaded array is NIfTI's (axis 0 fastest), so a .nii written from it is whole.
    loaded.save(str(tmp_path / "b.nii"))
    nib = pytest.importorskip("nibabel")
    assert np.allclose(nib.load(str(tmp_path / "b.nii")).get_fdata(), loaded.to_numpy())


@pytest.mark.parametrize("name, stored, slope, inter", [
    ("i16", np.arange(-100, 101, dtype=np.int16), 2.0, 10.0),     # scaled values are integers
    ("i16", np.arange(-3000, 3001, 7, dtype=np.int16), 0.3, -7.1),  # they are not
    ("u16", np.arange(0, 65536, 251, dtype=np.uint16), 1.0, -1024.0),  # negative scaled values
    ("u8", np.arange(256, dtype=np.uint8), 0.25, 0.0),
    ("i32", np.array([-2 ** 31, -5, 0, 7, 2 ** 31 - 1], np.int32), 3.0, 0.5),
    ("f32", np.array([1.5, -2.25, 1e-3, 3e30, 0.1], np.float32), 3.0, 1.0),
    ("f16", np.array([0.5, -3.0, 65504.0, 1e-7], np.float16), 0.1, 2.0),
])
def test_lossless_scaled_images_keep_stored_values_and_scaling(write_nifti, tmp_path, name, stored, slope, inter):
    data = nifti1_file(stored.reshape(-1, 1, 1), name, slope=slope, inter=inter)
    image = quarn.load(write_nifti("src.nii", data))
    path = str(tmp_path / "a.jvol")
    quarn.save_jvol(image, path, lossless=True)
    loaded = quarn.load_jvol(path)
    assert loaded.dtype == name
    assert np.array_equal(loaded.to_numpy_native().ravel(), stored.astype(loaded.to_numpy_native().dtype))
    # The float export applies the file's scaling: the same as the source's.
    assert np.array_equal(loaded.to_numpy(), image.to_numpy())


def test_nan_slope_means_unscaled_and_survives_a_lossless_save(write_nifti, tmp_path):
    stored = np.arange(-5, 7, dtype=np.int16).reshape(3, 2, 2)
    image = quarn.load(write_nifti("src.nii", nifti1_file(stored, "i16", slope=float("nan"), inter=3.0)))
    path = str(tmp_path / "a.jvol")
    quarn.save_jvol(image, path, lossless=True)
    loaded = quarn.load_jvol(path)
    assert np.array_equal(loaded.to_numpy_native(), stored)
    assert np.array_equal(loaded.to_numpy(), stored.astype(np.float32))


def test_header_slope_of_zero_is_stored_as_one(write_nifti, tmp_path):
    stored = np.arange(12, dtype=np.int16).reshape(3, 2, 2)
    image = quarn.load(write_nifti("src.nii", nifti1_file(stored, "i16", slope=0.0, inter=4.0)))
    path = str(tmp_path / "a.jvol")
    quarn.save_jvol(image, path, lossless=True)
    assert (read_fields(path)["slope"], read_fields(path)["inter"]) == (1.0, 4.0)
    assert np.array_equal(quarn.load_jvol(path).to_numpy(), stored + np.float32(4))


def converted_nii(path, tmp, **options):
    """The image convert_jvol_to_nii writes from `path`, loaded back."""
    quarn.convert_jvol_to_nii(path, str(tmp / "out.nii"), **options)
    return quarn.load(str(tmp / "out.nii"))


JVOL_SAVES = {
    "save_jvol": lambda nii, out, **options: quarn.save_jvol(quarn.load(nii), out, **options),
    "convert_to_jvol": lambda nii, out, **options: quarn.convert_to_jvol(nii, out, **options),
}

# Every reader of a .jvol file that decodes it at full resolution: both decoding routes (float32 and float64
# targets), the decoded-image cache and the memory-map cache.
FULL_RESOLUTION_READERS = {
    "load": lambda path, tmp: quarn.load(path),
    "load_jvol": lambda path, tmp: quarn.load_jvol(path),
    "load_jvol float32": lambda path, tmp: quarn.load_jvol(path, dtype="float32"),
    "load_jvol float64": lambda path, tmp: quarn.load_jvol(path, dtype="float64"),
    "load_jvol_cached": lambda path, tmp: quarn.load_jvol_cached(path),
    "load_jvol_via_mmap_cache": lambda path, tmp: quarn.load_jvol_via_mmap_cache(path, str(tmp / "cache")),
    "load_jvol_downsampled 1": lambda path, tmp: quarn.load_jvol_downsampled(path, 1),
}


# Every full-resolution reader, the NIfTI file convert_jvol_to_nii writes included.
ZERO_SIGN_READERS = {
    **FULL_RESOLUTION_READERS,
    "convert_jvol_to_nii": converted_nii,
}


# Under an intercept of -0.0 the header's rule, stored x slope + (-0.0), gives a zero its sign from the stored value
# and the slope, as NumPy and nibabel compute it; a .jvol file and every reader of it keep that sign (x - (-0.0) would
# turn each -0.0 into +0.0). A lossless file keeps any value; a lossy one keeps a constant volume exactly, here one of
# stored -0.0 and one of +0.0, and its reduced load gives the constants too.
@pytest.mark.parametrize("name", ["f32", "f64", "f16"])
@pytest.mark.parametrize("slope", [1.0, 2.0, 0.5, -3.0])
@pytest.mark.parametrize("lossless", [True, False], ids=["lossless", "lossy"])
@pytest.mark.parametrize("saver", list(JVOL_SAVES))
def test_the_sign_of_zero_follows_the_header_rule_under_an_intercept_of_negative_zero(tmp_path, name, slope,
                                                                                       lossless, saver):
    np_dtype = DATATYPES[name][1]
    if lossless:
        values = np.array([-0.0, 0.0, -0.0, 1.5, -2.0, -0.0, 0.0, 3.0] * 8, np_dtype).reshape(4, 4, 4)
    else:
        values = np.stack([np.full((16, 16, 16), -0.0, np_dtype), np.full((16, 16, 16), 0.0, np_dtype)], axis=-1)
    expected = (values.astype(np.float64) * slope + -0.0).astype(np.float32)
    assert np.signbit(expected).any()
    nii = tmp_path / "src.nii"
    nii.write_bytes(nifti1_file(values, name, slope=slope, inter=-0.0))
    if name != "f16":  # a datatype of quarn's own, which nibabel does not read
        assert np.array_equal(np.signbit(nib.load(str(nii)).get_fdata()), np.signbit(expected))
    path = str(tmp_path / "a.jvol")
    JVOL_SAVES[saver](str(nii), path, lossless=lossless)
    assert np.signbit(read_fields(path)["inter"])
    readers = dict(ZERO_SIGN_READERS)
    if not lossless:
        readers["load_jvol_downsampled 2"] = lambda p, tmp: quarn.load_jvol_downsampled(p, 2)
    for reader, read in readers.items():
        loaded = read(path, tmp_path)
        want = expected if lossless else np.broadcast_to(expected[:1, :1, :1], loaded.shape)
        out = loaded.to_numpy()
        assert np.array_equal(out, want) and np.array_equal(np.signbit(out), np.signbit(want)), reader
        # The stored values that scaling turns into those: the saved ones, zeros with their sign.
        native = loaded.to_numpy_native()
        stored = (values if lossless else np.broadcast_to(values[:1, :1, :1], loaded.shape)).astype(native.dtype)
        assert np.array_equal(native, stored) and np.array_equal(np.signbit(native), np.signbit(stored)), reader


# Every reader that decodes a file into a requested type, the NIfTI file convert_jvol_to_nii writes included.
DTYPE_READERS = {
    "load_jvol": lambda path, tmp, dtype: quarn.load_jvol(path, dtype=dtype),
    "load_jvol_cached": lambda path, tmp, dtype: quarn.load_jvol_cached(path, dtype=dtype),
    "load_jvol_downsampled 1": lambda path, tmp, dtype: quarn.load_jvol_downsampled(path, 1, dtype=dtype),
    "load_jvol_via_mmap_cache": lambda path, tmp, dtype: quarn.load_jvol_via_mmap_cache(path, str(tmp / "cache"),
                                                                                         dtype=dtype),
    "convert_jvol_to_nii": lambda path, tmp, dtype: converted_nii(path, tmp, dtype=dtype),
}


# An integer image's stored 0 scales to 0 x slope + intercept: -0.0 under a negative slope and an intercept of -0.0,
# as NumPy, nibabel and the NIfTI file give it. Loaded into any float type, the image holds the saved integers (a
# zero as +0, which an integer sample cannot sign), so its scaling gives what the saved image gave, zeros with their
# sign. The cases code their samples as U8, I16, I32 (u8 under a negative slope) and F32 (slope -0.5).
@pytest.mark.parametrize("name", ["i16", "u8"])
@pytest.mark.parametrize("slope, inter", [(-2.0, -0.0), (2.0, -0.0), (-2.0, 0.0), (-0.5, -0.0), (-2.0, 4.0)])
@pytest.mark.parametrize("dtype", [None, "float32", "float64", "float16", "bfloat16"])
def test_integer_images_load_into_float_types_as_their_scaling_reads_them(tmp_path, name, slope, inter, dtype):
    stored = np.array([0, 1, 2, 0, 3, 0, 5, 0] * 8, DATATYPES[name][1]).reshape(4, 4, 4)
    expected = stored.astype(np.float32) * np.float32(slope) + np.float32(inter)
    nii = tmp_path / "src.nii"
    nii.write_bytes(nifti1_file(stored, name, slope=slope, inter=inter))
    if np.signbit(inter) or inter != 0:  # nibabel adds no intercept of +0.0, so its zeros keep the product's sign
        assert np.array_equal(np.signbit(nib.load(str(nii)).get_fdata()), np.signbit(expected))
    source = quarn.load(str(nii)).to_numpy()
    assert np.array_equal(source, expected) and np.array_equal(np.signbit(source), np.signbit(expected))
    path = str(tmp_path / "a.jvol")
    quarn.convert_to_jvol(str(nii), path, lossless=True)
    readers = dict(DTYPE_READERS)
    if dtype is None:
        readers["load"] = lambda p, tmp, _: quarn.load(p)
    for reader, read in readers.items():
        loaded = read(path, tmp_path, dtype)
        out = loaded.to_numpy()
        assert np.array_equal(out, expected) and np.array_equal(np.signbit(out), np.signbit(expected)), reader
        native = loaded.to_numpy_native()
        assert np.array_equal(native, stored) and not np.signbit(native).any(), reader


@pytest.mark.parametrize("name, values", [
    ("f32", [1e-30, 1.0, 2.0]),  # 1e-30 x 3 + 1 is 1: the stored value cannot come back
    ("i64", [0, 2 ** 53 + 1, 5]),
    ("i64", [-(2 ** 62) - 1, 0, 1]),
    ("u64", [2 ** 63 + 1, 0, 3]),
])
def test_lossless_refuses_values_no_sample_type_keeps(write_nifti, tmp_path, name, values):
    stored = np.array(values, DATATYPES[name][1]).reshape(3, 1, 1)
    scaling = dict(slope=3.0, inter=1.0) if name == "f32" else {}
    image = quarn.load(write_nifti("src.nii", nifti1_file(stored, name, **scaling)))
    path = tmp_path / "a.jvol"
    with pytest.raises(ValueError, match=rf"^Failed to save_jvol {path}: jvol lossless encoding cannot store this "
                                         rf"{name} image exactly"):
        quarn.save_jvol(image, str(path), lossless=True)
    assert os.listdir(tmp_path) == ["src.nii"]


@pytest.mark.parametrize("quality", [1, 30, 60, 90, 100, 150])
def test_lossy_error_stays_within_the_quantiser_step(tmp_path, quality):
    values = smooth_volume((40, 36, 30), scale=500.0, offset=100.0).astype(np.float32)
    path = str(tmp_path / "a.jvol")
    quarn.save_jvol(quarn.NiftiImage(values), path, quality=quality)
    fields = read_fields(path)
    assert (fields["quality"], fields["wavelet"], fields["levels"], fields["dtype"]) == (quality, CDF97, 4, F32)
    assert len(fields["blocks"]) == 7 * 4 + 1
    step = 200 * 0.0025 ** ((quality - 1) / 99)
    value_range = float(values.max()) - float(values.min())
    loaded = quarn.load_jvol(path).to_numpy()
    error = np.abs(loaded.astype(np.float64) - values)
    # In normalised units (range -> 255) the dead-zone quantiser loses less than one step per
    # coefficient; the synthesis filters spread that to a few steps at most.
    assert error.max() <= 4 * step * value_range / 255 + 1e-3 * value_range
    assert np.sqrt(np.mean(error ** 2)) <= step * value_range / 255 + 1e-4 * value_range


def test_lossy_routes_agree_and_integer_targets_round_and_saturate(tmp_path):
    values = smooth_volume((20, 18, 16), scale=60000.0).astype(np.float32)
    values[3, 4, 5] = 0.5  # exactly representable; the lossy error moves it anyway
    path = str(tmp_path / "a.jvol")
    quarn.save_jvol(quarn.NiftiImage(values), path, quality=90)
    f32 = quarn.load_jvol(path, dtype="float32").to_numpy_native()   # single-precision route
    f64 = quarn.load_jvol(path, dtype="F64").to_numpy_native()       # double-precision route
    assert f32.dtype == np.float32 and f64.dtype == np.float64
    assert np.allclose(f32, f64, rtol=1e-5, atol=np.abs(f64).max() * 1e-6)
    i16 = quarn.load_jvol(path, dtype="int16").to_numpy_native()
    expected = np.clip(np.sign(f64) * np.floor(np.abs(f64) + 0.5), -32768, 32767).astype(np.int16)
    assert i16.dtype == np.int16 and np.array_equal(i16, expected)
    assert (i16 == 32767).any() and (i16 == -32768).any()
    bf16 = quarn.load_jvol(path, dtype="BF16")
    assert bf16.dtype == "bf16"
    assert np.allclose(bf16.to_numpy(), f32, rtol=2 ** -8)


@pytest.mark.parametrize("shape, value", [
    ((6, 5, 4), 3.25),       # a coefficient below the quantiser step
    ((2, 2, 2), -7.5),
    ((16, 16, 16), 1000.0),
    ((40, 1, 3), 0.0),
])
def test_lossy_constant_volume_decodes_to_its_constant(tmp_path, shape, value):
    path = str(tmp_path / "a.jvol")
    quarn.save_jvol(quarn.NiftiImage(np.full(shape, value, np.float32)), path, quality=60)
    for dtype in ("float32", "float64"):
        loaded = quarn.load_jvol(path, dtype=dtype).to_numpy_native()
        assert np.array_equal(loaded, np.full(shape, value)), dtype
    if min(shape) >= 4:
        assert np.array_equal(quarn.load_jvol_downsampled(path, 2).to_numpy(), np.full([(n + 1) // 2 for n in shape], value))


@pytest.mark.parametrize("quality", [1, 60, 90, 255])
@pytest.mark.parametrize("name", ["f32", "f64"])
@pytest.mark.parametrize("value", [0.0, -0.0, 1000.0, -1e9, 1e8, 1e20, 1e-45])  # 1e-45: a float32 subnormal
def test_lossy_saves_every_constant_and_loads_it_exactly(write_nifti, tmp_path, value, name, quality):
    # Four levels over 32^3: raw, such constants grew past the quantiser's range in the wavelet.
    values = np.full((32, 32, 32), value, DATATYPES[name][1])
    path = str(tmp_path / "a.jvol")
    quarn.save_jvol(quarn.load(write_nifti("src.nii", nifti1_file(values, name))), path, quality=quality)
    loaded = quarn.load_jvol(path).to_numpy_native()
    assert loaded.dtype == values.dtype
    assert np.array_equal(loaded, values) and np.array_equal(np.signbit(loaded), np.signbit(values))
    # The reduced load works in single precision: the constant rounded to float32.
    small = quarn.load_jvol_downsampled(path, 2).to_numpy_native()
    expected = np.full((16, 16, 16), np.float32(value)).astype(values.dtype)
    assert np.array_equal(small, expected) and np.array_equal(np.signbit(small), np.signbit(expected))


def test_lossy_4d_constant_first_volume_keeps_its_value(tmp_path):
    values = np.stack([np.full((12, 10, 8), 400.0, np.float32),
                       smooth_volume((12, 10, 8), scale=500.0).astype(np.float32)], axis=-1)
    path = str(tmp_path / "a.jvol")
    quarn.save_jvol(quarn.NiftiImage(values), path, quality=60)
    loaded = quarn.load_jvol(path).to_numpy()
    assert np.array_equal(loaded[..., 0], values[..., 0])
    assert np.abs(loaded[..., 1] - values[..., 1]).max() < 0.1 * np.ptp(values[..., 1])


@pytest.mark.parametrize("name", ["f16", "bf16", "f64"])
def test_lossy_accepts_float_types(write_nifti, tmp_path, name):
    finite = quarn.NiftiImage(smooth_volume((9, 8, 7)).astype(np.float32)).with_dtype(name)
    path = str(tmp_path / "a.jvol")
    quarn.save_jvol(finite, path, quality=100)
    assert read_fields(path)["dtype"] == F64
    assert quarn.load_jvol(path).dtype == name


@pytest.mark.parametrize("name", ["u8", "i8", "i16", "u16", "i32", "u32", "i64", "u64"])
def test_lossy_save_of_an_integer_image_is_refused_before_the_file_is_touched(write_nifti, tmp_path, name):
    image, _ = source_image(write_nifti, name, (4, 4, 4))
    path = tmp_path / "a.jvol"
    path.write_bytes(b"old")
    with pytest.raises(ValueError, match=rf"^Failed to save_jvol {path}: jvol lossy encoding \(quality=60%\) is not "
                                         rf"supported for integer dtype {name}; use JvolOptions::lossless\(\) for "
                                         rf"integer/label volumes to avoid corrupting values$"):
        quarn.save_jvol(image, str(path))
    assert path.read_bytes() == b"old"


@pytest.mark.parametrize("shape, text", [((64, 64), "2D (shape [64, 64])"), ((2, 3, 2, 2, 2), "5D (shape [2, 3, 2, 2, 2])")])
def test_save_refuses_other_than_3d_or_4d(write_nifti, tmp_path, shape, text):
    path = tmp_path / "a.jvol"
    image = quarn.load(write_nifti("src.nii", nifti1_file(np.zeros(shape, np.float32), "f32")))
    with pytest.raises(ValueError, match="^" + re.escape(f"Failed to save_jvol {path}: jvol::save requires a 3D or 4D "
                                                         f"image, got {text}") + "$"):
        quarn.save_jvol(image, str(path), lossless=True)
    assert not path.exists()


def _one_voxel_off(shape, value, other):
    values = np.full(shape, value)
    values[0, 0, 0] = other
    return values


@pytest.mark.parametrize("values, quality, fragment", [
    (np.where(np.arange(64).reshape(4, 4, 4) == 5, np.nan, 1.0), 60, "non-finite samples cannot be lossy-coded"),
    (np.where(np.arange(64).reshape(4, 4, 4) == 5, np.inf, 1.0), 60, "non-finite samples cannot be lossy-coded"),
    # Six levels lift the low band to about 220000, beyond 2^31 quantiser steps of 4.2e-5.
    (_one_voxel_off((97, 97, 97), 1.0, 0.0), 255, "exceed the quantiser's 32-bit range"),
])
def test_lossy_save_refuses_what_would_not_read_back(tmp_path, values, quality, fragment):
    path = tmp_path / "a.jvol"
    with pytest.raises(ValueError, match=rf"^Failed to save_jvol {path}: jvol::save refuses volume 0: .*{fragment}"):
        quarn.save_jvol(quarn.NiftiImage(values.astype(np.float32)), str(path), quality=quality)
    assert os.listdir(tmp_path) == []
    # The same data saved losslessly is kept exactly.
    quarn.save_jvol(quarn.NiftiImage(values.astype(np.float32)), str(path), lossless=True)
    assert np.array_equal(quarn.load_jvol(str(path)).to_numpy(), values.astype(np.float32), equal_nan=True)


def test_volume_over_the_decoder_cap_is_refused_before_reading_voxels(write_nifti, tmp_path):
    # A sparse .nii of 1024 x 1024 x 1025 bytes: mapped, never read.
    header = nifti1_file(np.zeros((1, 1, 1), np.uint8), "u8")[:352]
    header = bytearray(header)
    header[42:48] = np.array([1024, 1024, 1025], "<i2").tobytes()
    src = tmp_path / "big.nii"
    with open(src, "wb") as f:
        f.write(header)
        f.truncate(352 + 1024 * 1024 * 1025)
    path = tmp_path / "a.jvol"
    with pytest.raises(ValueError, match=rf"^Failed to save_jvol {path}: .*1074790400 voxels exceeds the 1073741824"):
        quarn.save_jvol(quarn.load(str(src)), str(path), lossless=True)
    assert not path.exists()


def test_failed_save_keeps_the_old_file_and_leaves_no_temporary(tmp_path):
    path = tmp_path / "a.jvol"
    good = smooth_volume((5, 5, 5)).astype(np.float32)
    quarn.save_jvol(quarn.NiftiImage(good), str(path), lossless=True)
    before = path.read_bytes()
    with pytest.raises(ValueError):
        quarn.save_jvol(quarn.NiftiImage(np.full((5, 5, 5), np.nan, np.float32)), str(path))
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["a.jvol"]


def test_save_over_the_file_an_image_maps_keeps_its_pages(tmp_path):
    values = smooth_volume((16, 16, 16)).astype(np.float32)
    path = str(tmp_path / "a.nii")
    quarn.NiftiImage(values).save(path)
    mapped = quarn.load(path)
    assert mapped.can_zero_copy()
    view = mapped.to_numpy(copy=False)
    quarn.save_jvol(mapped, path, lossless=True)  # jvol bytes under a .nii name
    assert np.array_equal(view, values) and np.array_equal(mapped.to_numpy(), values)
    assert np.array_equal(quarn.load_jvol(path).to_numpy(), values)


def test_save_through_a_symlink_replaces_the_linked_file(tmp_path):
    target = tmp_path / "real.jvol"
    target.write_bytes(b"old")
    link = tmp_path / "link.jvol"
    link.symlink_to(target)
    values = smooth_volume((4, 4, 4)).astype(np.float32)
    quarn.save_jvol(quarn.NiftiImage(values), str(link), lossless=True)
    assert link.is_symlink()
    assert np.array_equal(quarn.load_jvol(str(target)).to_numpy(), values)


def test_created_file_mode_follows_the_umask(tmp_path):
    old = os.umask(0o027)
    try:
        path = tmp_path / "a.jvol"
        quarn.save_jvol(quarn.NiftiImage(np.zeros((2, 2, 2), np.float32)), str(path), lossless=True)
    finally:
        os.umask(old)
    assert (path.stat().st_mode & 0o777) == 0o640


def test_quality_arguments(tmp_path):
    image = quarn.NiftiImage(smooth_volume((8, 8, 8)).astype(np.float32))
    path = str(tmp_path / "a.jvol")
    quarn.save_jvol(image, path, quality=150)
    assert read_fields(path)["quality"] == 150
    quarn.save_jvol(image, output=path, lossless=False, quality=255)
    assert read_fields(path)["quality"] == 255
    with pytest.raises(OverflowError):
        quarn.save_jvol(image, path, quality=256)
    with pytest.raises(OverflowError):
        quarn.save_jvol(image, path, quality=-1)
    with pytest.raises(TypeError, match="^argument 'quality': "):
        quarn.save_jvol(image, path, quality=60.0)
    with pytest.raises(TypeError, match="^argument 'lossless': "):
        quarn.save_jvol(image, path, lossless="yes")
    with pytest.raises(TypeError, match="^argument 'image': "):
        quarn.save_jvol(np.zeros((2, 2, 2)), path)
    quarn.save_jvol(image, path, lossless=np.bool_(True))
    assert read_fields(path)["quality"] == 0


def test_load_and_save_dispatch_by_extension(tmp_path):
    values = smooth_volume((6, 6, 6)).astype(np.float32)
    image = quarn.NiftiImage(values)
    image.save(str(tmp_path / "a.jvol"))
    assert read_fields(str(tmp_path / "a.jvol"))["quality"] == 0
    assert np.array_equal(quarn.load(str(tmp_path / "a.jvol")).to_numpy(), values)
    # Extensions compare case-sensitively: .JVOL is an uncompressed NIfTI file.
    image.save(str(tmp_path / "b.JVOL"))
    assert quarn.load(str(tmp_path / "b.JVOL")).can_zero_copy()
    # load_jvol reads any name as jvol.
    (tmp_path / "a.jvol").rename(tmp_path / "c.bin")
    assert np.array_equal(quarn.load_jvol(str(tmp_path / "c.bin")).to_numpy(), values)


def test_convert_to_jvol(tmp_path):
    values = smooth_volume((7, 6, 5)).astype(np.float32)
    quarn.NiftiImage(values).save(str(tmp_path / "a.nii.gz"))
    quarn.convert_to_jvol(str(tmp_path / "a.nii.gz"), str(tmp_path / "a.jvol"), lossless=True)
    assert np.array_equal(quarn.load_jvol(str(tmp_path / "a.jvol")).to_numpy(), values)
    # A .jvol input is decoded and re-encoded with the new settings.
    quarn.convert_to_jvol(str(tmp_path / "a.jvol"), str(tmp_path / "b.jvol"), quality=40)
    assert read_fields(str(tmp_path / "b.jvol"))["quality"] == 40
    missing = tmp_path / "missing.nii"
    with pytest.raises(FileNotFoundError, match=rf"^\[Errno 2\] Failed to convert_to_jvol {missing}: No such file or directory"):
        quarn.convert_to_jvol(str(missing), str(tmp_path / "c.jvol"))
    assert not (tmp_path / "c.jvol").exists()


def test_dtype_names(tmp_path):
    path = str(tmp_path / "a.jvol")
    quarn.save_jvol(quarn.NiftiImage(smooth_volume((4, 4, 4)).astype(np.float32)), path, lossless=True)
    assert quarn.load_jvol(path).dtype == "f32"
    assert quarn.load_jvol(path, dtype=None).dtype == "f32"
    assert quarn.load_jvol(path, dtype="BF16").dtype == "bf16"
    assert quarn.load_jvol(path, "Int64").dtype == "i64"
    with pytest.raises(ValueError, match=r"^configuration error: unknown data type: 'half' \(expected u8, i16, f32, "
                                         r"etc\.\)$"):
        quarn.load_jvol(str(tmp_path / "never-opened.jvol"), dtype="half")
    with pytest.raises(TypeError, match="^argument 'dtype': "):
        quarn.load_jvol(path, dtype=16)


def test_integer_target_from_a_lossless_float_file(tmp_path):
    values = np.array([2.5, -2.5, 0.49999997, 1e6, -1e6, np.nan, 7.0, -0.5], np.float32).reshape(2, 2, 2)
    path = str(tmp_path / "a.jvol")
    quarn.save_jvol(quarn.NiftiImage(values), path, lossless=True)
    out = quarn.load_jvol(path, dtype="i16").to_numpy_native()
    expected = np.array([3, -3, 0, 32767, -32768, 0, 7, -1], np.int16).reshape(2, 2, 2)
    assert np.array_equal(out, expected)


# ---- Files made by hand: the layout read independently of quarn's writer ----

def test_hand_built_lossless_file_loads(tmp_path):
    volume = RNG.integers(-16000, 16000, (5, 4, 3)).astype(np.int16)
    other = RNG.integers(-16000, 16000, (5, 4, 3)).astype(np.int16)
    affine = np.array([[2.0, 0, 0, -1], [0, 3, 0, 2], [0, 0, 4, 5], [0, 0, 0, 1]])
    # The samples are physical values (stored x 2 - 1); the load divides the scaling back out.
    channels = [lossless_channel(v.astype(np.int32) * 2 - 1, I16) for v in (volume, other)]
    path = write_jvol(tmp_path / "a.jvol", record((5, 4, 3), channels,
                                                   dtype=I16, quality=0, affine=affine, datatype=4,
                                                   slope=2.0, inter=-1.0, num_channels=99))
    loaded = quarn.load_jvol(path)
    assert loaded.shape == [5, 4, 3, 2]  # the channel list decides, not num_channels
    assert np.array_equal(loaded.to_numpy_native(), np.stack([volume, other], axis=-1))
    assert np.array_equal(loaded.to_numpy(), np.stack([volume, other], axis=-1) * np.float32(2) - 1)
    assert loaded.spacing == [2.0, 3.0, 4.0, 1.0]


# Another writer's file may hold any scaling; the loaded image's header carries it and reads it as every header
# is read (slope 0 as 1, a slope that is not finite as no scaling), so the load must divide out the same.
@pytest.mark.parametrize("slope, inter, unscaled", [
    (1.0, -0.0, True),
    (0.0, 0.0, True),
    (-0.0, -0.0, True),
    (float("nan"), 3.0, True),
    (float("-inf"), -1.0, True),
    (0.0, 4.0, False),  # slope 1, intercept 4
])
def test_a_files_scaling_is_read_as_a_headers(tmp_path, slope, inter, unscaled):
    samples = np.array([-0.0, 1.5, -2.0, 0.0, 6.0, -0.0, 0.25, 1e3], np.float32).reshape(2, 2, 2)
    path = write_jvol(tmp_path / "a.jvol", record((2, 2, 2), [lossless_channel(samples, F32)], dtype=F32,
                                                  quality=0, datatype=16, slope=slope, inter=inter))
    for dtype in (None, "float64", "float16"):
        loaded = quarn.load_jvol(path, dtype=dtype).to_numpy()
        assert np.array_equal(loaded, samples), dtype
        if unscaled:
            assert np.array_equal(np.signbit(loaded), np.signbit(samples)), dtype

def test_shuffle_example_of_the_format(tmp_path):
    # Samples [2, -3, 32767] delta-coded and byte-planed give 02 FB 02 00 FF 80.
    data = bytes([0x02, 0xFB, 0x02, 0x00, 0xFF, 0x80])
    path = write_jvol(tmp_path / "a.jvol", record((3, 1, 1), [([block(255, 3, data)], 0.0, 1.0, 1.0)],
                                                   dtype=I16, quality=0, datatype=4))
    assert quarn.load_jvol(path).to_numpy_native().ravel().tolist() == [2, -3, 32767]


# ---- The record's checksum frame: the order and count of its data frames ----

@pytest.fixture(scope="module")
def six_frames(tmp_path_factory):
    """A lossless file of six data frames (a 5.4 MiB record) and its checksum frame; the values and the record,
    built by hand."""
    values = np.random.default_rng(11).standard_normal((128, 110, 100)).astype(np.float32)
    path = tmp_path_factory.mktemp("frames") / "six.jvol"
    quarn.save_jvol(quarn.NiftiImage(values), str(path), lossless=True)
    return path, values, record(values.shape, [lossless_channel(values, F32)], dtype=F32, quality=0, datatype=16,
                                flags=CHECKSUM_FRAME_FOLLOWS)


def test_the_data_frames_are_followed_by_the_records_checksum_frame(six_frames):
    path, _, expected = six_frames
    frames = zstd_frames(path.read_bytes())
    assert len(frames) == 7
    assert frames[-1] == checksum_frame(expected)
    assert zstd_decompress(b"".join(frames[:-1])) == expected


def test_the_zstd_tool_gives_back_exactly_the_record(six_frames):
    path, _, expected = six_frames
    zstd = shutil.which("zstd")
    if zstd is None:
        pytest.skip("the zstd command-line tool is not installed (scripts/install-deps.sh installs it)")
    assert subprocess.run([zstd, "-q", "-d", "-c", str(path)], capture_output=True, check=True).stdout == expected


JVOL_READERS = {
    "load_jvol": lambda path, tmp: quarn.load_jvol(path),
    "load": lambda path, tmp: quarn.load(path),
    "load_jvol_cached": lambda path, tmp: quarn.load_jvol_cached(path),
    "load_jvol_downsampled": lambda path, tmp: quarn.load_jvol_downsampled(path, 2),
    "convert_jvol_to_nii": lambda path, tmp: quarn.convert_jvol_to_nii(path, str(tmp / "out.nii")),
    "load_jvol_via_mmap_cache": lambda path, tmp: quarn.load_jvol_via_mmap_cache(path, str(tmp / "cache")),
}

FRAME_DAMAGE = {
    "frames 1 and 2 swapped": (lambda f: f[:1] + [f[2], f[1]] + f[3:],
                               "the decompressed record does not match the CRC-32 its checksum frame records"),
    "frame 1 copied over frame 2": (lambda f: f[:2] + [f[1]] + f[3:],
                                    "the decompressed record does not match the CRC-32 its checksum frame records"),
    "frame 2 lost": (lambda f: f[:2] + f[3:],
                     r"the decompressed record is \d+ bytes long, its checksum frame records \d+"),
}


@pytest.mark.parametrize("damage", list(FRAME_DAMAGE))
@pytest.mark.parametrize("reader", list(JVOL_READERS))
def test_every_reader_refuses_frames_out_of_order_or_lost(six_frames, tmp_path, reader, damage):
    rearrange, message = FRAME_DAMAGE[damage]
    path = tmp_path / "damaged.jvol"
    path.write_bytes(b"".join(rearrange(zstd_frames(six_frames[0].read_bytes()))))
    with pytest.raises(ValueError, match=rf"^Failed to {reader} {path}: jvol file is corrupt: {message}$"):
        JVOL_READERS[reader](str(path), tmp_path)
    assert [p for p in tmp_path.rglob("*") if not p.is_dir()] == [path]  # nothing written from it


def test_files_with_other_skippable_frames_load(six_frames, tmp_path):
    path, values, _ = six_frames
    frames = zstd_frames(path.read_bytes())
    arranged = ([skippable_frame(0x184D2A50, b"\0\0\1\0")] + frames[:3] + [skippable_frame(0x184D2A5E, bytes(9))] +
                frames[3:-1] + [skippable_frame(0x184D2A5A, b"JVOL")] + frames[-1:])
    other = tmp_path / "other.jvol"
    other.write_bytes(b"".join(arranged))
    assert np.array_equal(quarn.load_jvol(str(other)).to_numpy(), values)
    # A file written before the checksum frame existed has none to end it: a skippable frame after its data frames is
    # passed over as ever.
    name = "lossless_i16_scaled"
    earlier = tmp_path / "earlier.jvol"
    earlier.write_bytes((RELEASE_FILES / f"{name}_before_checksum_frame.jvol").read_bytes() +
                        skippable_frame(0x184D2A50, b"\0\0\1\0"))
    loaded = quarn.load_jvol(str(earlier)).to_numpy_native()
    assert loaded.tobytes(order="F") == np.load(RELEASE_FILES / "expected.npz")[f"{name}.values"].tobytes(order="F")


def _flipped(frame, at, mask):
    return frame[:at] + bytes([frame[at] ^ mask]) + frame[at + 1:]


# The record says its checksum frame follows, so none of these passes for a file written before there was one.
CHECKSUM_FRAME_DAMAGE = {
    "lost": lambda f: f[:-1],
    "frames 2 and 3 swapped, checksum frame lost": lambda f: f[:2] + [f[3], f[2]] + f[4:-1],
    "frames 2 and 3 swapped, its tag flipped": lambda f: f[:2] + [f[3], f[2]] + f[4:-1] + [_flipped(f[-1], 8, 0x01)],
    "frames 2 and 3 swapped, its magic changed": lambda f: (f[:2] + [f[3], f[2]] + f[4:-1] +
                                                            [_flipped(f[-1], 0, 0x0F)]),  # another skippable magic
}


@pytest.mark.parametrize("damage", list(CHECKSUM_FRAME_DAMAGE))
@pytest.mark.parametrize("reader", list(JVOL_READERS))
def test_every_reader_refuses_a_file_whose_checksum_frame_is_gone(six_frames, tmp_path, reader, damage):
    path = tmp_path / "damaged.jvol"
    path.write_bytes(b"".join(CHECKSUM_FRAME_DAMAGE[damage](zstd_frames(six_frames[0].read_bytes()))))
    with pytest.raises(ValueError, match=rf"^Failed to {reader} {path}: jvol file is corrupt: its record says a "
                                         r"checksum frame follows its data frames, and none does$"):
        JVOL_READERS[reader](str(path), tmp_path)
    assert [p for p in tmp_path.rglob("*") if not p.is_dir()] == [path]  # nothing written from it



# Nothing a writer puts after the checksum frame, and nothing its checksum vouches for: a repeated frame, another
# file appended, padding.
AFTER_THE_CHECKSUM_FRAME = {
    "the checksum frame again": lambda f: f + f[-1:],
    "the last data frame again": lambda f: f + f[-2:-1],
    "an empty zstd frame": lambda f: f + [zstd_compress(b"")],
    "the whole file again": lambda f: f + f,
    "another tool's skippable frame": lambda f: f + [skippable_frame(0x184D2A50, b"\0\0\1\0")],
    "zero bytes": lambda f: f + [bytes(512)],
    "bytes that are no frame": lambda f: f + [b"trailing"],
}

# Every reader of a .jvol file, convert_to_jvol from one included.
EVERY_JVOL_READER = {
    **JVOL_READERS,
    "convert_to_jvol": lambda path, tmp: quarn.convert_to_jvol(path, str(tmp / "out.jvol"), lossless=True),
}


# The checksum frame ends the file, in the files saved now and in those of the release that wrote it first, whose
# records do not say it follows.
@pytest.mark.parametrize("written", ["save_jvol", "earlier release"])
@pytest.mark.parametrize("tamper", list(AFTER_THE_CHECKSUM_FRAME))
@pytest.mark.parametrize("reader", list(EVERY_JVOL_READER))
def test_every_reader_refuses_anything_after_the_checksum_frame(six_frames, tmp_path, reader, tamper, written):
    source = six_frames[0] if written == "save_jvol" else RELEASE_FILES / "lossless_i16_scaled.jvol"
    path = tmp_path / "tampered.jvol"
    path.write_bytes(b"".join(AFTER_THE_CHECKSUM_FRAME[tamper](zstd_frames(source.read_bytes()))))
    with pytest.raises(ValueError, match=rf"^Failed to {reader} {path}: jvol file is corrupt: bytes follow the "
                                         r"record's checksum frame$"):
        EVERY_JVOL_READER[reader](str(path), tmp_path)
    assert [p for p in tmp_path.rglob("*") if not p.is_dir()] == [path]  # nothing written from it


# ---- Files written by earlier releases ----

# Each reader's full-resolution image of a file (the reduced load at factor 1 is the full load).
IMAGE_READERS = {
    **JVOL_READERS,
    "load_jvol_downsampled": lambda path, tmp: quarn.load_jvol_downsampled(path, 1),
    "convert_jvol_to_nii": converted_nii,
}


@pytest.mark.parametrize("reader", list(IMAGE_READERS))
@pytest.mark.parametrize("written", ["", "_before_checksum_frame"], ids=["previous release", "release before"])
@pytest.mark.parametrize("name", ["lossless_i16_scaled", "lossless_f32_4d", "lossy_f32_q80"])
def test_files_of_earlier_releases_load_as_they_did(tmp_path, name, written, reader):
    expected = np.load(RELEASE_FILES / "expected.npz")
    path = shutil.copy(RELEASE_FILES / f"{name}{written}.jvol", tmp_path / f"{name}.jvol")
    image = IMAGE_READERS[reader](str(path), tmp_path)
    values = image.to_numpy_native()
    assert values.dtype == expected[f"{name}.values"].dtype
    assert values.tobytes(order="F") == expected[f"{name}.values"].tobytes(order="F")  # NaNs and -0 by their bits
    assert np.array_equal(image.affine, expected[f"{name}.affine"])
    if f"{name}.scaled" in expected:
        assert np.array_equal(image.to_numpy(), expected[f"{name}.scaled"])


@pytest.mark.parametrize("written", ["", "_before_checksum_frame"], ids=["previous release", "release before"])
def test_reduced_load_of_an_earlier_releases_lossy_file(written):
    expected = np.load(RELEASE_FILES / "expected.npz")["lossy_f32_q80.half"]
    half = quarn.load_jvol_downsampled(str(RELEASE_FILES / f"lossy_f32_q80{written}.jvol"), 2).to_numpy_native()
    assert half.tobytes(order="F") == expected.tobytes(order="F")


# ---- Frames lost at the end ----

@pytest.fixture(scope="module")
def record_past_whole_pieces(tmp_path_factory):
    """A lossless uint8 file whose record is 2 MiB + 8 bytes: two whole 1 MiB pieces and the flags word."""
    directory = tmp_path_factory.mktemp("pieces")
    values = np.random.default_rng(5).integers(0, 256, (2131, 41, 24), dtype=np.uint8)
    nii = directory / "src.nii"
    nii.write_bytes(nifti1_file(values, "u8"))
    path = directory / "a.jvol"
    quarn.convert_to_jvol(str(nii), str(path), lossless=True)
    return path, values


def test_no_frame_holds_only_the_flags_word(record_past_whole_pieces):
    path, values = record_past_whole_pieces
    whole = path.read_bytes()
    frames = zstd_frames(whole)
    assert len(zstd_decompress(whole)) == 2 * 2 ** 20 + 8 and read_fields(path)["flags"] == CHECKSUM_FRAME_FOLLOWS
    # The word goes with the piece before it, so the last data frame holds bytes before it too.
    assert [len(zstd_decompress(f)) for f in frames[:-1]] == [2 ** 20, 2 ** 20 + 8]
    assert frames[-1] == checksum_frame(zstd_decompress(whole))
    assert np.array_equal(quarn.load_jvol(str(path)).to_numpy_native(), values)


# Whole frames lost at the end lose bytes of the record the parser misses, or the checksum frame its flags demand;
# none leaves a record that reads as one written before the flags word, unchecked. The last 45 bytes were the frame of
# the flags word alone and the checksum frame.
TRUNCATIONS = {
    "first data frame only": (lambda frames: frames[0], ValueError,
                              "jvol deserialization failed: io error: unexpected end of file"),
    "data frames without the checksum frame": (lambda frames: b"".join(frames[:-1]), ValueError,
                                               "jvol file is corrupt: its record says a checksum frame follows its "
                                               "data frames, and none does"),
    "last 45 bytes lost": (lambda frames: b"".join(frames)[:-45], OSError, "incomplete frame"),
}


@pytest.mark.parametrize("truncation", list(TRUNCATIONS))
@pytest.mark.parametrize("reader", list(IMAGE_READERS))
def test_losing_the_last_frames_never_loads(record_past_whole_pieces, tmp_path, reader, truncation):
    cut, error, message = TRUNCATIONS[truncation]
    path = tmp_path / "cut.jvol"
    path.write_bytes(cut(zstd_frames(record_past_whole_pieces[0].read_bytes())))
    with pytest.raises(error, match=rf"^Failed to {reader} {path}: {message}$"):
        IMAGE_READERS[reader](str(path), tmp_path)
    assert [p for p in tmp_path.rglob("*") if not p.is_dir()] == [path]  # nothing written from it


HOSTILE = {
    "no channels": (record((2, 2, 2), [], dtype=U8, quality=0, datatype=2),
                    "jvol file has no channels"),
    "stored datatype 3": (record((1, 1, 1), [lossless_channel(np.zeros((1, 1, 1)), U8)], dtype=U8, quality=0,
                                 datatype=3), "unsupported data type code 3"),
    "dtype index 6": (record((1, 1, 1), [], dtype=6, quality=0),
                      r"jvol deserialization failed: invalid value: integer `6`, expected variant index 0 <= i < 6"),
    "wavelet index 2": (record((1, 1, 1), [], dtype=0, wavelet=2, quality=0),
                        r"jvol deserialization failed: invalid value: integer `2`, expected variant index 0 <= i < 2"),
    "shape too large": (record((1024, 1024, 1025), [lossless_channel(np.zeros((1, 1, 1)), U8)], dtype=U8,
                               quality=0, datatype=2),
                        "jvol shape too large: 1024x1024x1025 = 1074790400 voxels exceeds the 1073741824 cap"),
    "shape overflows": (record((2 ** 40, 2 ** 40, 1), [lossless_channel(np.zeros((1, 1, 1)), U8)], dtype=U8,
                               quality=0, datatype=2), "jvol shape overflows: 1099511627776x1099511627776x1"),
    "lossless short": (record((6, 1, 1), [([block(255, 6, b"12345")], 0.0, 1.0, 1.0)], dtype=U8, quality=0,
                              datatype=2), "jvol lossless U8 subband too short: expected at least 6, got 5"),
    "lossy block count": (record((4, 4, 4), [([block(0, 64, b"\xff" * 8)], 0.0, 1.0, 1.0)], dtype=F32, quality=60,
                                 wavelet=CDF97, levels=1, datatype=16),
                          "jvol subband count mismatch: expected 8, got 1"),
    "lossy levels": (record((4, 4, 4), [([], 0.0, 1.0, 1.0)], dtype=F32, quality=60, wavelet=CDF97, levels=33,
                            datatype=16), "jvol levels too large: 33 exceeds the 32 cap"),
    "bitstream": (record((2, 2, 2), [([block(3, 8, b"\x00")], 0.0, 1.0, 1.0)], dtype=F32, quality=60,
                         wavelet=CDF97, datatype=16), "jvol subband bitstream truncated or malformed"),
    "bytes after the scaling": (record((1, 1, 1), [lossless_channel(np.zeros((1, 1, 1)), U8)], dtype=U8, quality=0,
                                       datatype=2) + b"\x99\x42",
                                "jvol file is corrupt: bytes that are not its flags word follow the record's scaling"),
    "flags of a newer writer": (record((1, 1, 1), [lossless_channel(np.zeros((1, 1, 1)), U8)], dtype=U8, quality=0,
                                       datatype=2, flags=2),
                                r"jvol record flags 2 include bits this reader does not know \(2\); the file was "
                                r"written by a newer quarn"),
    # A newer writer's flag may be what put bytes after the word: the flags are judged first.
    "flags of a newer writer, bytes after them": (record((1, 1, 1), [lossless_channel(np.zeros((1, 1, 1)), U8)],
                                                         dtype=U8, quality=0, datatype=2, flags=3) + b"\x99\x42",
                                                  r"jvol record flags 3 include bits this reader does not know \(2\); "
                                                  r"the file was written by a newer quarn"),
}


@pytest.mark.parametrize("case", list(HOSTILE))
def test_hostile_records_fail_with_their_message(tmp_path, case):
    raw, message = HOSTILE[case]
    path = write_jvol(tmp_path / "a.jvol", raw)
    for fn, context in [(quarn.load_jvol, "load_jvol"), (quarn.load, "load")]:
        with pytest.raises(ValueError, match=rf"^Failed to {context} {path}: {message}$"):
            fn(path)


def test_every_truncation_fails_cleanly(tmp_path):
    values = smooth_volume((6, 5, 4)).astype(np.float32)
    path = tmp_path / "a.jvol"
    quarn.save_jvol(quarn.NiftiImage(values), str(path), lossless=True)
    whole = path.read_bytes()
    data_frames = len(whole) - len(zstd_frames(whole)[-1])
    assert np.array_equal(quarn.load_jvol(str(path)).to_numpy(), values)  # the whole file: the image saved
    for cut in range(len(whole)):
        path.write_bytes(whole[:cut])
        if cut == data_frames:  # whole data frames: the record says its checksum frame follows them
            with pytest.raises(ValueError, match=rf"^Failed to load_jvol {path}: jvol file is corrupt: its record says "
                                                 r"a checksum frame follows its data frames, and none does$"):
                quarn.load_jvol(str(path))
            continue
        with pytest.raises(OSError, match=rf"^Failed to load_jvol {path}: incomplete frame$"):
            quarn.load_jvol(str(path))
    # A complete frame around a cut record.
    raw = record((2, 2, 2), [lossless_channel(np.arange(8).reshape(2, 2, 2), U8)], dtype=U8, quality=0, datatype=2)
    for cut in range(0, len(raw), 7):
        path.write_bytes(zstd_compress(raw[:cut]))
        with pytest.raises(ValueError, match=rf"^Failed to load_jvol {path}: jvol deserialization failed: io error: "
                                             r"unexpected end of file$"):
            quarn.load_jvol(str(path))


def test_random_corruption_never_crashes(tmp_path):
    image = quarn.NiftiImage(smooth_volume((9, 8, 7)).astype(np.float32))
    path = tmp_path / "a.jvol"
    quarn.save_jvol(image, str(path), quality=70)
    raw = bytearray(path.read_bytes())
    rng = np.random.default_rng(3)
    for _ in range(200):
        damaged = bytearray(raw)
        for at in rng.integers(0, len(raw), 3):
            damaged[at] ^= int(rng.integers(1, 256))
        path.write_bytes(bytes(damaged))
        for load in [quarn.load_jvol, lambda p: quarn.load_jvol_downsampled(p, 2)]:
            try:
                load(str(path)).to_numpy()
            except (ValueError, OSError):
                pass


# ---- Reduced-resolution load ----

# CDF 9/7 lifting constants of the format.
ALPHA, BETA, GAMMA, DELTA = -1.586134342059924, -0.052980118572961, 0.882911075530934, 0.443506852043971
K, INV_K = 1.230174104914001, 0.8128930661159609


def forward_lanes(x, axis):
    """One forward CDF 9/7 step along `axis` of every lane: [low | high], whole-sample symmetric ends."""
    x = np.moveaxis(x, axis, 0)
    if x.shape[0] < 2:
        return np.moveaxis(x, 0, axis)
    s, d = x[0::2].copy(), x[1::2].copy()
    nl, nh = len(s), len(d)
    right = np.minimum(np.arange(nh) + 1, nl - 1)       # s[i + 1], mirrored at the end
    left = np.maximum(np.arange(nl) - 1, 0)             # d[i - 1], mirrored at the start
    here = np.minimum(np.arange(nl), nh - 1)            # d[i], mirrored at the end
    for a, b in [(ALPHA, BETA), (GAMMA, DELTA)]:
        d = (s[:nh] + s[right]) * a + d
        s = (d[left] + d[here]) * b + s
    out = np.concatenate([s * K, d * INV_K])
    return np.moveaxis(out, 0, axis)


def reduced_reference(full, s):
    """What a reduced load must give: s forward steps over the full-resolution decode, the low band
    divided by the gain those steps put on a constant."""
    x = full.astype(np.float64)
    box = list(x.shape)
    for _ in range(s):
        sub = x[:box[0], :box[1], :box[2]]
        for axis in (2, 1, 0):
            sub = forward_lanes(sub, axis)
        x[:box[0], :box[1], :box[2]] = sub
        box = [(n + 1) // 2 for n in box]
    return x[:box[0], :box[1], :box[2]] / (K * K) ** (3 * s)


@pytest.mark.parametrize("factor, shape", [(2, [17, 24, 33]), (4, [9, 12, 17]), (16, [3, 3, 5])])
def test_downsampled_shape_affine_and_values(tmp_path, factor, shape):
    values = smooth_volume((33, 47, 65), scale=400.0).astype(np.float32)
    affine = [[0.0, -2.0, 0.0, 10.0], [1.5, 0.0, 0.0, -3.0], [0.0, 0.0, 3.0, 7.0], [0.0, 0.0, 0.0, 1.0]]
    path = str(tmp_path / "a.jvol")
    quarn.save_jvol(quarn.NiftiImage(values, affine=affine), path, quality=95)
    assert read_fields(path)["levels"] == 4
    small = quarn.load_jvol_downsampled(path, factor)
    assert small.shape == shape and small.dtype == "f32"
    a = np.array(affine, np.float32).astype(np.float64)
    expected = a.copy()
    expected[:3, :3] *= factor
    expected[:3, 3] = (a[:3, 0] + a[:3, 1] + a[:3, 2]) * ((factor - 1) * 0.5) + a[:3, 3]
    assert np.allclose(small.affine, expected.astype(np.float32))
    assert small.spacing == [1.5 * factor, 2.0 * factor, 3.0 * factor]
    # The same coefficients, inverted to full resolution and transformed down again.
    reference = reduced_reference(quarn.load_jvol(path).to_numpy(), int(np.log2(factor)))
    assert np.abs(small.to_numpy() - reference).max() <= 1e-5 * np.ptp(values)


def test_downsampled_factor_one_is_the_full_load(tmp_path):
    values = smooth_volume((8, 7, 6)).astype(np.float32)
    path = str(tmp_path / "a.jvol")
    quarn.save_jvol(quarn.NiftiImage(values), path, lossless=True)
    assert np.array_equal(quarn.load_jvol_downsampled(path, 1).to_numpy(), values)
    assert quarn.load_jvol_downsampled(path, 1, dtype="i32").dtype == "i32"


def test_downsampled_identity_affine_and_4d(tmp_path):
    values = smooth_volume((16, 16, 16, 3), scale=100.0).astype(np.float32)
    path = str(tmp_path / "a.jvol")
    quarn.save_jvol(quarn.NiftiImage(values), path, quality=90)
    small = quarn.load_jvol_downsampled(path, 4)
    assert small.shape == [4, 4, 4, 3]
    assert small.affine == [[4.0, 0, 0, 1.5], [0, 4.0, 0, 1.5], [0, 0, 4.0, 1.5], [0, 0, 0, 1.0]]
    full = quarn.load_jvol(path).to_numpy()
    for t in range(3):
        assert np.abs(small.to_numpy()[..., t] - reduced_reference(full[..., t], 2)).max() <= 1e-5 * np.ptp(values)
    as_int = quarn.load_jvol_downsampled(path, 2, dtype="int16").to_numpy_native()
    as_f32 = quarn.load_jvol_downsampled(path, 2, dtype="f32").to_numpy_native()
    assert np.array_equal(as_int, np.clip(np.sign(as_f32) * np.floor(np.abs(as_f32) + np.float32(0.5)),
                                          -32768, 32767).astype(np.int16))


def test_downsampled_constant_volume_keeps_its_value(tmp_path):
    path = str(tmp_path / "a.jvol")
    quarn.save_jvol(quarn.NiftiImage(np.full((16, 16, 16), 42.0, np.float32)), path, quality=100)
    small = quarn.load_jvol_downsampled(path, 4).to_numpy()
    assert np.allclose(small, 42.0, atol=0.5)


@pytest.mark.parametrize("factor, message", [
    (0, "jvol load_downsampled: factor must be a power of two, got 0"),
    (3, "jvol load_downsampled: factor must be a power of two, got 3"),
    (6, "jvol load_downsampled: factor must be a power of two, got 6"),
    (32, r"jvol load_downsampled: factor 32 exceeds available detail levels \(4\); maximum factor for this file is 16"),
])
def test_downsampled_factor_errors(tmp_path, factor, message):
    path = tmp_path / "a.jvol"
    quarn.save_jvol(quarn.NiftiImage(smooth_volume((33, 47, 65)).astype(np.float32)), str(path))
    with pytest.raises(ValueError, match=rf"^Failed to load_jvol_downsampled {path}: {message}$"):
        quarn.load_jvol_downsampled(str(path), factor)


def test_downsampled_argument_and_file_errors(tmp_path):
    path = tmp_path / "a.jvol"
    quarn.save_jvol(quarn.NiftiImage(smooth_volume((8, 8, 8)).astype(np.float32)), str(path), lossless=True)
    with pytest.raises(ValueError, match=rf"^Failed to load_jvol_downsampled {path}: jvol load_downsampled requires a "
                                         r"lossy \.jvol file; lossless files have no multiresolution subbands\. Use "
                                         r"load\(\) instead\.$"):
        quarn.load_jvol_downsampled(str(path), 2)
    with pytest.raises(OverflowError):
        quarn.load_jvol_downsampled(str(path), -1)
    with pytest.raises(TypeError, match="^argument 'factor': "):
        quarn.load_jvol_downsampled(str(path), 2.0)
    with pytest.raises(ValueError, match="^configuration error: unknown data type: 'x'"):
        quarn.load_jvol_downsampled(str(tmp_path / "missing.jvol"), 2, dtype="x")
    with pytest.raises(FileNotFoundError, match=rf"^\[Errno 2\] Failed to load_jvol_downsampled {tmp_path / 'missing.jvol'}: "):
        quarn.load_jvol_downsampled(str(tmp_path / "missing.jvol"), 2)


def test_docstrings_and_signatures():
    import inspect
    assert str(inspect.signature(quarn.save_jvol)) == "(image, output, quality=60, lossless=False)"
    assert str(inspect.signature(quarn.convert_to_jvol)) == "(input_path, output_path, quality=60, lossless=False)"
    assert str(inspect.signature(quarn.load_jvol)) == "(path, dtype=None)"
    assert str(inspect.signature(quarn.load_jvol_downsampled)) == "(path, factor, dtype=None)"
    assert quarn.load_jvol_downsampled.__doc__.startswith(
        "Load a lossy jvol file at reduced resolution (progressive/multiresolution decode).\n\nDecodes only")


@pytest.mark.parametrize("lossless", [True, False], ids=["lossless", "lossy"])
def test_a_damaged_file_never_loads_other_voxels(tmp_path, lossless):
    # Every byte flipped in turn: the file is refused, or (a bit zstd does not depend on) loads the same voxels.
    values = smooth_volume((6, 5, 4)).astype(np.float32)
    good_path = str(tmp_path / "good.jvol")
    quarn.save_jvol(quarn.NiftiImage(values), good_path, lossless=lossless)
    expected = quarn.load(good_path).to_numpy()
    good = open(good_path, "rb").read()
    checksum_frame_size = len(zstd_frames(good)[-1])
    refused = 0
    for i in range(len(good)):
        path = tmp_path / f"{i}.jvol"
        path.write_bytes(good[:i] + bytes([good[i] ^ 0x10]) + good[i + 1:])
        try:
            loaded = quarn.load(str(path)).to_numpy()
        except (ValueError, OSError):
            refused += 1
            continue
        assert np.array_equal(loaded, expected), f"byte {i} changed the voxels"
        assert i < len(good) - checksum_frame_size, f"byte {i} of the checksum frame was passed over"
    assert refused >= len(good) - 8
    for at, message in [(-checksum_frame_size - 1, "the decompressed record does not match the zstd frame's content "
                                                   "checksum"),  # the data frame's last byte
                        (-1, "the decompressed record does not match the CRC-32 its checksum frame records")]:
        damaged = bytearray(good)
        damaged[at] ^= 0x01
        (tmp_path / "sum.jvol").write_bytes(damaged)
        with pytest.raises(ValueError, match=f"jvol file is corrupt: {message}$"):
            quarn.load(str(tmp_path / "sum.jvol"))


@pytest.mark.parametrize("dtype_name, slope, inter", [("i16", 1.0, 0.0), ("i16", 1.0, -1024.0), ("f32", 1.0, 0.0)])
def test_lossless_save_is_the_same_file_on_one_cpu_and_on_all(tmp_path, dtype_name, slope, inter):
    # A record of several frame pieces, encoded and compressed on the pool.
    values = np.round(smooth_volume((128, 96, 96), scale=900.0, offset=1200.0))
    source = tmp_path / "src.nii"
    source.write_bytes(nifti1_file(values, dtype_name, slope=slope, inter=inter))
    image = quarn.load(str(source))
    cpus = os.sched_getaffinity(0)
    files = []
    try:
        for subset in ({min(cpus)}, cpus):
            os.sched_setaffinity(0, subset)
            path = tmp_path / f"{len(subset)}.jvol"
            quarn.save_jvol(image, str(path), lossless=True)
            files.append(path.read_bytes())
    finally:
        os.sched_setaffinity(0, cpus)
    assert files[0] == files[1]
    loaded = quarn.load(str(tmp_path / "1.jvol"))
    assert np.array_equal(loaded.to_numpy_native(), image.to_numpy_native())
    assert np.array_equal(loaded.to_numpy(), values * slope + inter)
