"""Random augmentations against a NumPy re-implementation fed by an independent ChaCha/PCG32 stream."""
import inspect
import math

import numpy as np
import pytest

import quarn
from chacha_reference import M64, Stream, chacha_blocks, gaussian_noise, powf, words
from conftest import nifti1_file


def image_of(values):
    return quarn.NiftiImage(np.asarray(values, np.float32))


def volume(shape=(9, 7, 5), seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32) * 3


def bits_equal(a, b):
    a, b = np.asarray(a, np.float32), np.asarray(b, np.float32)
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


def test_reference_generator_matches_rfc8439_block_vector():
    # RFC 8439 2.3.2: key 00..1f, block count 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00; the nonce's
    # first word is our counter's high half, the rest our stream number.
    key = [int.from_bytes(bytes(range(i, i + 4)), "little") for i in range(0, 32, 4)]
    block = chacha_blocks(key, 0x0900000000000001, 1, 20, words14_15=(0x4A000000, 0))[0]
    assert block.tolist() == [
        0xE4E7F110, 0x15593BD1, 0x1FDD0F50, 0xC47120A3, 0xC7F4D1C7, 0x0368C033, 0x9AAA2204, 0x4E6CD4C3,
        0x466482D2, 0x09AA9F07, 0x05D7C214, 0xA2028BD9, 0xD19C12B5, 0xB94E16DE, 0xE883D0CB, 0x4E3C50A2]


# ---- Intensity scale and shift ----

@pytest.mark.parametrize("seed", [0, 1, 2**64 - 1])
@pytest.mark.parametrize("value_range", [0.1, 0.0, 2.5])
def test_scale_and_shift_draw_one_value_on_the_symmetric_range(seed, value_range):
    x = volume()
    v = Stream(seed).uniform_closed(-value_range, value_range)
    scaled = quarn.random_intensity_scale(image_of(x), scale_range=value_range, seed=seed)
    shifted = quarn.random_intensity_shift(image_of(x), value_range, seed)
    assert bits_equal(scaled.to_numpy(), x * (v + np.float32(1)))
    assert bits_equal(shifted.to_numpy(), x + v)
    assert scaled.dtype == shifted.dtype == "f32"


def test_scaled_integer_input_becomes_float32_with_its_scaling_applied(tmp_path):
    stored = np.arange(60, dtype=np.int16).reshape(3, 4, 5) - 20
    path = tmp_path / "scaled.nii"
    path.write_bytes(nifti1_file(stored, "i16", slope=0.5, inter=2.0))
    x = stored.astype(np.float32) * np.float32(0.5) + np.float32(2.0)
    out = quarn.random_intensity_shift(quarn.load(str(path)), 0.2, seed=4)
    assert out.dtype == "f32"
    assert bits_equal(out.to_numpy(), x + Stream(4).uniform_closed(-0.2, 0.2))
    out.save(str(tmp_path / "out.nii"))
    assert bits_equal(quarn.load(str(tmp_path / "out.nii")).to_numpy(), out.to_numpy())


# ---- Gaussian noise ----

@pytest.mark.parametrize("shape", [(8, 8, 8), (64, 16, 8), (64, 16, 8, 1), (8193, 1, 1)])
def test_noise_matches_the_per_block_box_muller_reference(shape):
    # 8192 voxels are one block; 8193 put the last voxel in block 1 (seed base + 1).
    x = volume(shape, seed=3)
    out = quarn.random_gaussian_noise(image_of(x), std=0.3, seed=2**64 - 1)  # block 1 wraps to seed 0
    want = gaussian_noise(x.ravel(order="F"), 0.3, 2**64 - 1).reshape(shape, order="F")
    assert bits_equal(out.to_numpy(), want)


