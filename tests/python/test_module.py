"""Module initialisation, registration order, text signatures and the argument layer's errors."""
import inspect
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quarn
from quarn import _quarn

# The module's public order: the four classes, then the 41 functions.
PUBLIC_ORDER = [
    "NiftiImage", "TrainingDataLoader", "FastLoader", "TransformPipeline",
    "z_normalization", "rescale_intensity", "clamp", "crop_or_pad", "resample", "reorient", "load",
    "load_cached", "load_to_torch", "clear_decompression_cache", "set_cache_size", "save_mgzip", "load_mgzip",
    "convert_to_mgzip", "is_mgzip", "save_jvol", "convert_to_jvol", "load_jvol_downsampled", "load_jvol",
    "load_jvol_cached", "clear_jvol_cache", "set_jvol_cache_size", "convert_jvol_to_nii",
    "load_jvol_via_mmap_cache", "load_multi", "load_image_label_pair", "load_cropped", "load_resampled",
    "load_cropped_to_torch", "load_cropped_to_jax", "load_label_aware_cropped", "compute_crop_regions",
    "compute_random_spatial_crops", "compute_center_crop", "random_flip", "random_gaussian_noise",
    "random_intensity_scale", "random_intensity_shift", "random_rotate_90", "random_gamma", "random_augment",
]


def test_all_lists_exports_in_public_order():
    # Equality, not inclusion: a name missing from the module must fail here.
    assert list(_quarn.__all__) == PUBLIC_ORDER
    assert quarn.__all__ == PUBLIC_ORDER
    assert sorted(name for name in dir(_quarn) if not name.startswith("__")) == sorted(PUBLIC_ORDER)
    assert sorted(name for name in dir(quarn) if not name.startswith("_")) == sorted(PUBLIC_ORDER)
    for name in PUBLIC_ORDER:
        assert getattr(quarn, name) is getattr(_quarn, name)


# Each class's methods and properties in declaration order, and its special methods.
CLASS_MEMBERS = {
    "NiftiImage": (
        ["to_numpy", "can_zero_copy", "to_torch", "to_jax", "to_torch_with_dtype_and_device",
         "to_jax_with_dtype_and_device", "to_numpy_native", "save", "with_dtype", "resample", "resample_to_shape",
         "reorient", "z_normalize", "rescale", "clamp", "crop_or_pad", "flip", "is_materialized", "materialize"],
        ["shape", "ndim", "dtype", "spacing", "affine", "orientation", "data"],
        {"__new__", "__repr__"},
    ),
    "TrainingDataLoader": (["next_patch", "reset", "stats"], [], {"__new__", "__iter__", "__next__", "__len__"}),
    "FastLoader": ([], ["patch_shape"], {"__new__", "__iter__", "__next__", "__len__"}),
    "TransformPipeline": (
        ["z_normalize", "rescale", "clamp", "resample_to_spacing", "resample_to_shape", "flip", "set_lazy", "apply"],
        [],
        {"__new__", "__repr__"},
    ),
}


@pytest.mark.parametrize("name", CLASS_MEMBERS)
def test_class_members_in_public_order(name):
    methods, properties, special = CLASS_MEMBERS[name]
    members = vars(getattr(_quarn, name))
    assert [m for m, value in members.items() if not m.startswith("__") and callable(value)] == methods
    assert [m for m, value in members.items() if inspect.isgetsetdescriptor(value)] == properties
    assert {m for m in members if m.startswith("__")} == special | {"__doc__", "__module__"}


def test_module_has_nothing_else():
    public = {name for name in vars(_quarn) if not name.startswith("__")}
    assert public == set(_quarn.__all__)
    assert not hasattr(_quarn, "MmapContainer")
    assert not hasattr(_quarn, "__version__")
    assert _quarn.__doc__ == ""


def test_reimport_gives_the_same_module():
    first = sys.modules.pop("quarn._quarn")
    try:
        import importlib
        again = importlib.import_module("quarn._quarn")
        assert again is first
    finally:
        sys.modules["quarn._quarn"] = first


# What a sub-interpreter's import of the extension prints: the ImportError's text, or that it was admitted.
SUB_INTERPRETER_IMPORT = """
import os
try:
    import quarn._quarn
except ImportError as error:
    os.write(1, f"refused: {type(error).__name__}: {error}\\n".encode())
else:
    os.write(1, b"admitted\\n")
"""

