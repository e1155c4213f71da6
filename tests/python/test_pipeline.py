"""TransformPipeline from Python: builders, eager steps against the module functions, lazy against eager, errors, threads."""
import threading
import time

import numpy as np
import pytest

import quarn
from conftest import nifti1_file

STATS_NOT_FINITE = "configuration error: z-normalization statistics are not finite (input contains NaN or infinity)"


def volume(shape=(20, 16, 12), seed=0, affine=None):
    rng = np.random.default_rng(seed)
    data = rng.normal(100.0, 30.0, size=shape).astype(np.float32)
    return quarn.NiftiImage(data, affine=affine) if affine is not None else quarn.NiftiImage(data)


def pipeline(*steps, lazy=True):
    """A pipeline built from (method name, args...) tuples."""
    p = quarn.TransformPipeline(lazy=lazy)
    for name, *args in steps:
        p = getattr(p, name)(*args)
    return p


# ---- The class -------------------------------------------------------------------------------

def test_class_docstrings_and_signatures():
    cls = quarn.TransformPipeline
    assert cls.__text_signature__ == "(lazy=True)"
    assert cls.__doc__.splitlines()[:3] == [
        "Composable transform pipeline with lazy evaluation.", "",
        "Build transformation chains that are optimized and applied efficiently."]
    assert "Example:" in cls.__doc__
    summaries = {
        "z_normalize": ("($self)", "Add z-score normalization (zero mean, unit variance)."),
        "rescale": ("($self, out_min, out_max)", "Add intensity rescaling to range [out_min, out_max]."),
        "clamp": ("($self, min, max)", "Add intensity clamping to range [min, max]."),
        "resample_to_spacing": ("($self, spacing)", "Add resampling to target voxel spacing."),
        "resample_to_shape": ("($self, shape)", "Add resampling to target shape."),
        "flip": ("($self, axes)", "Add flip along specified axes."),
        "set_lazy": ("($self, lazy)", "Enable or disable lazy evaluation."),
        "apply": ("($self, image)", "Apply pipeline to an image."),
    }
    for name, (signature, summary) in summaries.items():
        method = getattr(cls, name)
        assert method.__text_signature__ == signature
        doc = method.__doc__
        assert doc.splitlines()[0] == summary
        returns = "Transformed NiftiImage" if name == "apply" else "Self for method chaining"
        assert f"Returns:\n    {returns}" in doc
    assert cls.apply.__doc__.endswith("Raises:\n    ValueError: If pipeline fails to apply")
    assert "    out_min: Minimum output value\n    out_max: Maximum output value" in cls.rescale.__doc__


def test_builders_and_set_lazy_return_the_pipeline_itself():
    p = quarn.TransformPipeline()
    chained = [p.z_normalize(), p.rescale(0, 1), p.clamp(0, 1), p.resample_to_spacing([1, 1, 1]),
               p.resample_to_shape([4, 4, 4]), p.flip([0]), p.set_lazy(False)]
    assert all(c is p for c in chained)


@pytest.mark.parametrize("build", [
    lambda: quarn.TransformPipeline(),
    lambda: quarn.TransformPipeline(lazy=False).z_normalize().clamp(-1, 1),
    lambda: quarn.TransformPipeline().resample_to_shape([2, 2, 2]).flip([1]).rescale(0, 1),
])
def test_repr_is_fixed(build):
    assert repr(build()) == "TransformPipeline(...)"


# ---- Argument errors -------------------------------------------------------------------------