def test_noise_field_follows_logical_position_in_any_layout():
    x = volume((40, 30, 9))
    want = quarn.random_gaussian_noise(image_of(x), 0.5, 9).to_numpy()
    for layout in (np.ascontiguousarray(x), x[::-1, :, ::-1].copy()[::-1, :, ::-1]):
        assert bits_equal(quarn.random_gaussian_noise(quarn.NiftiImage(layout), 0.5, 9).to_numpy(), want)
    # A flipped image (reversed storage) still gets the noise of its logical positions.
    flipped = quarn.random_flip(image_of(x), [0], prob=1.0, seed=0)
    noisy = quarn.random_gaussian_noise(flipped, 0.5, 9).to_numpy()
    assert bits_equal(noisy, gaussian_noise(x[::-1].ravel(order="F"), 0.5, 9).reshape(x.shape, order="F"))


def test_noise_special_stds_and_unseeded_calls():
    x = volume()
    assert bits_equal(quarn.random_gaussian_noise(image_of(x), std=0.0, seed=1).to_numpy(), x)
    # A negative std negates the noise term: on a zero image the two fields are exact negatives.
    zeros = np.zeros_like(x)
    plus = quarn.random_gaussian_noise(image_of(zeros), 0.25, seed=5).to_numpy()
    minus = quarn.random_gaussian_noise(image_of(zeros), -0.25, seed=5).to_numpy()
    assert np.array_equal(plus, -minus) and np.any(plus != 0)
    a = quarn.random_gaussian_noise(image_of(x)).to_numpy()
    b = quarn.random_gaussian_noise(image_of(x)).to_numpy()
    assert not np.array_equal(a, b)
    assert np.all(np.abs(a - x) <= 0.1 * 6.7862)  # the largest radius, sqrt(-2 ln 1e-10)


# ---- Gamma ----

@pytest.mark.parametrize("gamma_range", [(0.7, 1.5), (1.0, 1.0), (0.5, 3.0)])
def test_gamma_powers_the_positive_part(gamma_range):
    x = volume()
    x[0, 0, :3] = [np.nan, -0.0, -2.0]
    gamma = Stream(21).uniform_closed(*gamma_range)
    out = quarn.random_gamma(image_of(x), gamma_range=gamma_range, seed=21)
    assert bits_equal(out.to_numpy(), powf(np.where(x > 0, x, np.float32(0)), gamma))
    if gamma_range == (1.0, 1.0):
        assert bits_equal(out.to_numpy(), np.where(x > 0, x, np.float32(0)))


def test_gamma_default_range():
    x = np.abs(volume())
    out = quarn.random_gamma(image_of(x), seed=8).to_numpy()
    assert bits_equal(out, powf(x, Stream(8).uniform_closed(0.7, 1.5)))


# ---- Flips ----

@pytest.mark.parametrize("seed", range(6))
def test_flip_draws_one_probability_per_listed_axis(seed):
    x = volume()
    axes = [2, 0, 1, 0]
    s = Stream(seed)
    chosen = [a for a in axes if np.float32(0.4) > s.unit()]
    want = x
    for a in chosen:
        want = np.flip(want, a)
    out = quarn.random_flip(image_of(x), axes, prob=0.4, seed=seed)
    assert np.array_equal(out.to_numpy(), want)


def test_flip_certain_and_impossible_and_repeated():
    x = volume()
    assert np.array_equal(quarn.random_flip(image_of(x), [0, 1, 2], prob=1.0).to_numpy(), x[::-1, ::-1, ::-1])
    assert np.array_equal(quarn.random_flip(image_of(x), [0, 1, 2], prob=0.0).to_numpy(), x)
    assert np.array_equal(quarn.random_flip(image_of(x), [0, 0], prob=1.0).to_numpy(), x)
    assert np.array_equal(quarn.random_flip(image_of(x), []).to_numpy(), x)


