"""Intensity transforms from Python: z_normalization, rescale_intensity, clamp and the NiftiImage methods."""
import math

import nibabel as nib
import numpy as np
import pytest

import quarn
from conftest import DATATYPES, nifti1_file

NOT_FINITE = "z-normalization statistics are not finite (input contains NaN or infinity)"


def image_of(values):
    return quarn.NiftiImage(np.asarray(values, np.float32).reshape(-1, 1, 1))


def stored_values(name, rng, shape):
    """Random stored values of one element type (bf16 as raw patterns of finite values)."""
    if name == "bf16":
        wide = rng.uniform(-300, 300, size=shape).astype(np.float32)
        return wide, (wide.view(np.uint32) >> 16).astype(np.uint16)
    np_dtype = DATATYPES[name][1]
    if np.issubdtype(np_dtype, np.integer):
        info = np.iinfo(np_dtype)
        values = rng.integers(info.min, info.max, size=shape, dtype=np_dtype, endpoint=True)
    else:
        values = rng.uniform(-300, 300, size=shape).astype(np_dtype)
    return values, None


def as_exact_float64(values, raw_bits):
    if raw_bits is not None:
        return (raw_bits.astype(np.uint32) << 16).view(np.float32).astype(np.float64)
    return values.astype(np.float64)


@pytest.mark.parametrize("name", list(DATATYPES))
@pytest.mark.parametrize("suffix", [".nii", ".nii.gz"])
def test_every_stored_type_matches_numpy_in_float64(name, suffix, write_nifti):
    rng = np.random.default_rng(list(DATATYPES).index(name))
    values, raw_bits = stored_values(name, rng, (40, 30, 20))
    path = write_nifti("img" + suffix, nifti1_file(values, name, raw_bits=raw_bits))
    image = quarn.load(path)
    x = as_exact_float64(values, raw_bits)
    f64 = name == "f64"
    tolerance = 1e-12 if f64 else 3e-6

    z = quarn.z_normalization(image)
    assert z.dtype == ("f64" if f64 else "f32")
    want = (x - x.mean()) / x.std()
    np.testing.assert_allclose(z.to_numpy_native(), want, rtol=0, atol=tolerance)

    r = quarn.rescale_intensity(image, (-1.0, 3.0))
    assert r.dtype == z.dtype
    want = (x - x.min()) / (x.max() - x.min()) * 4.0 - 1.0
    np.testing.assert_allclose(r.to_numpy_native(), want, rtol=0, atol=4 * tolerance)

    # Clamping keeps the stored type; integer bounds are truncated.
    c = image.clamp(-5.5, 100.0)
    assert c.dtype == image.dtype
    lo = -5.5 if name in ("f16", "bf16", "f32", "f64") else math.trunc(-5.5)
    if DATATYPES[name][1] is not None and np.issubdtype(DATATYPES[name][1], np.unsignedinteger):
        lo = 0
    np.testing.assert_array_equal(c.to_numpy(), np.clip(x, lo, 100.0).astype(np.float32))


def test_negative_slope_works_on_scaled_values(write_nifti):
    stored = np.array([-4, 0, 2, 10, 7, -1], np.int16).reshape(3, 2, 1)
    image = quarn.load(write_nifti("neg.nii", nifti1_file(stored, "i16", slope=-2.0, inter=5.0)))
    scaled = image.to_numpy().astype(np.float64)
    np.testing.assert_array_equal(scaled, stored * -2.0 + 5.0)
    np.testing.assert_allclose(image.z_normalize().to_numpy(), (scaled - scaled.mean()) / scaled.std(), atol=1e-6)
    # The largest scaled value (the smallest stored one) goes to out_max.
    want = (scaled - scaled.min()) / (scaled.max() - scaled.min())
    np.testing.assert_allclose(image.rescale(0.0, 1.0).to_numpy(), want, atol=1e-6)
    # A positive slope drops out: the result is that of the stored values.
    positive = quarn.load(write_nifti("pos.nii", nifti1_file(stored, "i16", slope=2.0, inter=5.0)))
    unscaled = quarn.load(write_nifti("raw.nii", nifti1_file(stored, "i16")))
    assert np.array_equal(positive.z_normalize().to_numpy(), unscaled.z_normalize().to_numpy())


