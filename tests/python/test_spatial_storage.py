"""Reorientation and crop or pad over every element type, byte order and storage (mapped .nii, .nii.gz, owned
arrays, reversed owned layouts), against NumPy flips, transposes, slices and pads of the stored values."""
import struct

import nibabel as nib
import numpy as np
import pytest

import quarn
from conftest import DATATYPES, nifti1_file

# The current orientation of every file here: x runs right to left, y and z along A and S.
LAS = np.diag([-1.5, 2.0, 3.0, 1.0])

# Shapes with axes of one voxel and lengths that are not multiples of any block size, and one large enough for the
# work to be shared out over threads.
SHAPES = [(1, 6, 5), (9, 1, 4), (67, 45, 3)]
LARGE = (131, 97, 40)


def stored_values(dtype_name, shape, seed=0):
    """Stored values in NIfTI order that fill each type's range and hold -0.0, NaN and infinities where it has
    them; bf16 as raw 16-bit patterns."""
    rng = np.random.default_rng(seed)
    count = int(np.prod(shape))
    if dtype_name == "bf16":
        values = rng.standard_normal(count).astype(np.float32) * 100
        bits = (values.view(np.uint32) >> 16).astype(np.uint16)
        bits[:3] = [0x8000, 0x7F80, 0xFF80][:count]  # -0.0, inf, -inf
        return bits.reshape(shape, order="F")
    dtype = DATATYPES[dtype_name][1]
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        values = rng.integers(info.min, info.max, size=count, dtype=dtype, endpoint=True)
        values[:2] = [info.min, info.max][:count]
    else:
        values = (rng.standard_normal(count) * 1000).astype(dtype)
        values[:4] = np.array([-0.0, np.nan, np.inf, -np.inf], dtype=dtype)[:count]
    return values.reshape(shape, order="F")


def as_float32(stored, dtype_name, slope, inter):
    """The float32 values a conversion gives: widened (wide integers rounded once), then x * slope + intercept in
    float32; float64 computed in double with the float32 slope and intercept, then narrowed."""
    slope32, inter32 = np.float32(slope), np.float32(inter)
    if dtype_name == "bf16":
        wide = (stored.astype(np.uint32) << 16).view(np.float32)
    elif dtype_name == "f64":
        return (stored * np.float64(slope32) + np.float64(inter32)).astype(np.float32)
    else:
        wide = stored.astype(np.float32)
    return wide * slope32 + inter32


def raw_bytes(stored, dtype_name, endian):
    """`stored` in NIfTI order as bytes of the given byte order (`stored` is in the machine's order)."""
    dtype = stored.dtype if dtype_name != "bf16" else np.dtype(np.uint16)
    return stored.astype(dtype.newbyteorder(endian)).tobytes(order="F")


def load_as(storage, stored, dtype_name, endian, write_nifti, slope=1.0, inter=0.0, vox_offset=352):
    """The image of `stored` and the stored values as the image holds them, by storage: mapped .nii, .nii.gz, an
    owned copy, or an owned copy whose axes 0 and 2 run backwards in memory."""
    kwargs = {"raw_bits": stored} if dtype_name == "bf16" else {}
    data = bytearray(nifti1_file(stored, dtype_name, endian=endian, slope=slope, inter=inter, vox_offset=vox_offset,
                                 **kwargs))
    # The hand-built header carries an identity affine: give it the LAS one.
    for row in range(3):
        struct.pack_into(endian + "4f", data, 280 + 16 * row, *LAS[row])
    path = write_nifti("v.nii.gz" if storage == "nii.gz" else "v.nii", bytes(data))
    img = quarn.load(path)
    if storage == "owned":
        return img.flip([]), stored
    if storage == "reversed":
        return img.flip([0, 2]), np.flip(stored, (0, 2))
    return img, stored


