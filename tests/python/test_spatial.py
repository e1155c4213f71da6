"""Flip, crop or pad, reorientation and resampling from Python, against NumPy, SciPy, torch and nibabel references."""
import nibabel as nib
import numpy as np
import pytest

import quarn

OBLIQUE = np.array([[0.0, -1.5, 0.25, 10.0],
                    [2.0, 0.0, 0.0, -20.0],
                    [0.0, 0.5, 3.0, 5.5],
                    [0.0, 0.0, 0.0, 1.0]])


def volume(shape, seed=0):
    return (np.random.default_rng(seed).standard_normal(shape) * 100).astype(np.float32)


def image(values, affine=None):
    return quarn.NiftiImage(values, None if affine is None else affine.tolist())


def saved(img, tmp_path, name="out.nii"):
    """The image as nibabel reads it back from a file saved here."""
    path = str(tmp_path / name)
    img.save(path)
    return nib.load(path)


@pytest.fixture
def scaled_int16(tmp_path):
    """An int16 file with slope 2 and intercept 1 (stored values 1, 2, 3, ... in NIfTI order)."""
    stored = np.arange(1, 4 * 5 * 6 + 1, dtype=np.int16).reshape((4, 5, 6), order="F")
    nii = nib.Nifti1Image(stored, OBLIQUE)
    nii.header.set_slope_inter(2.0, 1.0)
    path = str(tmp_path / "scaled.nii")
    nib.save(nii, path)
    return quarn.load(path), stored


# ---- flip ----

@pytest.mark.parametrize("axes", [[], [0], [1], [2], [0, 1], [0, 0], [2, 0, 2], [0, 1, 2]])
def test_flip_matches_numpy(axes, tmp_path):
    values = volume((4, 3, 5))
    img = image(values, OBLIQUE)
    out = img.flip(axes)
    expected = values
    for axis in axes:
        expected = np.flip(expected, axis)
    assert out is not img
    assert np.array_equal(out.to_numpy(), expected)
    assert np.array_equal(img.to_numpy(), values)
    assert out.affine == img.affine and out.shape == img.shape
    # The saved file holds the flipped voxels under the unchanged affine.
    nii = saved(out, tmp_path)
    assert np.array_equal(np.asarray(nii.dataobj), expected)
    assert np.allclose(nii.affine, OBLIQUE, atol=1e-6)


def test_flip_keeps_the_stored_type_and_scaling(scaled_int16, tmp_path):
    img, stored = scaled_int16
    out = img.flip([1])
    assert out.dtype == "i16"
    assert np.array_equal(out.to_numpy(), np.flip(stored, 1) * 2.0 + 1.0)
    nii = saved(out, tmp_path)
    assert nii.get_data_dtype() == np.int16
    assert (nii.dataobj.slope, nii.dataobj.inter) == (2.0, 1.0)
    assert np.array_equal(np.asanyarray(nii.dataobj.get_unscaled()), np.flip(stored, 1))


@pytest.mark.parametrize("axes, error, message", [
    ([3], ValueError, "invalid dimensions: Axis 3 out of bounds for image with 3 dimensions"),
    ([0, 5], ValueError, "invalid dimensions: Axis 5 out of bounds for image with 3 dimensions"),
    ([-1], OverflowError, None),
    ("01", TypeError, "argument 'axes'"),
    (0, TypeError, "argument 'axes'"),
])
def test_flip_refusals(axes, error, message):
    with pytest.raises(error) as info:
        image(volume((2, 2, 2))).flip(axes)
    if message is not None:
        assert str(info.value).startswith(message)


# ---- crop_or_pad ----

def crop_or_pad_reference(values, target):
    """Slicing and np.pad: cut (c - t) // 2 from the front, pad (t - c) // 2 zeros in front."""
    out = values
    shift = []
    for axis, (c, t) in enumerate(zip(values.shape, target)):
        if t < c:
            s = (c - t) // 2
            out = np.take(out, np.arange(s, s + t), axis=axis)
            shift.append(s)
        else:
            before = (t - c) // 2
            pad = [(0, 0)] * out.ndim
            pad[axis] = (before, t - c - before)
            out = np.pad(out, pad)
            shift.append(-before)
    return out, np.array(shift[:3], dtype=float)


