"""PyTorch and JAX export: array choice and dtypes, zero-copy file pages, in-place writes, devices and errors."""
import inspect
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quarn
from quarn import _quarn
from conftest import DATATYPES, nifti1_file, write_file


@pytest.fixture
def torch():
    return pytest.importorskip("torch", reason="PyTorch is not installed")


@pytest.fixture
def jax():
    return pytest.importorskip("jax", reason="JAX is not installed")


def stored_values(dtype, shape=(3, 4, 5)):
    """Values for every stored type: small integers (exact in float16/bfloat16) of both signs."""
    values = np.arange(np.prod(shape)).reshape(shape) % 61 - 30
    if dtype.startswith("u"):
        values = np.abs(values)
    return values.astype(np.float64)


def bf16_bits(values):
    """bfloat16 patterns: the upper halves of float32 values (exact for these small integers)."""
    return (np.asarray(values, np.float32).view(np.uint32) >> 16).astype(np.uint16)


def file_of(dtype, values, **kw):
    if dtype == "bf16":
        return nifti1_file(None, dtype, raw_bits=bf16_bits(values), **kw)
    return nifti1_file(values.astype(DATATYPES[dtype][1]), dtype, **kw)


# Element types with a PyTorch dtype (attribute of torch); u16, u32 and u64 have none here.
TORCH_NAMES = {"u8": "uint8", "i8": "int8", "i16": "int16", "i32": "int32", "i64": "int64", "f32": "float32",
               "f64": "float64", "f16": "float16", "bf16": "bfloat16"}
# Stored types whose own array a tensor is made from (the half types go through float32).
KEPT_BY_TENSOR_PATH = {"u8", "i8", "i16", "i32", "i64", "f32", "f64"}


def torch_dtype(torch, name):
    return getattr(torch, TORCH_NAMES[name]) if name in TORCH_NAMES else torch.float32


# ---- PyTorch: dtypes and values ----

@pytest.mark.parametrize("dtype", list(DATATYPES))
@pytest.mark.parametrize("name", ["a.nii", "a.nii.gz"])
def test_torch_dtype_table(torch, write_nifti, dtype, name):
    values = stored_values(dtype)
    path = write_nifti(name, file_of(dtype, values))
    image = quarn.load(path)
    # to_torch converts to the stored type whenever PyTorch has one; the other entry points keep
    # the stored type only where the array itself is of it.
    expected_to_torch = torch_dtype(torch, dtype)
    expected_other = torch_dtype(torch, dtype) if dtype in KEPT_BY_TENSOR_PATH else torch.float32
    results = [
        (image.to_torch(), expected_to_torch),
        (image.to_torch_with_dtype_and_device(), expected_other),
        (quarn.load_to_torch(path), expected_other),
    ]
    for tensor, expected in results:
        assert tensor.dtype == expected
        assert tensor.device.type == "cpu"
        assert tuple(tensor.shape) == values.shape
        assert np.array_equal(tensor.double().numpy(), values)


def test_torch_half_types_and_requested_dtypes(torch, write_nifti):
    values = stored_values("f16")
    image = quarn.load(write_nifti("h.nii", file_of("f16", values)))
    assert image.to_torch().dtype == torch.float16
    assert image.to_torch_with_dtype_and_device().dtype == torch.float32
    assert image.to_torch_with_dtype_and_device(dtype=torch.float16).dtype == torch.float16
    assert image.to_torch_with_dtype_and_device(torch.float64, "cpu").dtype == torch.float64
    half = quarn.load_to_torch(write_nifti("f.nii", file_of("f32", values)), dtype=torch.bfloat16)
    assert half.dtype == torch.bfloat16 and np.array_equal(half.double().numpy(), values)
    # A dtype object PyTorch refuses: its own exception, unchanged.
    refused = object()
    with pytest.raises(TypeError) as own:
        torch.zeros(1).to(refused)
    with pytest.raises(TypeError) as raised:
        image.to_torch_with_dtype_and_device(dtype=refused)
    assert str(raised.value) == str(own.value)