# How a sub-interpreter is made: "legacy" (Py_NewInterpreter, which loads single-phase modules on every version,
# so quarn's own check refuses) through _testcapi; "isolated" through the sub-interpreter module of the version
# (_xxsubinterpreters, _interpreters from 3.13), whose interpreters refuse single-phase modules themselves from 3.12.
SUB_INTERPRETERS = {
    "legacy": ("_testcapi", "interpreters.run_in_subinterp(code)"),
    "isolated": ("_interpreters" if sys.version_info >= (3, 13) else "_xxsubinterpreters",
                 "sub = interpreters.create(); interpreters.run_string(sub, code); interpreters.destroy(sub)"),
}
QUARN_REFUSAL = ("quarn._quarn does not support sub-interpreters: it can be imported only by the first interpreter "
                 "that loaded it in this process")


@pytest.mark.parametrize("kind", SUB_INTERPRETERS)
def test_second_interpreter_is_refused(kind):
    module, run = SUB_INTERPRETERS[kind]
    pytest.importorskip(module, reason=f"this CPython has no {module} to make a sub-interpreter with")
    script = textwrap.dedent(f"""
        import quarn
        import numpy
        import {module} as interpreters
        code = {SUB_INTERPRETER_IMPORT!r}
        {run}
        # The first interpreter keeps a working module.
        print(quarn.NiftiImage(numpy.ones((2, 3, 4), numpy.float32)).shape, flush=True)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    refusal, main = out.splitlines()
    assert main == "[2, 3, 4]"
    if kind == "isolated" and sys.version_info >= (3, 12):
        assert refusal == "refused: ImportError: module quarn._quarn does not support loading in subinterpreters"
    else:
        assert refusal == f"refused: ImportError: {QUARN_REFUSAL}"


def test_import_needs_no_static_tls_and_follows_a_library_that_took_it(preload_library):
    """An import after a library that took most of glibc's room for static TLS (static_tls.c)."""
    if shutil.which("readelf") is not None:
        dynamic = subprocess.run(["readelf", "-d", _quarn.__file__], capture_output=True, text=True, check=True)
        assert "STATIC_TLS" not in dynamic.stdout
    library = preload_library("static_tls")
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import ctypes
        ctypes.CDLL({library!r}).touch_taken
        import numpy as np
        import quarn
        print(quarn.NiftiImage(np.zeros((2, 2, 2), np.float32)).shape)
    """)], capture_output=True, text=True, timeout=60)
    assert (child.returncode, child.stdout) == (0, "[2, 2, 2]\n"), child.stderr


def test_classes_report_builtins():
    cls = _quarn.NiftiImage
    assert cls.__module__ == "builtins"
    assert cls.__name__ == "NiftiImage"
    assert repr(cls) == "<class 'builtins.NiftiImage'>"
    assert cls.__text_signature__ == "(data, affine=None)"
    assert cls.__doc__.startswith("A NIfTI image with header metadata and voxel data.\n\n"
                                  "Supports method chaining for transform operations.\n\nExample:\n")


@pytest.mark.parametrize("function, signature", [
    ("load", "(path)"),
    ("load_cached", "(path)"),
    ("set_cache_size", "(max_entries)"),
    ("clear_decompression_cache", "()"),
])
def test_function_signatures(function, signature):
    f = getattr(_quarn, function)
    assert str(inspect.signature(f)) == signature
    assert f.__module__ == "quarn._quarn"
    assert f.__self__ is _quarn


@pytest.mark.parametrize("method, signature", [
    ("to_numpy", "(copy=True)"), ("can_zero_copy", "()"), ("to_numpy_native", "()"), ("save", "(path)"),
    ("with_dtype", "(dtype)"), ("is_materialized", "()"), ("materialize", "()"),
])
def test_method_signatures(method, signature):
    image = quarn.NiftiImage(np.zeros((2, 2, 2), np.float32))
    assert str(inspect.signature(getattr(image, method))) == signature


def test_docstrings_of_this_module():
    assert _quarn.load.__doc__.startswith("Load a NIfTI image from file.\n\n"
                                          "Supports both .nii and .nii.gz formats with automatic detection.")
    image_type = _quarn.NiftiImage
    assert image_type.shape.__doc__ == "Image shape as (depth, height, width)."
    assert image_type.orientation.__doc__ == 'Image orientation code (e.g., "RAS", "LPS").'
    assert image_type.data.__doc__ == ("Raw voxel data as a numpy array (float32).\n\n"
                                       "Always returns a copy of the data. For zero-copy access, use "
                                       "to_numpy(copy=False).")
    assert image_type.can_zero_copy.__doc__ == ("Check if zero-copy numpy access is possible.\n\n"
                                                "Returns True if to_numpy(copy=False) would succeed.")
    assert image_type.to_numpy.__doc__.startswith("Get image data as numpy array (float32).")


IMAGE = quarn.NiftiImage(np.zeros((2, 3, 4), np.float32))
ARRAY = np.zeros((2, 3, 4), np.float32)

# (call, exception type, exact message or prefix ending in "...")
ARGUMENT_ERRORS = [
    (lambda: quarn.load(), TypeError, "load() missing 1 required positional argument: 'path'"),
    (lambda: quarn.load("a", "b"), TypeError, "load() takes 1 positional arguments but 2 were given"),
    (lambda: quarn.load(5), TypeError, "argument 'path': ..."),
    (lambda: quarn.load(path="x", bogus=1), TypeError, "load() got an unexpected keyword argument 'bogus'"),
    (lambda: quarn.load("x", path="y"), TypeError, "load() got multiple values for argument 'path'"),
    (lambda: IMAGE.to_numpy(True, False), TypeError,
     "NiftiImage.to_numpy() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: IMAGE.to_numpy(copy=1), TypeError, "argument 'copy': ..."),
    (lambda: IMAGE.to_numpy(copy=None), TypeError, "argument 'copy': ..."),
    (lambda: IMAGE.with_dtype(None), TypeError, "argument 'dtype': ..."),
    (lambda: IMAGE.with_dtype(), TypeError, "NiftiImage.with_dtype() missing 1 required positional argument: 'dtype'"),
    (lambda: IMAGE.save(b"x.nii"), TypeError, "argument 'path': ..."),
    (lambda: quarn.set_cache_size(1.5), TypeError, "argument 'max_entries': ..."),
    (lambda: quarn.set_cache_size("3"), TypeError, "argument 'max_entries': ..."),
    (lambda: quarn.set_cache_size(-1), OverflowError, None),
    (lambda: quarn.set_cache_size(2 ** 64), OverflowError, None),
    (lambda: quarn.NiftiImage(), TypeError, "NiftiImage.__new__() missing 1 required positional argument: 'data'"),
    (lambda: quarn.NiftiImage(ARRAY, None, 1), TypeError,
     "NiftiImage.__new__() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: quarn.NiftiImage(ARRAY.astype(np.float64)), TypeError, "argument 'data': ..."),
    (lambda: quarn.NiftiImage(ARRAY.astype(np.int16)), TypeError, "argument 'data': ..."),
    (lambda: quarn.NiftiImage(ARRAY.astype(">f4")), TypeError, "argument 'data': ..."),
    (lambda: quarn.NiftiImage(ARRAY.tolist()), TypeError, "argument 'data': ..."),
    (lambda: quarn.NiftiImage(ARRAY, affine=[[1, 0, 0, 0]] * 3), ValueError, "expected a sequence of length 4 (got 3)"),
    (lambda: quarn.NiftiImage(ARRAY, affine=[[1, 0, 0]] * 4), ValueError, "expected a sequence of length 4 (got 3)"),
    (lambda: quarn.NiftiImage(ARRAY, affine="abcd"), TypeError, "argument 'affine': ..."),
    (lambda: quarn.NiftiImage(ARRAY, affine=5), TypeError, "argument 'affine': ..."),
    (lambda: quarn.NiftiImage(ARRAY, affine=[[1, 0, 0, "x"]] * 4), TypeError, "argument 'affine': ..."),
    (lambda: IMAGE.can_zero_copy(1), TypeError, None),
    (lambda: quarn.clear_decompression_cache(1), TypeError, None),
    # A lone surrogate that escapes no byte: no file name is spelled so (one like "\udc80" names the byte 0x80).
    (lambda: quarn.load("\ud800"), UnicodeEncodeError, None),
]


@pytest.mark.parametrize("call, error, message", ARGUMENT_ERRORS)
def test_argument_errors(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    text = str(raised.value)
    if message is None:
        return
    if message.endswith("..."):
        assert text.startswith(message[:-3]) and len(text) > len(message) - 3
        assert not text.startswith(message[:-3] + "argument '")  # prefixed once only
    else:
        assert text == message


def test_numpy_bool_is_a_bool():
    assert IMAGE.to_numpy(copy=np.bool_(True)).shape == (2, 3, 4)


def test_keyword_arguments():
    assert IMAGE.to_numpy(copy=True).shape == (2, 3, 4)
    assert quarn.NiftiImage(data=ARRAY, affine=np.eye(4)).shape == [2, 3, 4]