@pytest.mark.parametrize("shape, target", [
    ((5, 4, 3), (2, 4, 6)),
    ((2, 5, 4), (5, 2, 4)),
    ((6, 6, 6), (3, 8, 1)),
    ((7, 7, 7), (7, 7, 7)),
])
@pytest.mark.parametrize("how", ["function", "method"])
def test_crop_or_pad_matches_numpy_and_moves_the_origin(shape, target, how, tmp_path):
    values = volume(shape, seed=3)
    img = image(values, OBLIQUE)
    out = quarn.crop_or_pad(img, list(target)) if how == "function" else img.crop_or_pad(target)
    expected, shift = crop_or_pad_reference(values, target)
    assert out.shape == list(target)
    assert np.array_equal(out.to_numpy(), expected)
    nii = saved(out, tmp_path)
    assert np.array_equal(np.asarray(nii.dataobj), expected)
    # The first output voxel sits where input position `shift` was; the linear part is unchanged.
    assert np.allclose(nii.affine[:3, :3], OBLIQUE[:3, :3], atol=1e-6)
    assert np.allclose(nii.affine[:3, 3], OBLIQUE[:3, :3] @ shift + OBLIQUE[:3, 3], atol=1e-4)
    assert np.allclose(nii.header.get_zooms(), np.linalg.norm(OBLIQUE[:3, :3], axis=0), atol=1e-6)
    assert nib.aff2axcodes(nii.affine) == tuple(img.orientation)


def test_crop_or_pad_keeps_the_stored_type_and_scaling(scaled_int16):
    img, stored = scaled_int16
    out = quarn.crop_or_pad(img, [2, 7, 6])
    expected, _ = crop_or_pad_reference(stored, (2, 7, 6))
    assert out.dtype == "i16"
    # Padding holds stored zeros, which the scaling reads as the intercept.
    assert np.array_equal(out.to_numpy(), expected * 2.0 + 1.0)


def test_crop_or_pad_of_a_4d_image():
    values = volume((4, 3, 5, 6), seed=4)
    img = image(values)
    out = img.crop_or_pad([2, 5, 5, 3])
    expected, _ = crop_or_pad_reference(values, (2, 5, 5, 3))
    assert np.array_equal(out.to_numpy(), expected)
    with pytest.raises(ValueError, match="^target_shape must be a 3-element sequence$"):
        quarn.crop_or_pad(img, [2, 5, 5, 3])


# The layouts a flip, a quarter turn or a reorientation leaves (by the axes reversed, then the quarter turns), and
# the calls that read them where they lie: each must give the bits the same call gives on a column-major copy.
VIEW_LAYOUTS = {
    "flip 0": ([0], []), "flip 1": ([1], []), "flip 2": ([2], []), "flip 0 1 2": ([0, 1, 2], []),
    "flip 1, quarter turn 0 1": ([1], [(0, 1)]), "reoriented PIR": ([], "PIR"),
}
VIEW_CALLS = {
    "crop_or_pad, crop and pad": lambda img: img.crop_or_pad([16, 34, 14]),
    "crop_or_pad, crop": lambda img: quarn.crop_or_pad(img, [13, 9, 11]),
    "crop_or_pad, pad": lambda img: img.crop_or_pad([40, 31, 27]),
    "reorient LPS": lambda img: img.reorient("LPS"),
    "flip": lambda img: img.flip([0, 2]),
}


def view_layout(img, layout):
    """`img` laid out by VIEW_LAYOUTS[layout]; odd quarter turns only, so the axes change places."""
    axes, turns = VIEW_LAYOUTS[layout]
    if isinstance(turns, str):
        return img.reorient(turns)
    img = img.flip(axes)
    for plane in turns:
        img = next(t for t in (quarn.random_rotate_90(img, plane, seed=s) for s in range(64)) if t.shape != img.shape)
    return img