@pytest.mark.parametrize("dtype", ["i16", "u16", "f32", "f16", "bf16", "i64"])
@pytest.mark.parametrize("name", ["a.nii", "a.nii.gz"])
def test_torch_scaled_images_give_float32_scaled_values(torch, write_nifti, dtype, name):
    values = stored_values(dtype)
    path = write_nifti(name, file_of(dtype, values, slope=2.0, inter=-1.5))
    expected = values.astype(np.float32) * np.float32(2.0) + np.float32(-1.5)
    image = quarn.load(path)
    for tensor in [image.to_torch(), image.to_torch_with_dtype_and_device(), quarn.load_to_torch(path)]:
        assert tensor.dtype == torch.float32
        assert np.array_equal(tensor.numpy(), expected)
    assert quarn.load_to_torch(path, torch.float64).dtype == torch.float64


def test_torch_unsigned_types_without_a_dtype_round_through_float32(torch, write_nifti):
    values = np.array([2**24 + 1, 2**32 - 1, 7, 0], np.uint32).reshape(1, 2, 2)
    image = quarn.load(write_nifti("u.nii", nifti1_file(values, "u32")))
    for tensor in [image.to_torch(), image.to_torch_with_dtype_and_device()]:
        assert tensor.dtype == torch.float32
        assert np.array_equal(tensor.numpy(), values.astype(np.float32))


# Labels past 2^24 do not survive float32; they must come back exact wherever the bytes lie.
LABELS = np.array([2**24 + 1, -(2**24 + 3), 2**31 - 1, 5, 0, -1, 123456789, 2**30 + 7], np.int32).reshape(2, 2, 2)


@pytest.mark.parametrize("name, endian, vox_offset", [
    ("be.nii", ">", 352),
    ("be.nii.gz", ">", 352),
    ("odd.nii", "<", 354),     # data start not a multiple of 4 in the map
    ("odd.nii.gz", "<", 354),  # nor in the decompressed buffer
])
def test_torch_int32_labels_survive_exactly(torch, write_nifti, name, endian, vox_offset):
    path = write_nifti(name, nifti1_file(LABELS, "i32", endian=endian, vox_offset=vox_offset))
    image = quarn.load(path)
    for tensor in [image.to_torch(), image.to_torch_with_dtype_and_device(), quarn.load_to_torch(path)]:
        assert tensor.dtype == torch.int32
        assert np.array_equal(tensor.numpy(), LABELS)


def test_torch_float64_keeps_every_bit_in_the_other_byte_order(torch, write_nifti):
    values = np.array([1 + 2**-40, -1e300, np.pi, 2**-1074], np.float64).reshape(1, 2, 2)
    path = write_nifti("d.nii", nifti1_file(values, "f64", endian=">"))
    tensor = quarn.load_to_torch(path)
    assert tensor.dtype == torch.float64 and np.array_equal(tensor.numpy(), values)


def test_torch_tensors_keep_the_file_order_of_axes(torch, write_nifti):
    values = stored_values("i16", (2, 3, 4))
    path = write_nifti("a.nii.gz", file_of("i16", values))
    tensor = quarn.load_to_torch(path)
    # Column-major like the file: axis 0 varies fastest.
    assert tensor.stride() == (1, 2, 6)
    four = stored_values("i16", (2, 3, 2, 2))
    assert np.array_equal(quarn.load_to_torch(write_nifti("b.nii", file_of("i16", four))).numpy(), four)


# ---- PyTorch: zero-copy file pages ----

def mappings_of(path):
    """(start, end, perms) of this process's mappings of `path`."""
    # Bytes: other tests of this process may map files whose names are not UTF-8.
    real = os.fsencode(os.path.realpath(path))
    found = []
    with open("/proc/self/maps", "rb") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and fields[5].strip() == real:
                start, end = (int(x, 16) for x in fields[0].split(b"-"))
                found.append((start, end, fields[1].decode()))
    return found


def private_file_pages(tensor, path):
    """Whether the tensor's memory is a private writable mapping of the file (no copy made)."""
    pointer = tensor.data_ptr()
    return any(start <= pointer < end and perms == "rw-p" for start, end, perms in mappings_of(path))