@pytest.mark.parametrize("call, error, message", [
    (lambda p: p.rescale("a", 1), TypeError, "argument 'out_min': "),
    (lambda p: p.rescale(0), TypeError,
     "TransformPipeline.rescale() missing 1 required positional argument: 'out_max'"),
    (lambda p: p.clamp(0, None), TypeError, "argument 'max': "),
    (lambda p: p.clamp(0, 1, 2), TypeError,
     "TransformPipeline.clamp() takes 2 positional arguments but 3 were given"),
    (lambda p: p.resample_to_shape([64, 64]), ValueError, "expected a sequence of length 3 (got 2)"),
    (lambda p: p.resample_to_shape([-1, 64, 64]), OverflowError, ""),
    (lambda p: p.resample_to_shape([64, 64, 1.5]), TypeError, "argument 'shape': "),
    (lambda p: p.resample_to_spacing([1, 1, 1, 1]), ValueError, "expected a sequence of length 3 (got 4)"),
    (lambda p: p.resample_to_spacing(1.0), TypeError, "argument 'spacing': "),
    (lambda p: p.flip("01"), TypeError, "argument 'axes': "),
    (lambda p: p.flip([-1]), OverflowError, ""),
    (lambda p: p.set_lazy(1), TypeError, "argument 'lazy': "),
    (lambda p: p.z_normalize(1), TypeError, ""),
    (lambda p: p.apply(np.zeros((2, 2, 2), np.float32)), TypeError, "argument 'image': "),
    (lambda p: p.apply(), TypeError, "TransformPipeline.apply() missing 1 required positional argument: 'image'"),
    (lambda p: p.flip(axes=[0], bad=1), TypeError,
     "TransformPipeline.flip() got an unexpected keyword argument 'bad'"),
])
def test_argument_errors_leave_the_pipeline_unchanged(call, error, message):
    p = quarn.TransformPipeline().clamp(-1, 1)
    with pytest.raises(error) as raised:
        call(p)
    assert str(raised.value).startswith(message)
    # Still the one clamp step: the input comes back clamped and unscaled.
    out = p.apply(quarn.NiftiImage(np.full((2, 2, 2), 5, np.float32)))
    np.testing.assert_array_equal(out.to_numpy(), np.ones((2, 2, 2), np.float32))


def test_constructor_argument():
    with pytest.raises(TypeError, match="^argument 'lazy': "):
        quarn.TransformPipeline(lazy="yes")
    with pytest.raises(TypeError, match="unexpected keyword argument 'eager'"):
        quarn.TransformPipeline(eager=True)
    assert quarn.TransformPipeline(np.bool_(False)).apply(volume()) is not None


# ---- Eager steps are the module functions ----------------------------------------------------

@pytest.mark.parametrize("step, reference", [
    (("z_normalize",), lambda img: quarn.z_normalization(img)),
    (("rescale", -1.0, 0.1), lambda img: quarn.rescale_intensity(img, (-1.0, np.float32(0.1)))),
    (("clamp", 80.0, 120.5), lambda img: quarn.clamp(img, 80.0, 120.5)),
    (("resample_to_spacing", [2.0, 0.75, 1.5]), lambda img: quarn.resample(img, (2.0, 0.75, 1.5))),
    (("resample_to_shape", [7, 33, 12]), lambda img: img.resample_to_shape([7, 33, 12])),
    (("flip", [2, 0]), lambda img: img.flip([0, 2])),
])
def test_each_eager_step_is_its_module_function(step, reference, write_nifti):
    stored = np.random.default_rng(3).integers(-500, 1500, size=(20, 16, 12)).astype(np.int16)
    for image in (volume(), quarn.load(write_nifti("i16.nii", nifti1_file(stored, "i16", slope=0.5)))):
        got = pipeline(step, lazy=False).apply(image)
        want = reference(image)
        assert (got.shape, got.dtype, got.spacing) == (want.shape, want.dtype, want.spacing)
        np.testing.assert_array_equal(got.affine, want.affine)
        np.testing.assert_array_equal(got.to_numpy_native(), want.to_numpy_native())


def test_rescale_bounds_are_single_precision():
    image = quarn.NiftiImage(np.arange(8, dtype=np.float32).reshape(2, 2, 2))
    out = pipeline(("rescale", 0.1, 1.0), lazy=False).apply(image).to_numpy()
    assert out.min() == np.float32(0.1)