def test_flip_keeps_element_type_scaling_and_affine(tmp_path):
    stored = np.arange(24, dtype=np.int16).reshape(2, 3, 4)
    path = tmp_path / "s.nii"
    path.write_bytes(nifti1_file(stored, "i16", slope=2.0, inter=1.0))
    image = quarn.load(str(path))
    out = quarn.random_flip(image, [1], prob=1.0, seed=0)
    assert out.dtype == "i16" and out.affine == image.affine
    assert np.array_equal(out.to_numpy(), stored[:, ::-1, :] * 2.0 + 1.0)


def image_2d(tmp_path, values):
    """A 2-D image: the constructor takes 3-D arrays only, so it is written as a file and loaded."""
    path = tmp_path / "plane.nii"
    path.write_bytes(nifti1_file(values, "f32"))
    return quarn.load(str(path))


def test_flip_axis_beyond_the_image_fails_only_when_chosen(tmp_path):
    x2 = np.arange(12, dtype=np.float32).reshape(3, 4)
    plane = image_2d(tmp_path, x2)
    outcomes = set()
    for seed in range(20):
        chosen = np.float32(0.5) > Stream(seed).unit()
        if chosen:
            with pytest.raises(ValueError, match=r"^invalid dimensions: Axis 2 out of bounds for image with 2 dimensions$"):
                quarn.random_flip(plane, [2], seed=seed)
        else:
            assert np.array_equal(quarn.random_flip(plane, [2], seed=seed).to_numpy(), x2)
        outcomes.add(bool(chosen))
    assert outcomes == {True, False}


# ---- Quarter turns ----

@pytest.mark.parametrize("axes", [(0, 1), (1, 0), (0, 2), (2, 1)])
@pytest.mark.parametrize("seed", range(8))
def test_rotate_90_matches_numpy_rot90(axes, seed):
    s = Stream(seed)
    while True:  # index_below(4): v is drawn again while its bit 61 is set; the count is v >> 62
        v = s.u64()
        if not (v >> 61) & 1:
            k = v >> 62
            break
    x = volume((4, 5, 6))
    out = quarn.random_rotate_90(image_of(x), axes, seed=seed)
    # One turn moves index j of axis a1 to index n - 1 - j of axis a0: np.rot90 from a1 towards a0.
    want = np.rot90(x, k, axes=(axes[1], axes[0]))
    assert np.array_equal(out.to_numpy(), want)
    assert out.shape == list(want.shape)


def test_rotate_90_moves_the_affine_with_the_voxels():
    # A voxel's world position is unchanged by the turn, for every count.
    x = volume((3, 4, 5))
    affine = np.array([[0.0, 2.0, 0.0, 10.0], [1.5, 0.0, 0.0, -4.0], [0.0, 0.0, 3.0, 7.0], [0, 0, 0, 1]])
    source = quarn.NiftiImage(x, affine.tolist())
    for seed in range(8):
        out = quarn.random_rotate_90(source, (0, 1), seed=seed)
        turned = out.to_numpy()
        new_affine = np.array(out.affine)
        for index in np.ndindex(*turned.shape):
            world = new_affine @ [*index, 1]
            src = np.linalg.solve(affine, world)[:3]
            assert np.allclose(src, np.round(src), atol=1e-4)
            assert turned[index] == x[tuple(int(round(c)) for c in src)]


def test_rotate_90_keeps_element_type(tmp_path):
    stored = np.arange(24, dtype=np.uint8).reshape(2, 3, 4)
    path = tmp_path / "u8.nii"
    path.write_bytes(nifti1_file(stored, "u8", slope=3.0))
    out = quarn.random_rotate_90(quarn.load(str(path)), (1, 2), seed=3)
    assert out.dtype == "u8"
    assert np.array_equal(out.to_numpy_native() * 3.0, out.to_numpy())