def test_torch_zero_copy_tensor_is_the_files_pages(torch, write_nifti):
    values = stored_values("f32", (16, 16, 8))
    path = write_nifti("f.nii", file_of("f32", values))
    image = quarn.load(path)
    assert image.can_zero_copy()
    for tensor in [image.to_torch(), image.to_torch_with_dtype_and_device(), quarn.load_to_torch(path)]:
        assert private_file_pages(tensor, path)
        assert tensor.dtype == torch.float32 and np.array_equal(tensor.numpy(), values)
        assert tensor.data_ptr() % 4096 == 352  # where the file's data start in its first page
        assert tensor.stride() == (1, 16, 256)
    # The tensor keeps the pages after the image and the file are gone.
    tensor = quarn.load_to_torch(path)
    del image
    os.remove(path)
    assert np.array_equal(tensor.numpy(), values)


@pytest.mark.parametrize("name, dtype, slope", [
    ("a.nii.gz", "f32", 1.0),
    ("a.nii", "f32", 2.0),
    ("a.nii", "i16", 1.0),
])
def test_torch_tensors_elsewhere_are_copies(torch, write_nifti, name, dtype, slope):
    path = write_nifti(name, file_of(dtype, stored_values(dtype), slope=slope))
    image = quarn.load(path)
    assert not image.can_zero_copy()
    for tensor in [image.to_torch(), quarn.load_to_torch(path)]:
        assert not any(start <= tensor.data_ptr() < end for start, end, _ in mappings_of(path))


def test_torch_tensor_of_a_replaced_file_is_a_copy_of_what_was_mapped(torch, write_nifti, tmp_path):
    values = stored_values("f32")
    path = write_nifti("f.nii", file_of("f32", values))
    image = quarn.load(path)
    other = write_nifti("other.nii", file_of("f32", values + 100))
    os.replace(other, path)
    tensor = image.to_torch()
    assert np.array_equal(tensor.numpy(), values)
    assert not private_file_pages(tensor, path)


# In-place writes run in one child process for all cases: a fault there fails the case that ran into
# it instead of ending the run. The child reports each case as one JSON line; should it die, the case
# it was running fails with its exit status and the cases after it run in a new child.
IN_PLACE_SCRIPT = textwrap.dedent("""
    import hashlib, json, sys, traceback
    import numpy as np
    import torch
    import quarn

    def run_case(path, entry):
        digest = lambda: hashlib.sha256(open(path, "rb").read()).hexdigest()
        before = digest()
        image = quarn.load(path)
        expected = image.to_numpy()
        view = image.to_numpy(copy=False) if image.can_zero_copy() else None
        make = {
            "to_torch": lambda: image.to_torch(),
            "to_torch_with_dtype_and_device": lambda: image.to_torch_with_dtype_and_device(device="cpu"),
            "load_to_torch": lambda: quarn.load_to_torch(path),
        }[entry]
        tensor, untouched = make(), make()
        tensor.add_(1)
        tensor[0] = 0
        tensor[-1, -1, -1] = 42
        assert tensor[0].abs().sum() == 0 and tensor[-1, -1, -1] == 42
        assert np.array_equal(untouched.double().numpy(), expected), "another tensor changed"
        assert np.array_equal(image.to_numpy(), expected), "the image changed"
        if view is not None:
            assert np.array_equal(view, expected), "the zero-copy view changed"
        assert np.array_equal(quarn.load(path).to_numpy(), expected), "a new load changed"
        del tensor, untouched, view, image
        assert digest() == before, "the file changed"

    for case, path, entry in json.loads(sys.stdin.read()):
        print(json.dumps({"start": case}), flush=True)
        try:
            run_case(path, entry)
            error = None
        except BaseException:
            error = traceback.format_exc()
        print(json.dumps({"case": case, "error": error}), flush=True)
""")

IN_PLACE_ENTRIES = ["to_torch", "to_torch_with_dtype_and_device", "load_to_torch"]
IN_PLACE_FILES = [
    ("f.nii", "f32", "<", 1.0),      # zero-copy pages of the file
    ("f.nii.gz", "f32", "<", 1.0),
    ("i.nii", "i16", "<", 1.0),
    ("be.nii", "i32", ">", 1.0),
    ("s.nii", "f32", "<", 2.0),
    ("h.nii", "f16", "<", 1.0),
]


