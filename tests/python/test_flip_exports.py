"""Every export after a flip (NiftiImage.flip, random_flip, eager and lazy pipeline flips), 3-D and 4-D, over
element types and scalings, against NumPy's own computation from the unflipped data (np.flip, then the same
conversion): values, dtype, strides, writeability and ownership. Then resampling a flipped or quarter-turned image
against resampling the same voxels held as made."""
import gzip
import itertools

import numpy as np
import pytest

import quarn
from conftest import DATATYPES, nifti1_file

SHAPES = {3: (37, 29, 13), 4: (21, 6, 11, 9)}
# Every subset of the axes of a 3-D image; a few of a 4-D one, the fourth axis among them.
AXES = [(3, axes) for k in range(4) for axes in itertools.combinations(range(3), k)] + [
    (4, (0,)), (4, (3,)), (4, (1, 3)), (4, (0, 1, 2, 3))]
DTYPES = ["f32", "i16", "u8", "f64", "u16", "i64", "f16"]
SCALINGS = [(1.0, 0.0), (2.0, -3.5)]
CASES = [(d, s, n, a) for d in DTYPES for s in SCALINGS for n, a in AXES]


def case_id(case):
    dtype, (slope, inter), ndim, axes = case
    return f"{dtype}-{'scaled' if slope != 1.0 else 'unscaled'}-{ndim}d-axes{''.join(map(str, axes)) or 'none'}"


def stored_values(dtype_name, shape, seed=0):
    """Values of the type spread over its range; floats with -0.0 and infinities among them."""
    rng = np.random.default_rng(seed)
    dtype = DATATYPES[dtype_name][1]
    count = int(np.prod(shape))
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        values = rng.integers(info.min, info.max, size=count, dtype=dtype, endpoint=True)
    else:
        values = (rng.standard_normal(count) * 1000).astype(dtype)
        values[:3] = np.array([-0.0, np.inf, -np.inf], dtype=dtype)
    return values.reshape(shape, order="F")


def scaled_f32(values, slope, inter):
    """NiftiImage.to_f32's rule: float32 arithmetic, float64 voxels in double with float32 slope and intercept."""
    if slope == 1.0 and inter == 0.0:
        return values.astype(np.float32)
    if values.dtype == np.float64:
        return (values * np.float64(np.float32(slope)) + np.float64(np.float32(inter))).astype(np.float32)
    return values.astype(np.float32) * np.float32(slope) + np.float32(inter)


def reversed_strides(shape, axes, itemsize):
    """Strides of a column-major array of `shape` with `axes` reversed (the layout a flip leaves)."""
    return np.flip(np.empty(shape, np.dtype(f"u{itemsize}"), order="F"), axes).strides


def dense_strides(shape, axes, itemsize):
    """Row-major strides when the flip reversed an axis, else column-major (the tensor and direct-copy rule)."""
    order = "C" if axes else "F"
    return np.empty(shape, np.dtype(f"u{itemsize}"), order=order).strides


def same(got, expected):
    """Equal values, NaN included; floats also equal in sign of zero."""
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert np.array_equal(got, expected, equal_nan=got.dtype.kind == "f")
    if got.dtype.kind == "f":
        assert np.array_equal(np.signbit(got), np.signbit(expected))


