"""The NiftiImage class: constructor, properties, repr, affine setter, borrows, load/save paths."""
import errno
import os
import threading
import time

import numpy as np
import pytest

import quarn


def base_values(shape=(4, 5, 6)):
    return np.arange(np.prod(shape), dtype=np.float32).reshape(shape) * 0.5 - 3


def layouts(values):
    """The same logical values held in different memory orders."""
    big = np.zeros((values.shape[0] * 2, values.shape[1] * 3, values.shape[2] + 1), np.float32)
    big[::2, 1::3, 1:] = values
    return {
        "C": np.ascontiguousarray(values),
        "F": np.asfortranarray(values),
        "reversed": np.ascontiguousarray(values[::-1, :, ::-1])[::-1, :, ::-1],
        "sliced": big[::2, 1::3, 1:],
        "transposed": np.ascontiguousarray(values.transpose(2, 0, 1)).transpose(1, 2, 0),
    }


@pytest.mark.parametrize("layout", ["C", "F", "reversed", "sliced", "transposed"])
def test_every_memory_order_gives_the_same_image(layout, tmp_path):
    values = base_values()
    array = layouts(values)[layout]
    assert np.array_equal(array, values)
    image = quarn.NiftiImage(array)
    assert np.array_equal(image.to_numpy(), values)
    image.save(str(tmp_path / "a.nii"))
    reference = quarn.NiftiImage(np.asfortranarray(values))
    reference.save(str(tmp_path / "b.nii"))
    assert (tmp_path / "a.nii").read_bytes() == (tmp_path / "b.nii").read_bytes()


@pytest.mark.parametrize("shape", [(37, 3, 70), (33, 2, 5, 65), (2, 3, 1, 4, 40), (1, 1, 1), (64, 1, 33)])
@pytest.mark.parametrize("order", ["C", "F", "A-sliced"])
def test_constructor_copies_any_shape(shape, order):
    values = np.random.default_rng(1).standard_normal(shape).astype(np.float32)
    array = {"C": np.ascontiguousarray(values), "F": np.asfortranarray(values),
             "A-sliced": np.repeat(values, 2, axis=-1)[..., ::2]}[order]
    out = quarn.NiftiImage(array).to_numpy()
    assert out.shape == shape and np.array_equal(out, values)
    # Column-major storage: the file order (axis 0 fastest) equals NumPy's Fortran order.
    assert np.array_equal(out.ravel(order="F"), values.ravel(order="F"))


def test_properties_of_a_new_image(tmp_path):
    values = base_values()
    image = quarn.NiftiImage(values)
    assert image.shape == [4, 5, 6] and isinstance(image.shape, list)
    assert image.ndim == 3
    assert image.dtype == "f32"
    assert image.spacing == [1.0, 1.0, 1.0]
    assert image.affine == np.eye(4).tolist()
    assert image.orientation == "RAS"
    assert image.is_materialized() is True
    assert image.can_zero_copy() is False
    assert repr(image) == "NiftiImage(shape=[4, 5, 6], dtype=f32, spacing=[1.0, 1.0, 1.0], orientation=RAS)"
    path = str(tmp_path / "x.nii")
    image.save(path)
    assert np.array_equal(quarn.load(path).to_numpy(), values)


def test_four_dimensional_image():
    image = quarn.NiftiImage(np.ones((10, 10, 10, 3), np.float32))
    assert image.ndim == 4
    assert image.shape == [10, 10, 10, 3]
    assert image.spacing == [1.0, 1.0, 1.0, 1.0]
    assert image.to_numpy().shape == (10, 10, 10, 3)


@pytest.mark.parametrize("shape, message", [
    ((4, 5), "Array must have at least 3 dimensions (D,H,W)"),
    ((70000, 1, 1), "Array dimension 0 (70000) exceeds maximum NIfTI dimension size (65535)"),
    ((70000, 2, 0), "Array dimension 2 cannot be 0"),
    ((2, 0, 2), "Array dimension 1 cannot be 0"),
    ((1,) * 8, "Array has 8 dimensions; a NIfTI image holds at most 7"),
])
def test_constructor_refuses_bad_shapes(shape, message):
    with pytest.raises(ValueError) as raised:
        quarn.NiftiImage(np.zeros(shape, np.float32))
    assert str(raised.value) == message