def test_clamp_limits_stored_values_and_keeps_the_scaling(write_nifti):
    stored = np.array([-4, 3, 12, 40], np.int16).reshape(4, 1, 1)
    image = quarn.load(write_nifti("s.nii", nifti1_file(stored, "i16", slope=2.0)))
    clamped = quarn.clamp(image, 0.0, 10.0)
    assert clamped.dtype == "i16"
    np.testing.assert_array_equal(clamped.to_numpy_native().ravel(), [0, 3, 10, 10])
    np.testing.assert_array_equal(clamped.to_numpy().ravel(), [0, 6, 20, 20])


def test_chain_returns_new_float_images_and_leaves_the_input(tmp_path):
    volume = np.random.default_rng(1).normal(50, 10, (6, 5, 4)).astype(np.float32)
    affine = np.diag([0.5, 2.0, 3.0, 1.0]).astype(np.float32)
    affine[:3, 3] = [10, -20, 5]
    image = quarn.NiftiImage(volume, affine)
    result = image.z_normalize().clamp(-3.0, 3.0).rescale(0.0, 1.0)
    assert result.dtype == "f32" and result.shape == [6, 5, 4]
    assert np.array_equal(image.to_numpy(), volume)
    z = (volume.astype(np.float64) - volume.mean(dtype=np.float64)) / volume.std(dtype=np.float64)
    z = np.clip(z, -3, 3)
    np.testing.assert_allclose(result.to_numpy(), (z - z.min()) / (z.max() - z.min()), atol=2e-6)
    # The header, affine included, travels unchanged: read back by nibabel.
    path = str(tmp_path / "chain.nii")
    result.save(path)
    saved = nib.load(path)
    np.testing.assert_allclose(saved.affine, affine, atol=1e-6)
    assert saved.get_data_dtype() == np.float32
    np.testing.assert_array_equal(saved.get_fdata(dtype=np.float32), result.to_numpy())
    # float64 stays float64.
    f64 = image.with_dtype("f64")
    assert f64.z_normalize().clamp(-3.0, 3.0).rescale(0.0, 1.0).dtype == "f64"


def test_rescale_ranges():
    image = image_of([0, 5, 10])
    default = quarn.rescale_intensity(image).to_numpy()
    assert np.array_equal(default, quarn.rescale_intensity(image, (0.0, 1.0)).to_numpy())
    assert np.array_equal(default, quarn.rescale_intensity(image, (0, 1)).to_numpy())
    assert quarn.rescale_intensity(image, output_range=(1.0, 0.0)).to_numpy().ravel().tolist() == [1, 0.5, 0]
    assert image.rescale(1.0, 0.0).to_numpy().ravel().tolist() == [1, 0.5, 0]
    assert image.rescale(out_min=2.0, out_max=2.0).to_numpy().ravel().tolist() == [2, 2, 2]