@pytest.fixture
def flipped(tmp_path):
    """flipped(case) -> (the image flipped by NiftiImage.flip, the flipped stored values). The image is loaded
    from a .nii.gz file, so the flip owns its voxels with the file's axes reversed."""
    def make(case):
        dtype, (slope, inter), ndim, axes = case
        values = stored_values(dtype, SHAPES[ndim])
        path = tmp_path / "volume.nii.gz"
        path.write_bytes(gzip.compress(nifti1_file(values, dtype, slope=slope, inter=inter), compresslevel=1))
        return quarn.load(str(path)).flip(list(axes)), np.flip(values, axes)
    return make


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_numpy_exports_after_a_flip(flipped, case):
    dtype, (slope, inter), ndim, axes = case
    image, values = flipped(case)
    shape = SHAPES[ndim]
    expected = scaled_f32(values, slope, inter)
    direct = dtype == "f32" and slope == 1.0
    for out in (image.to_numpy(), image.data):
        same(out, expected)
        assert out.flags.writeable
        if direct:
            # The direct copy: a new NumPy array, row-major once an axis is reversed.
            assert out.strides == dense_strides(shape, axes, 4) and out.base is None and out.flags.owndata
        else:
            # The converted buffer keeps the flipped memory order.
            assert out.strides == reversed_strides(shape, axes, 4) and out.base is not None
    native = image.to_numpy_native()
    kept = np.float32 if dtype == "f16" else DATATYPES[dtype][1]
    same(native, values.astype(kept))
    assert native.strides == reversed_strides(shape, axes, native.itemsize) and native.flags.writeable


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_torch_exports_after_a_flip(flipped, case):
    torch = pytest.importorskip("torch", reason="PyTorch is not installed")
    dtype, (slope, inter), ndim, axes = case
    image, values = flipped(case)
    shape = SHAPES[ndim]
    unscaled = slope == 1.0
    stored_kept = unscaled and dtype not in ("u16", "f16")  # PyTorch has the stored type, and no widening
    expected = values if stored_kept else scaled_f32(values, slope, inter)
    # to_torch(): converted back to a half type the image has; the others keep what the array had.
    plain = image.to_torch()
    same(plain.numpy(), values if unscaled and dtype == "f16" else expected)
    placed = image.to_torch_with_dtype_and_device()
    same(placed.numpy(), expected)
    widened = image.to_torch_with_dtype_and_device(dtype=torch.float64)
    same(widened.numpy(), expected.astype(np.float64))
    itemsize = expected.dtype.itemsize
    for tensor in (plain, placed):
        assert tuple(s * tensor.element_size() for s in tensor.stride()) == dense_strides(
            shape, axes, tensor.element_size())
    assert placed.element_size() == itemsize


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_jax_exports_after_a_flip(flipped, case):
    pytest.importorskip("jax", reason="JAX is not installed")
    import jax.numpy as jnp
    dtype, (slope, inter), ndim, axes = case
    image, values = flipped(case)
    scaled = scaled_f32(values, slope, inter)
    plain = image.to_jax()
    assert plain.dtype == jnp.float32
    same(np.asarray(plain), scaled)
    # The stored type when unscaled (as JAX takes it: 64-bit types narrow unless x64 is on), else float32.
    if slope == 1.0 and dtype != "f16":
        expected = np.asarray(jnp.asarray(values))
    else:
        expected = scaled
    same(np.asarray(image.to_jax_with_dtype_and_device()), expected)
    same(np.asarray(image.to_jax_with_dtype_and_device(dtype=jnp.float16)), np.asarray(jnp.asarray(expected).astype(jnp.float16)))


def flip_by(kind, image, axes):
    axes = list(axes)
    if kind == "random_flip":
        return quarn.random_flip(image, axes, prob=1.0, seed=3)
    if kind == "eager pipeline":
        return quarn.TransformPipeline(lazy=False).flip(axes).apply(image)
    if kind == "lazy pipeline":
        return quarn.TransformPipeline().flip(axes).apply(image)
    return image.flip(axes)


@pytest.mark.parametrize("kind", ["flip", "random_flip", "eager pipeline", "lazy pipeline"])
@pytest.mark.parametrize("dtype, slope", [("f32", 1.0), ("i16", 0.5)])
@pytest.mark.parametrize("axes", [(0,), (1, 2), (0, 1, 2)])
def test_every_kind_of_flip_exports_alike(tmp_path, kind, dtype, slope, axes):
    values = stored_values(dtype, (131, 97, 40), seed=5)  # several tiles per plane, several pool pieces
    path = tmp_path / "volume.nii"
    path.write_bytes(nifti1_file(values, dtype, slope=slope))
    image = flip_by(kind, quarn.load(str(path)), axes)
    flipped = np.flip(values, axes)
    expected = scaled_f32(flipped, slope, 0.0)
    out = image.to_numpy()
    same(out, expected)
    dense = dtype == "f32"
    assert out.strides == (dense_strides if dense else reversed_strides)(values.shape, axes, 4)
    same(image.to_numpy_native(), flipped)
    torch = pytest.importorskip("torch", reason="PyTorch is not installed")
    tensor = image.to_torch()
    same(tensor.numpy(), flipped if slope == 1.0 else expected)
    assert tensor.is_contiguous()
    assert torch.equal(image.to_torch_with_dtype_and_device(dtype=torch.float32), torch.from_numpy(expected))


# ---- Resampling what a flip or a quarter turn leaves ----

def as_made(image):
    """The same voxels in a new column-major image with the same header fields that matter here."""
    return quarn.NiftiImage(np.asfortranarray(image.to_numpy()), affine=image.affine)