# ---- Lazy against eager ----------------------------------------------------------------------

# Chains whose lazy result equals the eager one voxel for voxel: the fused pass computes the same
# statistics and the same single rounding as z_normalize, and merged or single resamplings go through
# the same separable kernel and header rewrite.
SAME_IN_BOTH_MODES = [
    [("z_normalize",)],
    [("z_normalize",), ("clamp", -1.0, 1.0)],
    [("clamp", 90.0, 110.0)],
    [("clamp", 0.0, 100.0), ("z_normalize",)],
    [("clamp", -1.0, 1.0), ("clamp", -5.0, 5.0)],
    [("z_normalize",), ("rescale", 0.0, 1.0), ("clamp", 0.2, 0.8)],
    [("resample_to_shape", [10, 8, 6])],
    [("resample_to_spacing", [1.5, 0.5, 2.0])],
    [("flip", [0, 1]), ("resample_to_shape", [9, 9, 9])],
    [("resample_to_shape", [10, 8, 6]), ("z_normalize",), ("resample_to_shape", [5, 4, 3])],
    [("z_normalize",), ("clamp", -2.0, 2.0), ("flip", [2]), ("rescale", -1.0, 1.0)],
]


@pytest.mark.parametrize("steps", SAME_IN_BOTH_MODES)
@pytest.mark.parametrize("layout", ["column-major", "flipped"])
def test_lazy_equals_eager(steps, layout):
    image = volume()
    if layout == "flipped":
        # Reversed strides: every reader must go by logical position.
        image = image.flip([0, 2])
    lazy = pipeline(*steps).apply(image)
    eager = pipeline(*steps, lazy=False).apply(image)
    assert (lazy.shape, lazy.dtype) == (eager.shape, eager.dtype)
    np.testing.assert_array_equal(lazy.affine, eager.affine)
    np.testing.assert_array_equal(lazy.to_numpy(), eager.to_numpy())


def test_layouts_give_one_result():
    base = volume(seed=5)
    flipped_twice = base.flip([1]).flip([1])
    reoriented = base.reorient("LPS").reorient("RAS")  # the same voxels through a permuted copy
    chain = [("flip", [1]), ("z_normalize",), ("clamp", -1.5, 1.5), ("resample_to_shape", [13, 11, 7])]
    want = pipeline(*chain).apply(base).to_numpy()
    for image in (flipped_twice, reoriented):
        np.testing.assert_array_equal(image.to_numpy(), base.to_numpy())
        np.testing.assert_array_equal(pipeline(*chain).apply(image).to_numpy(), want)


def test_fused_pass_matches_numpy():
    image = volume(seed=2)
    x = image.to_numpy().astype(np.float64)
    out = pipeline(("z_normalize",), ("clamp", -1.0, 1.0)).apply(image)
    assert out.dtype == "f32"
    np.testing.assert_allclose(out.to_numpy(), np.clip((x - x.mean()) / x.std(), -1, 1), atol=2e-6)


def test_adjacent_resamplings_merge_into_one():
    # Lazily one resampling from 16^3 straight to 16^3 (the identity); eagerly through 8^3 and back.
    image = volume((16, 16, 16), seed=1)
    chain = [("resample_to_shape", [8, 8, 8]), ("resample_to_spacing", [1.0, 1.0, 1.0])]
    lazy = pipeline(*chain).apply(image)
    eager = pipeline(*chain, lazy=False).apply(image)
    assert lazy.shape == eager.shape == [16, 16, 16]
    np.testing.assert_array_equal(lazy.to_numpy(), image.to_numpy())
    assert not np.array_equal(eager.to_numpy(), image.to_numpy())
    np.testing.assert_array_equal(lazy.affine, image.affine)