@pytest.mark.parametrize("stored", ["float32", "scaled int16"])
@pytest.mark.parametrize("call", VIEW_CALLS)
@pytest.mark.parametrize("layout", VIEW_LAYOUTS)
def test_calls_on_a_view_give_the_bits_of_a_contiguous_copy(stored, call, layout, tmp_path):
    rng = np.random.default_rng(21)
    if stored == "float32":
        values = rng.standard_normal((21, 26, 17)).astype(np.float32)
        values.flat[::89] = np.resize(np.array([np.nan, np.inf, -0.0], np.float32), values.flat[::89].size)
        img = image(values, OBLIQUE)
    else:
        nii = nib.Nifti1Image(rng.integers(-3000, 3000, size=(21, 26, 17), dtype=np.int16), OBLIQUE)
        nii.header.set_slope_inter(0.25, 7.0)
        path = str(tmp_path / "scaled.nii")
        nib.save(nii, path)
        img = quarn.load(path)
    view = view_layout(img, layout)
    # The same voxels, affine, stored type and scaling in a new file's column-major layout.
    path = str(tmp_path / "copy.nii")
    view.save(path)
    copy = quarn.load(path)
    got, want = VIEW_CALLS[call](view), VIEW_CALLS[call](copy)
    assert got.shape == want.shape and got.dtype == want.dtype
    assert np.array_equal(got.to_numpy().view(np.uint32), want.to_numpy().view(np.uint32))
    assert np.array_equal(np.asarray(got.affine), np.asarray(want.affine))


# The lazy pipeline's fused intensity pass gathers a view chunk by chunk: its sums must still run in a column-major
# copy's order. Finite values over several chunks of the sums (16,384 values each), so that any other order shows.
FUSED_CHAINS = {
    "z_normalize": lambda p: p.z_normalize(),
    "z_normalize, clamp": lambda p: p.z_normalize().clamp(-1.5, 1.5),
    "clamp": lambda p: p.clamp(-20.0, 20.0),
}


@pytest.mark.parametrize("chain", FUSED_CHAINS)
@pytest.mark.parametrize("layout", [*VIEW_LAYOUTS, "quarter turn 1 2"])
def test_fused_pipeline_on_a_view_gives_the_bits_of_a_contiguous_copy(chain, layout):
    values = (np.random.default_rng(22).standard_normal((41, 37, 29)) * 50 + 7).astype(np.float32)
    img = image(values, OBLIQUE)
    if layout == "quarter turn 1 2":  # axes 0 and 1 both far apart in memory
        view = next(t for t in (quarn.random_rotate_90(img, (1, 2), seed=s) for s in range(64)) if t.shape != img.shape)
    else:
        view = view_layout(img, layout)
    copy = image(np.asfortranarray(view.to_numpy()), np.asarray(view.affine))
    got = FUSED_CHAINS[chain](quarn.TransformPipeline(lazy=True)).apply(view)
    want = FUSED_CHAINS[chain](quarn.TransformPipeline(lazy=True)).apply(copy)
    assert got.dtype == want.dtype == "f32"
    assert np.array_equal(got.to_numpy().view(np.uint32), want.to_numpy().view(np.uint32))


@pytest.mark.parametrize("call, error, message", [
    (lambda img: quarn.crop_or_pad(img, [4, 4]), ValueError, "target_shape must be a 3-element sequence"),
    (lambda img: quarn.crop_or_pad(img, (64, 0, 64)), ValueError,
     "invalid dimensions: Target shape dimension 1 cannot be 0"),
    (lambda img: img.crop_or_pad([4, 4]), ValueError,
     "invalid dimensions: Target shape dimensions 2 must match image dimensions 3"),
    (lambda img: quarn.crop_or_pad(img, "abc"), TypeError, "argument 'target_shape'"),
    (lambda img: quarn.crop_or_pad(img, [4, -1, 4]), OverflowError, None),
    (lambda img: quarn.crop_or_pad(np.zeros((2, 2, 2)), [2, 2, 2]), TypeError, "argument 'image'"),
    # The product of the target wraps 64 bits: refused as memory that cannot be had.
    (lambda img: quarn.crop_or_pad(img, [2 ** 40] * 3), MemoryError, "memory allocation failed: "),
])
def test_crop_or_pad_refusals(call, error, message):
    with pytest.raises(error) as info:
        call(image(volume((4, 4, 4))))
    if message is not None:
        assert str(info.value).startswith(message)


# ---- reorient ----

def nibabel_reoriented(values, affine, code):
    """Voxels and affine of `values` under `affine` reoriented to `code` by nibabel's orientation tools."""
    start = nib.orientations.io_orientation(affine)
    transform = nib.orientations.ornt_transform(start, nib.orientations.axcodes2ornt(tuple(code)))
    data = nib.orientations.apply_orientation(values, transform)
    return data, affine @ nib.orientations.inv_ornt_aff(transform, values.shape)