def test_rotate_90_axis_errors_only_when_turning():
    x = volume()
    results = {}
    for seed in range(12):
        try:
            quarn.random_rotate_90(image_of(x), (1, 1), seed=seed)
            results[seed] = "copy"
        except ValueError as e:
            assert str(e) == "invalid dimensions: Rotation axes must be different"
            results[seed] = "error"
    assert set(results.values()) == {"copy", "error"}
    # The same seed, the same outcome.
    for seed, outcome in results.items():
        if outcome == "error":
            with pytest.raises(ValueError, match="^invalid dimensions: Rotation axes \\(0, 5\\) out of bounds for 3D image$"):
                quarn.random_rotate_90(image_of(x), (0, 5), seed=seed)


# ---- The chain ----

@pytest.mark.parametrize("seed", [0, 7, 2**64 - 1])
def test_augment_is_the_four_steps_seeded_from_one_master(seed):
    x = volume((20, 30, 17))
    master = Stream(seed)
    s1, s2, s3, s4 = (master.u64() for _ in range(4))
    step = quarn.random_flip(image_of(x), [0, 1, 2], prob=0.5, seed=s1)
    step = quarn.random_intensity_scale(step, 0.1, s2)
    step = quarn.random_intensity_shift(step, 0.1, s3)
    step = quarn.random_gaussian_noise(step, 0.05, s4)
    out = quarn.random_augment(image_of(x), seed=seed)
    assert bits_equal(out.to_numpy(), step.to_numpy())
    assert bits_equal(quarn.random_augment(image_of(x), seed).to_numpy(), out.to_numpy())
    assert out.dtype == "f32"


def test_augment_of_a_2d_image_fails_when_the_flip_chooses_axis_2(tmp_path):
    plane = image_2d(tmp_path, np.ones((4, 5), np.float32))
    failures = 0
    for seed in range(10):
        s = Stream(Stream(seed).u64())
        chosen_2 = [np.float32(0.5) > s.unit() for _ in range(3)][2]
        if chosen_2:
            with pytest.raises(ValueError, match=r"^invalid dimensions: Axis 2 out of bounds for image with 2 dimensions$"):
                quarn.random_augment(plane, seed=seed)
            failures += 1
        else:
            assert quarn.random_augment(plane, seed=seed).shape == [4, 5]
    assert 0 < failures < 10


def test_unseeded_calls_differ():
    x = volume()
    for run in (lambda: quarn.random_augment(image_of(x)),
                lambda: quarn.random_intensity_scale(image_of(x), 0.5),
                lambda: quarn.random_gamma(image_of(np.abs(x)))):
        assert not np.array_equal(run().to_numpy(), run().to_numpy())


def test_inputs_are_never_modified():
    x = volume()
    image = image_of(x)
    for run in (quarn.random_augment, quarn.random_gaussian_noise, quarn.random_intensity_scale,
                quarn.random_intensity_shift, quarn.random_gamma):
        run(image, seed=3)
    quarn.random_flip(image, [0, 1, 2], prob=1.0)
    quarn.random_rotate_90(image, (0, 1), seed=1)
    assert bits_equal(image.to_numpy(), x)


# ---- Argument errors ----