def run_in_place_cases(cases):
    """Runs [case, path, entry] triples in as few children as possible; {case: None or error text}."""
    results = {}
    while cases:
        run = subprocess.run([sys.executable, "-c", IN_PLACE_SCRIPT], input=json.dumps(cases),
                             capture_output=True, text=True)
        started, reported = None, {}
        for line in run.stdout.splitlines():
            record = json.loads(line)
            if "start" in record:
                started = record["start"]
            else:
                reported[record["case"]] = record["error"]
        results.update(reported)
        if run.returncode == 0 and len(reported) == len(cases):
            break
        failure = f"child exit {run.returncode}: {run.stderr[-2000:]}"
        if started is None:  # nothing ran (an import failed): every case reports it
            results.update({case: f"failed before any case: {failure}" for case, _, _ in cases})
        elif started not in reported:  # died in this case; the cases after it run in a new child
            results[started] = f"died while running this case: {failure}"
        else:  # died after its last case: each case it ran may have caused that
            results.update({case: f"ran this case, then ended: {failure}" for case in reported})
        cases = [c for c in cases if c[0] not in results]
    return results


@pytest.fixture(scope="module")
def in_place_results(tmp_path_factory):
    pytest.importorskip("torch", reason="PyTorch is not installed")
    directory = tmp_path_factory.mktemp("in_place")
    cases = []
    for name, dtype, endian, slope in IN_PLACE_FILES:
        data = file_of(dtype, stored_values(dtype, (8, 8, 4)), endian=endian, slope=slope)
        path = write_file(directory, name, data)
        cases += [[f"{name}-{entry}", path, entry] for entry in IN_PLACE_ENTRIES]
    return run_in_place_cases(cases)


@pytest.mark.parametrize("entry", IN_PLACE_ENTRIES)
@pytest.mark.parametrize("name, dtype, endian, slope", IN_PLACE_FILES)
def test_torch_in_place_writes_leave_file_and_views_unchanged(in_place_results, entry, name, dtype, endian, slope):
    error = in_place_results[f"{name}-{entry}"]
    assert error is None, error


# ---- PyTorch: devices, arguments and errors ----

def test_torch_devices(torch, write_nifti):
    path = write_nifti("a.nii", file_of("i16", stored_values("i16")))
    image = quarn.load(path)
    assert image.to_torch_with_dtype_and_device(device=None).device.type == "cpu"
    assert quarn.load_to_torch(path, None, "cpu").device.type == "cpu"
    for device in ["cuda", "nonsense", ""]:
        try:
            torch.zeros(1).to(device)
            continue  # a machine with that device: nothing to compare
        except Exception as error:  # noqa: BLE001 - whatever PyTorch raises is what we must raise
            own = error
        for call in [lambda: image.to_torch_with_dtype_and_device(device=device),
                     lambda: quarn.load_to_torch(path, device=device)]:
            with pytest.raises(type(own)) as raised:
                call()
            assert str(raised.value) == str(own)


def test_torch_argument_errors(torch, write_nifti, tmp_path):
    image = quarn.NiftiImage(np.zeros((2, 2, 2), np.float32))
    with pytest.raises(TypeError, match="^argument 'device': "):
        image.to_torch_with_dtype_and_device(device=0)
    with pytest.raises(TypeError, match="^argument 'device': "):
        quarn.load_to_torch(str(tmp_path / "missing.nii"), device=None)  # arguments before the path
    with pytest.raises(TypeError, match="^argument 'path': "):
        quarn.load_to_torch(3)
    with pytest.raises(TypeError):
        image.to_torch(1)
    missing = str(tmp_path / "missing.nii")
    with pytest.raises(FileNotFoundError) as e:
        quarn.load_to_torch(missing)
    assert (e.value.strerror, e.value.filename) == (f"load_to_torch: file not found: {missing}", missing)
    with pytest.raises(ValueError, match=f"^load_to_torch: path is not a file: {tmp_path}$"):
        quarn.load_to_torch(str(tmp_path))
    with pytest.raises(ValueError, match="^load_to_torch: file path cannot be empty$"):
        quarn.load_to_torch("")
    with pytest.raises(ValueError, match="^load_to_torch: file path cannot contain null bytes$"):
        quarn.load_to_torch("a\0b")
    bad = write_nifti("bad.nii", b"\0" * 400)
    with pytest.raises(ValueError, match=f"^Failed to load {bad}: "):
        quarn.load_to_torch(bad)
    truncated = write_nifti("cut.nii", nifti1_file(stored_values("f32"), "f32")[:-4])
    with pytest.raises(IOError, match=f"^Failed to load {truncated}: "):
        quarn.load_to_torch(truncated)