def saved_stored(img, tmp_path):
    """The voxel bytes of the image saved to a .nii file, viewed as its element type in the machine's order."""
    path = tmp_path / "out.nii"
    img.save(str(path))
    data = path.read_bytes()
    offset = int(struct.unpack_from("<f", data, 108)[0])
    return np.frombuffer(data[offset:], dtype=np.uint8)


def bits(values):
    return values.view(f"u{values.dtype.itemsize}")


STORAGES = ["nii", "nii.gz", "owned", "reversed"]
ENDIANS = ["<", ">"]


def nibabel_reoriented(values, code):
    transform = nib.orientations.ornt_transform(nib.orientations.io_orientation(LAS),
                                                nib.orientations.axcodes2ornt(tuple(code)))
    return nib.orientations.apply_orientation(values, transform)


@pytest.mark.parametrize("dtype_name", list(DATATYPES))
@pytest.mark.parametrize("endian", ENDIANS)
@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("slope, inter", [(1.0, 0.0), (2.5, -3.0)])
def test_reorient_gives_the_flipped_and_transposed_float32_values(dtype_name, endian, storage, slope, inter,
                                                                   write_nifti):
    for shape in SHAPES:
        stored = stored_values(dtype_name, shape)
        img, held = load_as(storage, stored, dtype_name, endian, write_nifti, slope, inter)
        source_bits = bits(img.to_numpy())
        expected_values = as_float32(held, dtype_name, slope, inter)
        for code in ["RAS", "PIR", "ILA", "LSP"]:
            out = img.reorient(code)
            assert out.dtype == "f32" and out.orientation == code
            values = out.to_numpy()
            assert np.array_equal(values, nibabel_reoriented(expected_values, code), equal_nan=True), (shape, code)
            # Bit for bit the conversion's own float32 values moved (signs of zero and NaN payloads included).
            assert np.array_equal(bits(values), nibabel_reoriented(source_bits, code)), (shape, code)


@pytest.mark.parametrize("dtype_name", list(DATATYPES))
@pytest.mark.parametrize("storage", STORAGES)
def test_reorient_to_the_current_orientation_keeps_the_stored_voxels(dtype_name, storage, write_nifti, tmp_path):
    stored = stored_values(dtype_name, (5, 4, 3))
    img, held = load_as(storage, stored, dtype_name, ">", write_nifti, slope=2.0, inter=1.0)
    out = img.reorient("LAS")
    assert out.dtype == dtype_name
    assert np.array_equal(saved_stored(out, tmp_path), np.frombuffer(raw_bytes(held, dtype_name, "<"), np.uint8))


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("dtype_name", ["u8", "i16", "f32", "f64", "f16"])
def test_reorient_of_a_large_volume(dtype_name, storage, write_nifti):
    stored = stored_values(dtype_name, LARGE, seed=1)
    img, held = load_as(storage, stored, dtype_name, "<", write_nifti, slope=0.5, inter=2.0)
    expected = as_float32(held, dtype_name, 0.5, 2.0)
    for code in ["RAS", "PIR", "SPL", "ASL"]:
        assert np.array_equal(img.reorient(code).to_numpy(), nibabel_reoriented(expected, code), equal_nan=True)


@pytest.mark.parametrize("dtype_name", ["f32", "i16", "f64"])
@pytest.mark.parametrize("endian", ENDIANS)
@pytest.mark.parametrize("storage", ["nii", "nii.gz"])
def test_voxels_at_an_unaligned_offset(dtype_name, endian, storage, write_nifti, tmp_path):
    # 354 is even but not a multiple of 4: no float32 voxel lies on its own alignment.
    stored = stored_values(dtype_name, (67, 45, 3), seed=3)
    img, _ = load_as(storage, stored, dtype_name, endian, write_nifti, vox_offset=354)
    source_bits = bits(img.to_numpy())
    assert np.array_equal(img.to_numpy(), as_float32(stored, dtype_name, 1.0, 0.0), equal_nan=True)
    for code in ["RAS", "PIR"]:
        assert np.array_equal(bits(img.reorient(code).to_numpy()), nibabel_reoriented(source_bits, code)), code
    target = (40, 50, 3)
    assert np.array_equal(saved_stored(img.crop_or_pad(target), tmp_path),
                          np.frombuffer(raw_bytes(crop_or_pad_reference(stored, target), dtype_name, "<"), np.uint8))