@pytest.mark.parametrize("call, error, message", [
    (lambda img: quarn.random_flip(img, [0], prob=1.5), ValueError,
     "random_flip: probability must be between 0.0 and 1.0 (got 1.5)"),
    (lambda img: quarn.random_flip(img, [0], prob=1.1), ValueError,
     "random_flip: probability must be between 0.0 and 1.0 (got 1.100000023841858)"),
    (lambda img: quarn.random_flip(img, [0], prob=-0.5), ValueError,
     "random_flip: probability must be between 0.0 and 1.0 (got -0.5)"),
    (lambda img: quarn.random_flip(img, [0], prob=float("nan")), ValueError,
     "random_flip: probability must be finite (got NaN)"),
    (lambda img: quarn.random_flip(img, [0], prob=float("-inf")), ValueError,
     "random_flip: probability must be finite (got -inf)"),
    (lambda img: quarn.random_flip(img, [0, 3], prob=0.0), ValueError,
     "random_flip: axis 3 is out of range (must be 0, 1, or 2)"),
    (lambda img: quarn.random_gamma(img, (2, 1)), ValueError,
     "random_gamma: random_gamma requires 0 < gamma_min <= gamma_max, got (2, 1)"),
    (lambda img: quarn.random_gamma(img, (0, 1)), ValueError,
     "random_gamma: random_gamma requires 0 < gamma_min <= gamma_max, got (0, 1)"),
    (lambda img: quarn.random_gamma(img, (float("nan"), 1)), ValueError,
     "random_gamma: random_gamma requires 0 < gamma_min <= gamma_max, got (NaN, 1)"),
    (lambda img: quarn.random_gamma(img, (0.5, float("inf"))), ValueError,
     "random_gamma: random_gamma requires finite gamma bounds, got (0.5, inf)"),
    (lambda img: quarn.random_gamma(img, [0.5, 1.0]), TypeError, "argument 'gamma_range': "),
    (lambda img: quarn.random_gamma(img, (0.5, 1.0, 2.0)), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (lambda img: quarn.random_rotate_90(img, [0, 1]), TypeError, "argument 'axes': "),
    (lambda img: quarn.random_rotate_90(img, (0,)), ValueError,
     "expected tuple of length 2, but got tuple of length 1"),
    (lambda img: quarn.random_rotate_90(img, (0, -1)), OverflowError, None),
    (lambda img: quarn.random_gaussian_noise(img, std=float("nan")), ValueError,
     "random_gaussian_noise: random_gaussian_noise requires a finite std, got NaN"),
    (lambda img: quarn.random_gaussian_noise(img, std=float("inf")), ValueError,
     "random_gaussian_noise: random_gaussian_noise requires a finite std, got inf"),
    (lambda img: quarn.random_intensity_scale(img, -0.1), ValueError,
     "random_intensity_scale: random_intensity_scale requires a non-negative scale_range with a finite range "
     "[-scale_range, scale_range], got -0.1"),
    (lambda img: quarn.random_intensity_shift(img, float("nan")), ValueError,
     "random_intensity_shift: random_intensity_shift requires a non-negative shift_range with a finite range "
     "[-shift_range, shift_range], got NaN"),
    (lambda img: quarn.random_intensity_shift(img, 3e38), ValueError,
     "random_intensity_shift: random_intensity_shift requires a non-negative shift_range with a finite range "
     "[-shift_range, shift_range], got 3" + "0" * 38),
    (lambda img: quarn.random_flip(img, "012"), TypeError, "argument 'axes': "),
    (lambda img: quarn.random_flip(img, [0], seed=-1), OverflowError, None),
    (lambda img: quarn.random_augment(img, seed=2**64), OverflowError, None),
    (lambda img: quarn.random_intensity_scale("img"), TypeError, "argument 'image': "),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call(image_of(volume()))
    if message is not None:
        text = str(info.value)
        assert text.startswith(message) if message.endswith(": ") else text == message


FUNCTIONS = {
    "random_flip": "(image, axes, prob=None, seed=None)",
    "random_gaussian_noise": "(image, std=None, seed=None)",
    "random_intensity_scale": "(image, scale_range=None, seed=None)",
    "random_intensity_shift": "(image, shift_range=None, seed=None)",
    "random_rotate_90": "(image, axes, seed=None)",
    "random_gamma": "(image, gamma_range=None, seed=None)",
    "random_augment": "(image, seed=None)",
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_signatures_docs_and_registration_order(name):
    function = getattr(quarn._quarn, name)
    assert str(inspect.signature(function)) == FUNCTIONS[name]
    doc = function.__doc__
    assert "Returns:\n    Augmented image" in doc
    assert "seed: Optional random seed for reproducibility" in doc
    names = quarn._quarn.__all__
    assert names[-7:] == list(FUNCTIONS)