def test_torch_missing_gives_the_import_error(monkeypatch, write_nifti, tmp_path):
    path = write_nifti("a.nii", file_of("f32", stored_values("f32")))
    image = quarn.load(path)
    monkeypatch.setitem(sys.modules, "torch", None)  # makes `import torch` raise ImportError
    for call in [image.to_torch, image.to_torch_with_dtype_and_device, lambda: quarn.load_to_torch(path)]:
        with pytest.raises(ImportError):
            call()
    # The file is checked first; and the image is still usable.
    with pytest.raises(FileNotFoundError):
        quarn.load_to_torch(str(tmp_path / "missing.nii"))
    assert np.array_equal(image.to_numpy(), stored_values("f32"))


# ---- JAX ----

@pytest.mark.parametrize("dtype", list(DATATYPES))
@pytest.mark.parametrize("name", ["a.nii", "a.nii.gz"])
def test_jax_dtype_table(jax, write_nifti, dtype, name):
    import jax.numpy as jnp
    values = stored_values(dtype)
    image = quarn.load(write_nifti(name, file_of(dtype, values)))
    # The stored type's own array, as JAX takes it (64-bit types narrow unless x64 is enabled).
    stored = np.float32 if dtype in ("f16", "bf16") else DATATYPES[dtype][1]
    expected = jnp.asarray(values.astype(stored))
    placed = image.to_jax_with_dtype_and_device()
    assert placed.dtype == expected.dtype
    assert placed.devices() == {jax.devices("cpu")[0]}
    assert np.array_equal(np.asarray(placed), values)
    plain = image.to_jax()
    assert plain.dtype == jnp.float32 and np.array_equal(np.asarray(plain), values)


@pytest.mark.parametrize("name", ["be.nii", "odd.nii.gz"])
def test_jax_int32_labels_survive_exactly(jax, write_nifti, name):
    import jax.numpy as jnp
    endian, offset = (">", 352) if name.startswith("be") else ("<", 354)
    image = quarn.load(write_nifti(name, nifti1_file(LABELS, "i32", endian=endian, vox_offset=offset)))
    out = image.to_jax_with_dtype_and_device()
    assert out.dtype == jnp.int32 and np.array_equal(np.asarray(out), LABELS)


def test_jax_scaling_casts_and_copies(jax, write_nifti):
    import jax.numpy as jnp
    values = stored_values("i16")
    scaled = quarn.load(write_nifti("s.nii.gz", file_of("i16", values, slope=2.0, inter=0.5)))
    expected = values.astype(np.float32) * 2 + np.float32(0.5)
    for out in [scaled.to_jax(), scaled.to_jax_with_dtype_and_device()]:
        assert out.dtype == jnp.float32 and np.array_equal(np.asarray(out), expected)
    path = write_nifti("f.nii", file_of("f32", stored_values("f32")))
    image = quarn.load(path)
    half = image.to_jax_with_dtype_and_device(dtype=jnp.float16)
    assert half.dtype == jnp.float16
    before = open(path, "rb").read()
    copied = image.to_jax()
    assert np.array_equal(np.asarray(copied), stored_values("f32"))
    # JAX arrays are copies: nothing done with them reaches the file or the image.
    del copied, half
    assert open(path, "rb").read() == before
    assert np.array_equal(image.to_numpy(copy=False), stored_values("f32"))