def test_affine_setter():
    image = quarn.NiftiImage(np.zeros((2, 2, 2), np.float32))
    image.affine = np.diag([2.0, 3.0, 4.0, 1.0]).tolist()
    assert image.spacing == [2.0, 3.0, 4.0]
    assert image.affine == np.diag([2.0, 3.0, 4.0, 1.0]).tolist()
    # Entries are single precision.
    image.affine = [[0.1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
    assert image.affine[0][0] == float(np.float32(0.1))
    assert image.affine[0][0] != 0.1
    # Row 3 is ignored.
    image.affine = [[1, 0, 0, 5], [0, 1, 0, 6], [0, 0, 1, 7], [9, 9, 9, 9]]
    assert image.affine[3] == [0.0, 0.0, 0.0, 1.0]
    assert [row[3] for row in image.affine[:3]] == [5.0, 6.0, 7.0]
    with pytest.raises(ValueError, match=r"^expected a sequence of length 4 \(got 3\)$"):
        image.affine = [[1, 0, 0, 0]] * 3
    with pytest.raises(TypeError, match=r"^argument 'affine': "):
        image.affine = 3
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del image.affine
    for name in ["shape", "ndim", "dtype", "spacing", "orientation", "data"]:
        with pytest.raises(AttributeError):
            setattr(image, name, 1)


@pytest.mark.parametrize("diagonal, expected", [
    ([1e-5, 0.5, 1e16], "[1e-5, 0.5, 1e16]"),
    ([2.0, 0.0001, 123456.5], "[2.0, 0.0001, 123456.5]"),
    ([0.1, 3.25, 1e15], "[0.1, 3.25, 1000000000000000.0]"),
])
def test_repr_spacing_forms(diagonal, expected):
    image = quarn.NiftiImage(np.zeros((2, 2, 2), np.float32))
    image.affine = np.diag(diagonal + [1.0]).tolist()
    assert repr(image) == f"NiftiImage(shape=[2, 2, 2], dtype=f32, spacing={expected}, orientation=RAS)"


@pytest.mark.parametrize("columns, expected", [
    ([[1, 0, 0], [0, 1, 0], [0, 0, 1]], "RAS"),
    ([[-1, 0, 0], [0, -1, 0], [0, 0, 1]], "LPS"),
    ([[0, 1, 0], [0, 0, 1], [1, 0, 0]], "ASR"),
    ([[1, 1, 0], [1, 0, 1], [0, -1, -1]], "ASI"),  # ties go to the later world axis
    ([[0, 0, 0], [0, 0, 0], [0, 0, 0]], "RAS"),    # degenerate columns by position
    ([[0.2, -0.9, 0.1], [0.9, 0.2, 0], [0, 0, -2]], "PRI"),
])
def test_orientation_from_affine(columns, expected):
    affine = np.eye(4)
    affine[:3, :3] = np.array(columns, dtype=float).T
    image = quarn.NiftiImage(np.zeros((2, 2, 2), np.float32), affine=affine.tolist())
    assert image.orientation == expected
    assert repr(image).endswith(f"orientation={expected})")


def test_affine_setter_refused_while_another_call_holds_the_image():
    # with_dtype converts with the interpreter lock released while it holds a shared borrow.
    image = quarn.NiftiImage(np.ones((256, 256, 128), np.float32))
    refused = None
    stop = threading.Event()

    def convert():
        deadline = time.monotonic() + 60  # a fail-safe for a setter that is never refused
        while not stop.is_set() and time.monotonic() < deadline:
            image.with_dtype("f64")

    # The worker converts until the setter has been refused, so the test waits for one conversion at most after that.
    worker = threading.Thread(target=convert)
    worker.start()
    while worker.is_alive():
        try:
            image.affine = np.eye(4).tolist()
        except RuntimeError as error:
            refused = str(error)
            break
    stop.set()
    worker.join()
    assert refused == "Already borrowed"
    image.affine = np.diag([2.0, 2.0, 2.0, 1.0]).tolist()  # free again afterwards
    assert image.spacing == [2.0, 2.0, 2.0]


def test_load_and_save_path_checks(tmp_path, monkeypatch):
    image = quarn.NiftiImage(np.zeros((2, 2, 2), np.float32))
    missing = str(tmp_path / "nope.nii")
    # The FileNotFoundErrors carry ENOENT and the file that was not found, as open() sets them.
    cases = [
        (lambda: quarn.load(""), ValueError, "load: file path cannot be empty", None),
        (lambda: quarn.load("a\0b"), ValueError, "load: file path cannot contain null bytes", None),
        (lambda: quarn.load(missing), FileNotFoundError, f"load: file not found: {missing}", missing),
        (lambda: quarn.load(str(tmp_path)), ValueError, f"load: path is not a file: {tmp_path}", None),
        (lambda: quarn.load_cached(missing), FileNotFoundError, f"load_cached: file not found: {missing}", missing),
        (lambda: image.save(""), ValueError, "save: file path cannot be empty", None),
        (lambda: image.save(str(tmp_path / "no" / "x.nii")), FileNotFoundError,
         f"save: parent directory does not exist: {tmp_path / 'no'}", str(tmp_path / "no")),
    ]
    os.symlink(missing, tmp_path / "dangling.nii")
    cases.append((lambda: quarn.load(str(tmp_path / "dangling.nii")), FileNotFoundError,
                  f"load: file not found: {tmp_path / 'dangling.nii'}", str(tmp_path / "dangling.nii")))
    for call, error, message, filename in cases:
        with pytest.raises(error) as raised:
            call()
        if filename is None:
            assert str(raised.value) == message
        else:
            assert (raised.value.errno, raised.value.strerror, raised.value.filename) == (errno.ENOENT, message,
                                                                                           filename)
    # A bare file name saves into the current directory.
    monkeypatch.chdir(tmp_path)
    image.save("bare.nii")
    assert quarn.load(str(tmp_path / "bare.nii")).shape == [2, 2, 2]


def test_load_failures_carry_the_context(tmp_path):
    bad = tmp_path / "bad.nii"
    bad.write_bytes(b"\0" * 400)
    with pytest.raises(ValueError, match=rf"^Failed to load {bad}: "):
        quarn.load(str(bad))
    truncated = tmp_path / "short.nii"
    quarn.NiftiImage(np.zeros((8, 8, 8), np.float32)).save(str(truncated))
    truncated.write_bytes(truncated.read_bytes()[:-1])
    with pytest.raises(OSError, match=rf"^Failed to load {truncated}: file truncated$"):
        quarn.load(str(truncated))