@pytest.mark.parametrize("code", ["LPS", "ASR", "RAS", "ILA", "PSR"])
def test_reorient_matches_nibabel(code, tmp_path):
    values = volume((4, 5, 6), seed=5)
    img = image(values, OBLIQUE)
    out = quarn.reorient(img, code)
    expected, affine = nibabel_reoriented(values, OBLIQUE, code)
    assert out.orientation == code
    assert np.array_equal(out.to_numpy(), expected)
    nii = saved(out, tmp_path)
    assert "".join(nib.aff2axcodes(nii.affine)) == code
    assert np.allclose(nii.affine, affine, atol=1e-4)
    assert np.allclose(nii.header.get_zooms(), np.linalg.norm(affine[:3, :3], axis=0), atol=1e-5)


def test_reorient_accepts_either_case_and_keywords():
    img = image(volume((3, 4, 5)))
    lower = quarn.reorient(image=img, orientation="lps")
    assert np.array_equal(lower.to_numpy(), quarn.reorient(img, "LPS").to_numpy())
    assert np.array_equal(img.reorient(orientation="lPs").to_numpy(), lower.to_numpy())
    # The current orientation returns a copy in the stored type.
    assert img.reorient("RAS") is not img


def test_reorient_of_the_current_orientation_keeps_the_stored_type(scaled_int16):
    img, _ = scaled_int16
    same = img.reorient(img.orientation)
    assert same.dtype == "i16" and np.array_equal(same.to_numpy(), img.to_numpy())
    assert img.reorient("LPS" if img.orientation != "LPS" else "RAS").dtype == "f32"


INVALID_CODE = ("invalid orientation: Invalid orientation code '{}'. Expected 3-letter code like 'RAS' or 'LPS' "
                "using R/L (right/left), A/P (anterior/posterior), S/I (superior/inferior).")


@pytest.mark.parametrize("call, error, message", [
    (lambda img: img.reorient("RA"), ValueError, INVALID_CODE.format("RA")),
    (lambda img: quarn.reorient(img, "RÄS"), ValueError, INVALID_CODE.format("RÄS")),
    (lambda img: quarn.reorient(img, 5), TypeError, "argument 'orientation'"),
    (lambda img: image(volume((2, 2, 2, 2))).reorient("LPS"), ValueError,
     "Reorientation failed: invalid dimensions: reorient requires a 3D image, got 4 dimensions"),
    # Columns 0 and 1 both run mostly along x.
    (lambda img: quarn.reorient(image(volume((2, 2, 2)), np.array([[1.0, 1.0, 0, 0], [0, 0.5, 0, 0], [0, 0, 1.0, 0],
                                                                   [0, 0, 0, 1.0]])), "LPS"), ValueError,
     "Reorientation failed: invalid affine matrix: cannot reorient: affine does not define three distinct spatial "
     "axes (detected RRS)"),
])
def test_reorient_refusals(call, error, message):
    with pytest.raises(error) as info:
        call(image(volume((2, 2, 2))))
    assert str(info.value).startswith(message)


# ---- resample ----

def axis_table(n, m):
    """Source indices and weights of n outputs over m inputs, in single precision like the library."""
    x = (np.arange(n, dtype=np.float32) + np.float32(0.5)) * (np.float32(m) / np.float32(n)) + np.float32(-0.5)
    x = np.minimum(np.float32(m - 1), np.maximum(np.float32(0), x))
    i0 = np.minimum(np.floor(x).astype(np.int64), m - 1)
    w1 = x - i0.astype(np.float32)
    return i0, np.minimum(i0 + 1, m - 1), w1, np.float32(1) - w1


def trilinear_reference(v, shape):
    """Eight taps per output from the coordinate rule, each product and sum in float32."""
    x0, x1, wx1, wx0 = (t[:, None, None] for t in axis_table(shape[0], v.shape[0]))
    y0, y1, wy1, wy0 = (t[None, :, None] for t in axis_table(shape[1], v.shape[1]))
    z0, z1, wz1, wz0 = (t[None, None, :] for t in axis_table(shape[2], v.shape[2]))

    def line(y, z):
        return v[x1, y, z] * wx1 + v[x0, y, z] * wx0

    return (((line(y1, z0) * (wy1 * wz0) + line(y0, z0) * (wy0 * wz0)) + line(y0, z1) * (wy0 * wz1))
            + line(y1, z1) * (wy1 * wz1))