RESAMPLINGS = [
    ("spacing, trilinear", lambda img: img.resample((1.5, 0.8, 2.0))),
    ("spacing, nearest", lambda img: img.resample((1.5, 0.8, 2.0), method="nearest")),
    ("down, trilinear", lambda img: img.resample((2.5, 1.9, 3.1))),
    ("down, nearest", lambda img: img.resample((2.5, 1.9, 3.1), method="nearest")),
    ("up, trilinear", lambda img: img.resample((0.6, 0.7, 0.4))),
    ("up, nearest", lambda img: img.resample((0.6, 0.7, 0.4), method="nearest")),
    ("shape, trilinear", lambda img: img.resample_to_shape((40, 23, 17))),
    ("eager pipeline", lambda img: quarn.TransformPipeline(lazy=False).resample_to_spacing((0.7, 1.3, 1.1)).apply(img)),
    ("lazy pipeline", lambda img: quarn.TransformPipeline().resample_to_spacing((0.7, 1.3, 1.1)).apply(img)),
    ("eager pipeline, down", lambda img: quarn.TransformPipeline(lazy=False).resample_to_spacing((2.5,) * 3).apply(img)),
    ("lazy pipeline, down", lambda img: quarn.TransformPipeline().resample_to_spacing((2.5,) * 3).apply(img)),
    ("lazy pipeline, up", lambda img: quarn.TransformPipeline().resample_to_spacing((0.6,) * 3).apply(img)),
]
# How each layout is made, and the axis it leaves fastest in memory. Odd numbers of quarter turns trade the two
# axes' places: a turn in (0, 2) leaves the image row-major, further turns reach the other axis orders.
LAYOUTS = {
    "flip 0": ([], 0), "flip 1": ([], 0), "flip 2": ([], 0), "flip 1 2": ([], 0), "flip 0 1 2": ([], 0),
    "quarter turn 0 1": ([(0, 1)], 1), "quarter turn 1 2": ([(1, 2)], 0), "quarter turn 0 2": ([(0, 2)], 2),
    "quarter turns 0 2, 0 1": ([(0, 2), (0, 1)], 2), "quarter turns 0 2, 1 2": ([(0, 2), (1, 2)], 1),
    "signed zeros, quarter turn 0 2": ([(0, 2)], 2), "scaled int16 flipped": ([], 0),
    "scaled int16, quarter turn 0 2": ([(0, 2)], 2),
}


def odd_turn(image, plane):
    """`image` turned by an odd number of quarters in `plane`."""
    turns = (quarn.random_rotate_90(image, plane, seed=seed) for seed in range(64))
    return next(turned for turned in turns if turned.shape != image.shape)


@pytest.mark.parametrize("name, resample", RESAMPLINGS, ids=[r[0] for r in RESAMPLINGS])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_resampling_reads_reversed_and_turned_voxels_by_position(tmp_path, name, resample, layout):
    rng = np.random.default_rng(9)
    planes, fastest = LAYOUTS[layout]
    if layout.startswith("scaled int16"):
        values = rng.integers(-3000, 3000, size=(33, 26, 19), dtype=np.int16)
        path = tmp_path / "s.nii.gz"
        path.write_bytes(gzip.compress(nifti1_file(values, "i16", slope=0.25, inter=7.0), compresslevel=1))
        image = quarn.load(str(path))
    elif layout.startswith("signed zeros"):
        # Sums of zeros keep or lose their sign by the order they are added in.
        values = np.where(rng.random((33, 26, 19)) < 0.7, np.float32(-0.0), np.float32(0.0)).astype(np.float32)
        image = quarn.NiftiImage(values, affine=np.diag([1.0, 1.5, 0.7, 1.0]))
    else:
        values = rng.standard_normal((33, 26, 19)).astype(np.float32)
        values.flat[::97] = np.resize(np.array([np.nan, np.inf, -0.0], np.float32), values.flat[::97].size)
        image = quarn.NiftiImage(values, affine=np.diag([1.0, 1.5, 0.7, 1.0]))
    for plane in planes:
        image = odd_turn(image, plane)
    if "flip" in layout:
        image = image.flip([0, 2] if layout.startswith("scaled") else [int(a) for a in layout.split()[1:]])
    # The layout made is the one meant.
    strides = [abs(s) for s in image.to_numpy_native().strides]
    assert strides.index(min(strides)) == fastest
    got, want = resample(image), resample(as_made(image))
    assert got.shape == want.shape and got.dtype == want.dtype
    assert np.array_equal(got.to_numpy().view(np.uint32), want.to_numpy().view(np.uint32))
    assert np.array_equal(np.asarray(got.affine), np.asarray(want.affine))