def test_lazy_clamp_bounds_scaled_values_and_returns_float32(write_nifti):
    """An intended difference: lazily, a fused clamp works on the scaled values and gives float32;
    eagerly, clamp keeps int16 with its slope and bounds the stored values."""
    stored = np.array([-4, 0, 1, 3, 7, 9, 12, 40], np.int16).reshape(2, 2, 2)
    image = quarn.load(write_nifti("s.nii", nifti1_file(stored, "i16", slope=2.0)))
    lazy = pipeline(("clamp", 0.0, 10.0)).apply(image)
    eager = pipeline(("clamp", 0.0, 10.0), lazy=False).apply(image)
    assert (lazy.dtype, eager.dtype) == ("f32", "i16")
    np.testing.assert_array_equal(lazy.to_numpy(), np.clip(stored * 2.0, 0, 10))
    np.testing.assert_array_equal(eager.to_numpy(), np.clip(stored, 0, 10) * 2.0)
    # Not fused (a flip comes first): the lazy clamp is the eager one.
    flipped = pipeline(("flip", [0]), ("clamp", 0.0, 10.0)).apply(image)
    assert flipped.dtype == "i16"
    np.testing.assert_array_equal(flipped.to_numpy(), (np.clip(stored, 0, 10) * 2.0)[::-1])


def test_lazy_z_normalize_uses_scaled_values(write_nifti):
    """An intended difference: the fused z-score is taken of the scaled float32 values, the eager
    one of the stored values; with a positive slope the two agree to float32 rounding."""
    stored = np.random.default_rng(4).integers(-3000, 3000, size=(9, 8, 7)).astype(np.int16)
    image = quarn.load(write_nifti("z.nii", nifti1_file(stored, "i16", slope=0.37, inter=12.0)))
    lazy = pipeline(("z_normalize",)).apply(image).to_numpy()
    eager = pipeline(("z_normalize",), lazy=False).apply(image).to_numpy()
    np.testing.assert_allclose(lazy, eager, rtol=0, atol=2e-6)


def test_lazy_spacing_length_can_differ_by_one_voxel():
    """An intended difference: the lazy length divides by target / current spacing, the eager one
    multiplies by current / target; near a half they round apart (2 voxels of 3 mm to 0.8 mm)."""
    image = quarn.NiftiImage(np.ones((2, 3, 3), np.float32), affine=np.diag([3.0, 1.0, 1.0, 1.0]))
    lazy = pipeline(("resample_to_spacing", [0.8, 1.0, 1.0])).apply(image)
    eager = pipeline(("resample_to_spacing", [0.8, 1.0, 1.0]), lazy=False).apply(image)
    assert (lazy.shape, eager.shape) == ([7, 3, 3], [8, 3, 3])


def test_rescale_runs_at_once_between_flushes():
    image = volume(seed=9)
    chain = [("z_normalize",), ("clamp", -1.0, 1.0), ("rescale", 0.0, 255.0), ("clamp", 10.0, 200.0)]
    lazy = pipeline(*chain).apply(image).to_numpy()
    np.testing.assert_array_equal(lazy, pipeline(*chain, lazy=False).apply(image).to_numpy())
    assert lazy.min() == 10.0 and lazy.max() == 200.0


@pytest.mark.parametrize("axes, reversed_axes", [([0, 0], (0,)), ([5], ()), ([8], ()), ([2, 1, 9], (1, 2))])
def test_flip_axes_set_a_mask(axes, reversed_axes):
    image = volume((4, 3, 2))
    want = image.to_numpy()
    for axis in reversed_axes:
        want = np.flip(want, axis)
    for lazy in (True, False):
        np.testing.assert_array_equal(pipeline(("flip", axes), lazy=lazy).apply(image).to_numpy(), want)


@pytest.mark.parametrize("lazy", [True, False])
def test_empty_pipeline_copies(lazy, write_nifti):
    stored = np.arange(24, dtype=np.int16).reshape(4, 3, 2)
    image = quarn.load(write_nifti("e.nii", nifti1_file(stored, "i16", slope=3.0)))
    out = quarn.TransformPipeline(lazy=lazy).apply(image)
    assert out is not image
    assert (out.dtype, out.shape) == ("i16", [4, 3, 2])
    np.testing.assert_array_equal(out.to_numpy(), stored * 3.0)