def nearest_reference(v, shape):
    idx = [np.minimum(m - 1, ((np.arange(n, dtype=np.float32) + np.float32(0.5)) * (np.float32(m) / np.float32(n)))
                      .astype(np.int64)) for n, m in zip(shape, v.shape)]
    return v[np.ix_(*idx)]


SHAPES = [((7, 5, 6), (3, 9, 6)), ((7, 5, 6), (14, 2, 1)), ((7, 5, 6), (7, 5, 6)), ((1, 4, 3), (5, 4, 9)),
          ((16, 9, 3), (24, 13, 5))]


@pytest.mark.parametrize("shape, target", SHAPES)
def test_trilinear_matches_the_reference_bit_for_bit(shape, target):
    values = volume(shape, seed=6)
    out = image(values).resample_to_shape(target).to_numpy()
    assert out.dtype == np.float32 and out.shape == target
    assert np.array_equal(out, trilinear_reference(values, target))


@pytest.mark.parametrize("shape, target", SHAPES)
def test_trilinear_is_close_to_torch(shape, target):
    torch = pytest.importorskip("torch", reason="PyTorch is not installed")
    values = volume(shape, seed=6)
    out = image(values).resample_to_shape(target).to_numpy()
    # torch maps output centres to input positions the same way (half-voxel centres, clamped at the edges).
    peer = torch.nn.functional.interpolate(torch.from_numpy(values)[None, None], size=target, mode="trilinear",
                                           align_corners=False)[0, 0].numpy()
    assert np.allclose(out, peer, rtol=1e-5, atol=1e-3)


@pytest.mark.parametrize("shape, target", SHAPES)
def test_nearest_matches_the_index_rule(shape, target):
    values = volume(shape, seed=7)
    out = image(values).resample_to_shape(target, method="nearest").to_numpy()
    assert np.array_equal(out, nearest_reference(values, target))


@pytest.mark.parametrize("spacing, method", [((1.5, 1.5, 1.5), "trilinear"), ((0.8, 2.0, 1.0), "nearest"),
                                             ((3.0, 0.7, 1.25), "linear")])
def test_resample_to_spacing_and_what_nibabel_reads(spacing, method, tmp_path):
    values = volume((20, 12, 9), seed=8)
    img = image(values, OBLIQUE)
    out = quarn.resample(img, spacing, method)
    zooms = np.linalg.norm(OBLIQUE[:3, :3], axis=0).astype(np.float32)
    target = tuple(int(np.floor(z / np.float32(s) * np.float32(n) + np.float32(0.5)))
                   for z, s, n in zip(zooms, spacing, values.shape))
    assert out.shape == list(target) and out.dtype == "f32"
    reference = nearest_reference(values, target) if method == "nearest" else trilinear_reference(values, target)
    assert np.array_equal(out.to_numpy(), reference)
    # Each column scales by old / new length; output voxel 0 sits at input position 0.5 * (scale - 1).
    scale = np.array(values.shape) / np.array(target)
    affine = OBLIQUE.copy()
    affine[:3, 3] += OBLIQUE[:3, :3] @ (0.5 * (scale - 1))
    affine[:3, :3] = OBLIQUE[:3, :3] * scale
    nii = saved(out, tmp_path)
    assert np.allclose(nii.affine, affine, atol=1e-4)
    # The spacing reported and stored is the new affine's column norms, not the requested spacing.
    assert np.allclose(nii.header.get_zooms(), np.linalg.norm(affine[:3, :3], axis=0), atol=1e-5)
    assert np.allclose(out.spacing, nii.header.get_zooms(), atol=1e-6)
    assert nib.aff2axcodes(nii.affine) == tuple(img.orientation)
    assert nii.header["qform_code"] == 1 and nii.header["sform_code"] == 1


def test_resample_reads_scaled_values_of_any_stored_type(scaled_int16):
    img, stored = scaled_int16
    out = img.resample_to_shape((4, 5, 6))
    assert out.dtype == "f32"
    assert np.array_equal(out.to_numpy(), stored * np.float32(2) + np.float32(1))
    assert img.dtype == "i16"


def test_resample_against_scipy_zoom():
    scipy_ndimage = pytest.importorskip("scipy.ndimage")
    values = volume((12, 10, 8), seed=9)
    target = (18, 15, 12)
    out = image(values).resample_to_shape(target).to_numpy()
    # grid_mode maps voxel edges onto voxel edges: the same half-voxel centres; 'nearest' clamps at the border.
    peer = scipy_ndimage.zoom(values.astype(np.float64), np.array(target) / np.array(values.shape), order=1,
                              grid_mode=True, mode="nearest")
    assert np.allclose(out, peer, rtol=1e-5, atol=1e-3)