def crop_or_pad_reference(values, target):
    """Slices and zero pads: cut (c - t) // 2 from the front, pad (t - c) // 2 zeros in front."""
    out = values
    for axis, (c, t) in enumerate(zip(values.shape, target)):
        if t < c:
            s = (c - t) // 2
            out = np.take(out, np.arange(s, s + t), axis=axis)
        else:
            pad = [(0, 0)] * out.ndim
            pad[axis] = ((t - c) // 2, t - c - (t - c) // 2)
            out = np.pad(out, pad)
    return out


def crop_or_pad_targets(shape):
    """Crops, pads, both at once, the same shape, and a cut to one voxel."""
    a, b, c = shape
    return [(max(1, a // 2), b + 3, c), (a + 4, max(1, b - 1), c + 1), (a, b, c), (1, 1, 1), (a + 1, b + 2, c + 7)]


@pytest.mark.parametrize("dtype_name", list(DATATYPES))
@pytest.mark.parametrize("endian", ENDIANS)
@pytest.mark.parametrize("storage", STORAGES)
def test_crop_or_pad_gives_the_stored_values_sliced_and_padded(dtype_name, endian, storage, write_nifti, tmp_path):
    for shape in SHAPES:
        stored = stored_values(dtype_name, shape)
        img, held = load_as(storage, stored, dtype_name, endian, write_nifti, slope=2.0, inter=1.0)
        for target in crop_or_pad_targets(shape):
            out = img.crop_or_pad(target)
            assert out.dtype == dtype_name and out.shape == list(target)
            expected = crop_or_pad_reference(held, target)
            assert np.array_equal(saved_stored(out, tmp_path), np.frombuffer(raw_bytes(expected, dtype_name, "<"),
                                                                             np.uint8)), (shape, target)
            # The scaling is kept: padding reads as the intercept.
            assert np.array_equal(out.to_numpy(), as_float32(expected, dtype_name, 2.0, 1.0), equal_nan=True)


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("dtype_name", ["u8", "i16", "f32", "f64", "bf16"])
@pytest.mark.parametrize("endian", ENDIANS)
def test_crop_or_pad_of_a_large_volume(dtype_name, storage, endian, write_nifti):
    stored = stored_values(dtype_name, LARGE, seed=2)
    img, held = load_as(storage, stored, dtype_name, endian, write_nifti)
    for target in [(96, 112, 60), (64, 128, 40), (131, 97, 20), (140, 60, 33)]:
        out = img.crop_or_pad(target)
        assert np.array_equal(bits(out.to_numpy_native()),
                              bits(crop_or_pad_reference(as_native(held, dtype_name), target))), target


def as_native(stored, dtype_name):
    """What to_numpy_native gives for stored values: half types widened to float32."""
    return as_float32(stored, dtype_name, 1.0, 0.0) if dtype_name in ("f16", "bf16") else stored


@pytest.mark.parametrize("shape, target", [((4, 3, 5, 6), (2, 5, 5, 3)), ((3, 1, 2, 2, 3), (5, 1, 1, 4, 2))])
@pytest.mark.parametrize("endian", ENDIANS)
def test_crop_or_pad_of_a_stored_image_of_more_axes(shape, target, endian, write_nifti):
    stored = np.arange(np.prod(shape), dtype=np.int16).reshape(shape, order="F")
    img = quarn.load(write_nifti("v.nii", nifti1_file(stored, "i16", endian=endian)))
    assert np.array_equal(img.crop_or_pad(target).to_numpy_native(), crop_or_pad_reference(stored, target))