# ---- Errors at apply -------------------------------------------------------------------------

@pytest.mark.parametrize("lazy", [True, False])
@pytest.mark.parametrize("steps, image, error, message", [
    ([("clamp", 5, 1)], lambda: volume(), ValueError,
     "configuration error: clamp requires min <= max, got min = 5, max = 1"),
    ([("z_normalize",), ("clamp", np.nan, 1)], lambda: volume(), ValueError,
     "configuration error: clamp requires min <= max, got min = NaN, max = 1"),
    ([("resample_to_shape", [4, 4, 4])], lambda: quarn.NiftiImage(np.zeros((3, 3, 3, 2), np.float32)), ValueError,
     "invalid dimensions: resampling requires a 3D image, got 4 dimensions"),
    ([("resample_to_shape", [4, 0, 4])], lambda: volume(), ValueError,
     "invalid dimensions: Target shape dimension 1 cannot be 0"),
    ([("resample_to_spacing", [1, -2, 1])], lambda: volume(), ValueError,
     "invalid dimensions: Target spacing must be > 0, got -2 for dimension 1"),
    ([("z_normalize",), ("clamp", -1, 1)], lambda: quarn.NiftiImage(np.full((2, 2, 2), np.nan, np.float32)),
     ValueError, STATS_NOT_FINITE),
    ([("flip", [2])], lambda: volume(), None, None),
])
def test_apply_errors_in_both_modes(steps, image, error, message, lazy):
    p = pipeline(*steps, lazy=lazy)
    if error is None:
        p.apply(image())
        return
    with pytest.raises(error) as raised:
        p.apply(image())
    assert str(raised.value) == message


@pytest.mark.parametrize("lazy", [True, False])
def test_output_too_large_is_a_memory_error(lazy):
    p = pipeline(("clamp", -1, 1), ("resample_to_shape", [2 ** 40, 2 ** 40, 2 ** 40]), lazy=lazy)
    with pytest.raises(MemoryError, match="does not fit in memory"):
        p.apply(volume((2, 2, 2)))


# ---- Threads ---------------------------------------------------------------------------------

def test_builders_during_apply_get_the_borrow_error():
    # Eager resamplings of a 96^3 volume keep apply running with the lock released. The changes tried
    # meanwhile leave the voxels alone when they do get in (before or after the apply holds the
    # pipeline): set_lazy(False) keeps the mode and flip([]) adds a copy.
    image = volume((96, 96, 96))
    p = pipeline(*[("resample_to_shape", [96 + k, 96, 96 - k]) for k in range(1, 7)], lazy=False)
    want = p.apply(image).to_numpy()
    refused = []
    # Applies until a change got the lock during one, however many that takes; the deadline is a fail-safe.
    deadline = time.monotonic() + 60
    while not refused and time.monotonic() < deadline:
        results = []
        worker = threading.Thread(target=lambda: results.append(p.apply(image)))
        worker.start()
        while worker.is_alive():
            for change in (lambda: p.set_lazy(False), lambda: p.flip([])):
                try:
                    change()
                except RuntimeError as e:
                    refused.append(str(e))
        worker.join()
        np.testing.assert_array_equal(results[0].to_numpy(), want)
    assert refused and set(refused) == {"Already borrowed"}


def test_concurrent_applies_share_the_pipeline_and_the_image():
    image = volume((48, 40, 32))
    p = pipeline(("z_normalize",), ("clamp", -1, 1), ("resample_to_shape", [30, 30, 30]))
    want = p.apply(image).to_numpy()
    results = [None] * 4

    def run(i):
        results[i] = p.apply(image).to_numpy()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        np.testing.assert_array_equal(r, want)