@pytest.mark.parametrize("call, error, message", [
    (lambda i: quarn.rescale_intensity(i, None), TypeError, "argument 'output_range': "),
    (lambda i: quarn.rescale_intensity(i, [0.0, 1.0]), TypeError, "argument 'output_range': "),
    (lambda i: quarn.rescale_intensity(i, ("a", 1.0)), TypeError, "argument 'output_range': "),
    (lambda i: quarn.rescale_intensity(i, (0.0, 1.0, 2.0)), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (lambda i: quarn.clamp(i, float("nan"), 1.0), ValueError, "clamp: min value must be finite (got NaN)"),
    (lambda i: quarn.clamp(i, 0.0, float("inf")), ValueError, "clamp: max value must be finite (got inf)"),
    (lambda i: quarn.clamp(i, float("-inf"), 1.0), ValueError, "clamp: min value must be finite (got -inf)"),
    (lambda i: quarn.clamp(i, 5.0, 1.0), ValueError, "clamp: min (5) cannot be greater than max (1)"),
    (lambda i: quarn.clamp(i, 0.5, -0.25), ValueError, "clamp: min (0.5) cannot be greater than max (-0.25)"),
    (lambda i: i.clamp(5.0, 1.0), ValueError, "clamp: clamp requires min <= max, got min = 5, max = 1"),
    (lambda i: i.clamp(float("nan"), 1.0), ValueError, "clamp: clamp requires min <= max, got min = NaN, max = 1"),
    (lambda i: i.clamp("0", 1.0), TypeError, "argument 'min': "),
    (lambda i: i.rescale(0.0, None), TypeError, "argument 'out_max': "),
    (lambda i: quarn.z_normalization(i.to_numpy()), TypeError, "argument 'image': "),
    (lambda i: quarn.rescale_intensity("img.nii"), TypeError, "argument 'image': "),
    (lambda i: quarn.clamp(None, 0.0, 1.0), TypeError, "argument 'image': "),
    (lambda i: quarn.z_normalization(), TypeError, "z_normalization() missing 1 required positional argument"),
    (lambda i: quarn.clamp(i, 0.0), TypeError, "clamp() missing 1 required positional argument"),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error) as raised:
        call(image_of([1.0, 2.0]))
    # Texts ending in ": " or naming a missing argument are prefixes; the rest are whole messages.
    text = str(raised.value)
    if message.endswith(": ") or "missing" in message:
        assert text.startswith(message), text
    else:
        assert text == message


def test_bounds_that_pass():
    image = image_of([-1.0, 0.5, 4.0])
    assert quarn.clamp(image, 2.0, 2.0).to_numpy().ravel().tolist() == [2, 2, 2]
    assert image.clamp(0.0, float("inf")).to_numpy().ravel().tolist() == [0, 0.5, 4]
    assert image.clamp(min=-0.5, max=1).to_numpy().ravel().tolist() == [-0.5, 0.5, 1]


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), float("-inf")])
def test_z_normalization_of_non_finite_voxels(bad):
    image = image_of([1.0, bad, 2.0])
    with pytest.raises(ValueError) as raised:
        quarn.z_normalization(image)
    assert str(raised.value) == "z_normalization: " + NOT_FINITE
    with pytest.raises(ValueError) as raised:
        image.z_normalize()
    assert str(raised.value) == "z_normalize: " + NOT_FINITE


def test_rescale_keeps_nan_and_ignores_it_for_the_range():
    out = quarn.rescale_intensity(image_of([np.nan, 2.0, 4.0, 3.0])).to_numpy().ravel()
    assert math.isnan(out[0]) and out[1:].tolist() == [0.0, 1.0, 0.5]


def test_docstrings_and_signatures():
    assert quarn.z_normalization.__doc__ == "Z-score normalize an image (zero mean, unit variance)."
    assert quarn.rescale_intensity.__doc__ == "Rescale intensity to the provided range."
    assert quarn.clamp.__doc__ == "Clamp intensity values into a fixed range."
    assert quarn.rescale_intensity.__text_signature__ == "(image, output_range=...)"
    assert quarn.clamp.__text_signature__ == "(image, min_value, max_value)"
    assert quarn.NiftiImage.z_normalize.__doc__ == (
        "Z-score normalization (zero mean, unit variance).\n\nReturns:\n    New NiftiImage (supports method chaining)")
    assert quarn.NiftiImage.rescale.__doc__ == (
        "Rescale intensity to range [min, max].\n\nArgs:\n    out_min: Minimum output value\n"
        "    out_max: Maximum output value\n\nReturns:\n    New NiftiImage (supports method chaining)")
    assert quarn.NiftiImage.clamp.__doc__ == (
        "Clamp intensity values to range [min, max].\n\nArgs:\n    min: Minimum value\n    max: Maximum value\n\n"
        "Returns:\n    New NiftiImage (supports method chaining)")
    assert quarn.NiftiImage.rescale.__text_signature__ == "($self, out_min, out_max)"
    names = quarn.__all__
    assert names.index("z_normalization") + 1 == names.index("rescale_intensity") == names.index("clamp") - 1