SPACING_ZERO = "Resampling failed: invalid dimensions: Target spacing must be > 0, got 0 for dimension 2"


@pytest.mark.parametrize("call, error, message", [
    (lambda img: quarn.resample(img, (1.0, 1.0)), ValueError, "expected a sequence of length 3 (got 2)"),
    (lambda img: quarn.resample(img, np.ones(4)), ValueError, "expected a sequence of length 3 (got 4)"),
    (lambda img: quarn.resample(img, "111"), TypeError, "argument 'target_spacing': a str cannot be converted"),
    (lambda img: quarn.resample(img, None), TypeError, "argument 'target_spacing': 'NoneType' object cannot"),
    (lambda img: quarn.resample(img, [1.0, "2", 1.0]), TypeError, "argument 'target_spacing': must be real number"),
    (lambda img: quarn.resample(img, (1.0, 1.0, 0.0)), ValueError, SPACING_ZERO),
    (lambda img: quarn.resample(img, (1.0, float("nan"), 1.0)), ValueError,
     "Resampling failed: invalid dimensions: Target spacing must be > 0, got NaN for dimension 1"),
    (lambda img: quarn.resample(img, (1.0, 1.0, 1.0), "Trilinear"), ValueError,
     "method must be 'trilinear' or 'nearest', got Trilinear"),
    (lambda img: quarn.resample(img, (1.0, 1.0, 1.0), 3), TypeError, "argument 'method'"),
    (lambda img: img.resample([1.0, 1.0]), ValueError, "expected a sequence of length 3 (got 2)"),
    (lambda img: img.resample((1.0, 1.0, 1.0), method="NEAREST"), ValueError,
     "method must be 'trilinear' or 'nearest'"),
    (lambda img: img.resample_to_shape((64, 64, 0)), ValueError,
     "Resampling failed: invalid dimensions: Target shape dimension 2 cannot be 0"),
    (lambda img: img.resample_to_shape((4, -1, 4)), OverflowError, None),
    (lambda img: img.resample_to_shape((4, 4, 4), method=b"nearest"), TypeError, "argument 'method'"),
    (lambda img: image(volume((2, 2, 2, 2))).resample((1.0, 1.0, 1.0)), ValueError,
     "Resampling failed: invalid dimensions: resampling requires a 3D image, got 4 dimensions"),
    (lambda img: img.resample_to_shape((2 ** 40, 2 ** 40, 2 ** 40)), MemoryError,
     "Resampling failed: memory allocation failed: "),
])
def test_resample_refusals(call, error, message):
    with pytest.raises(error) as info:
        call(image(volume((4, 4, 4))))
    if message is not None:
        text = str(info.value)
        assert text == message if message.endswith(("'nearest'", "Trilinear", "(got 2)")) else text.startswith(message)


@pytest.mark.parametrize("spacing", [
    [0.8, 2.0, 1.25],
    (0.8, 2.0, 1.25),
    np.array([0.8, 2.0, 1.25]),
    np.array([0.8, 2.0, 1.25], dtype=np.float32),
    [np.float32(0.8), np.float64(2.0), 1.25],
    [1, 2, 3],
    np.array([1, 2, 3], dtype=np.int16),
], ids=["list", "tuple", "float64-array", "float32-array", "numpy-scalars", "ints", "int16-array"])
def test_module_function_takes_the_spacings_the_method_takes(spacing):
    img = image(volume((20, 12, 9), seed=8), OBLIQUE)
    expected = img.resample(spacing)
    out = quarn.resample(img, spacing)
    assert out.shape == expected.shape and out.affine == expected.affine
    assert np.array_equal(out.to_numpy(), expected.to_numpy())


@pytest.mark.parametrize("method", [None, "trilinear", "linear", "nearest"])
def test_every_entry_point_returns_a_new_float32_image(method, scaled_int16):
    img, _ = scaled_int16
    results = [quarn.resample(img, (1.0, 1.0, 1.0), method), img.resample((2.0, 2.0, 2.0), method=method),
               img.resample_to_shape([3, 3, 3], method)]
    for out in results:
        assert out is not img and out.dtype == "f32"
    assert img.dtype == "i16"