@pytest.mark.parametrize("device", ["CPU", "cpu:0", "tpu", "", "cu", " cpu"])
def test_jax_unsupported_device_strings(jax, device):
    image = quarn.NiftiImage(np.zeros((2, 2, 2), np.float32))
    message = f"Unsupported device: {device}. Use 'cpu', 'cuda', 'cuda:N', 'gpu', or 'gpu:N'"
    with pytest.raises(ValueError) as raised:
        image.to_jax_with_dtype_and_device(device=device)
    assert str(raised.value) == message


class RecordingDevices:
    """Stands in for jax.devices: records the kind asked for and the item taken, answers with a CPU device."""

    def __init__(self, jax):
        self.cpu = jax.devices("cpu")[0]
        self.calls = []

    def __call__(self, kind):
        recorder = self

        class Items:
            def __getitem__(self, index):
                recorder.calls.append((kind, index))
                return recorder.cpu
        return Items()


@pytest.mark.parametrize("device, kind, index", [
    (None, "cpu", 0), ("cpu", "cpu", 0),
    ("cuda", "gpu", 0), ("gpu", "gpu", 0), ("cuda:1", "gpu", 1), ("gpu:1", "gpu", 1), ("gpu:+3", "gpu", 3),
    ("cuda:abc", "gpu", 0), ("cuda:-1", "gpu", 0), ("cuda:", "gpu", 0), ("cuda:1x", "gpu", 0),
    ("cudafoo", "gpu", 0), ("gpufoo", "gpu", 0), ("cuda:18446744073709551615", "gpu", 18446744073709551615),
    ("cuda:18446744073709551616", "gpu", 0), ("gpu:++1", "gpu", 0),
])
def test_jax_device_strings_pick_the_device(jax, monkeypatch, device, kind, index):
    recorder = RecordingDevices(jax)
    monkeypatch.setattr(jax, "devices", recorder)
    image = quarn.NiftiImage(np.ones((2, 2, 2), np.float32))
    out = image.to_jax_with_dtype_and_device(device=device)
    assert recorder.calls == [(kind, index)]
    assert np.array_equal(np.asarray(out), np.ones((2, 2, 2)))


def test_jax_errors(jax, monkeypatch):
    image = quarn.NiftiImage(np.zeros((2, 2, 2), np.float32))
    with pytest.raises(TypeError, match="^argument 'device': "):
        image.to_jax_with_dtype_and_device(device=0)
    with pytest.raises(TypeError):
        image.to_jax(None)
    # Without a GPU backend, JAX's own error for the device lookup comes through unchanged.
    try:
        jax.devices("gpu")
    except Exception as error:  # noqa: BLE001
        with pytest.raises(type(error)):
            image.to_jax_with_dtype_and_device(device="cuda")
    monkeypatch.setitem(sys.modules, "jax", None)
    with pytest.raises(ImportError):
        image.to_jax_with_dtype_and_device(device="CPU")  # the import comes before the device check
    monkeypatch.setitem(sys.modules, "jax.numpy", None)
    with pytest.raises(ImportError):
        image.to_jax()


# ---- Signatures ----

@pytest.mark.parametrize("method, signature, first_line", [
    ("to_torch", "()", "Get image data as a torch tensor."),
    ("to_jax", "()", "Get image data as a JAX array."),
    ("to_torch_with_dtype_and_device", "(dtype=None, device=None)",
     "Convert to PyTorch tensor with the given dtype and device placement."),
    ("to_jax_with_dtype_and_device", "(dtype=None, device=None)",
     "Convert to JAX array with the given dtype and device placement."),
])
def test_method_signatures_and_docstrings(method, signature, first_line):
    bound = getattr(quarn.NiftiImage(np.zeros((2, 2, 2), np.float32)), method)
    assert str(inspect.signature(bound)) == signature
    assert bound.__doc__.startswith(first_line)


def test_load_to_torch_signature_and_place():
    assert str(inspect.signature(_quarn.load_to_torch)) == "(path, dtype=None, device='cpu')"
    assert _quarn.load_to_torch.__doc__.startswith("Load a NIfTI image directly to a PyTorch tensor.")
    exported = list(_quarn.__all__)
    assert exported.index("load_to_torch") == exported.index("load_cached") + 1
