"""Datatype names and NiftiImage.with_dtype: matching, rounding, saturation and scaling."""
import numpy as np
import pytest

import quarn
from conftest import nifti1_file

LONG_AND_SHORT = [
    ("uint8", "u8"), ("int8", "i8"), ("int16", "i16"), ("uint16", "u16"), ("int32", "i32"), ("uint32", "u32"),
    ("int64", "i64"), ("uint64", "u64"), ("float16", "f16"), ("bfloat16", "bf16"), ("float32", "f32"),
    ("float64", "f64"),
]
UNSUPPORTED = ("Unsupported dtype '{}'. Use: float32, float64, float16, bfloat16, int8, uint8, int16, uint16, "
               "int32, uint32, int64, uint64")


def image_of(values):
    return quarn.NiftiImage(np.asarray(values, np.float32).reshape(-1, 1, 1))


@pytest.mark.parametrize("long_name, short_name", LONG_AND_SHORT)
def test_every_name_in_any_case(long_name, short_name):
    image = image_of([1, 2, 3])
    for name in [long_name, short_name, long_name.upper(), short_name.upper(), long_name.capitalize()]:
        assert image.with_dtype(name).dtype == short_name


@pytest.mark.parametrize("name", [" f32", "f32 ", "float", "double", "half", "", "FLOAT", "int", "ｆ32"])
def test_unknown_names_are_refused_quoting_the_text(name):
    with pytest.raises(ValueError) as raised:
        image_of([1]).with_dtype(name)
    assert str(raised.value) == UNSUPPORTED.format(name)


def test_receiver_is_unchanged():
    image = image_of([1.5, -2.5])
    converted = image.with_dtype("int8")
    assert converted.dtype == "i8" and image.dtype == "f32"
    assert np.array_equal(image.to_numpy().ravel(), [1.5, -2.5])
    assert converted is not image


def round_half_away(x):
    return np.sign(x) * np.floor(np.abs(x) + 0.5)


SPECIAL = [-1.5, -0.5, 0.5, 1.5, 2.5, -2.5, 0.49999997, 126.5, 127.5, -128.5, 255.5, 300.0, -300.0,
           70000.0, -70000.0, 3e9, -3e9, 1e19, -1e19, 1e30, np.inf, -np.inf, np.nan]


@pytest.mark.parametrize("name, np_dtype", [
    ("u8", np.uint8), ("i8", np.int8), ("i16", np.int16), ("u16", np.uint16), ("i32", np.int32),
    ("u32", np.uint32), ("i64", np.int64), ("u64", np.uint64),
])
def test_integer_targets_round_half_away_and_saturate(name, np_dtype):
    values = np.array(SPECIAL, np.float32)
    out = image_of(values).with_dtype(name).to_numpy_native().ravel()
    info = np.iinfo(np_dtype)
    wide = round_half_away(values.astype(np.float64))
    expected = []
    for v in wide:
        if np.isnan(v):
            expected.append(0)
        else:
            expected.append(int(min(max(v, info.min), info.max)))
    assert out.dtype == np_dtype
    assert out.tolist() == expected


def test_float_targets():
    values = np.array([1.0, 1 / 3, 65520.0, 1e-8, -np.inf, np.nan], np.float32)
    image = image_of(values)
    f16 = image.with_dtype("float16").to_numpy_native().ravel()
    with np.errstate(over="ignore"):
        reference = values.astype(np.float16).astype(np.float32)
    assert np.array_equal(f16, reference, equal_nan=True)
    f64 = image.with_dtype("F64").to_numpy_native().ravel()
    assert f64.dtype == np.float64
    assert np.array_equal(f64, values.astype(np.float64), equal_nan=True)
    bf16 = image.with_dtype("bf16").to_numpy_native().ravel()
    assert bf16[0] == 1.0 and np.isinf(bf16[4]) and np.isnan(bf16[5])
    assert abs(bf16[1] - 1 / 3) < 2 ** -8


def test_scaling_applies_before_conversion(write_nifti):
    stored = np.array([[[1, 2], [3, -4]]], np.int16)
    path = write_nifti("a.nii", nifti1_file(stored, "i16", endian=">", slope=2.0, inter=0.5))
    image = quarn.load(path)
    for name, expected in [("f32", stored * 2.0 + 0.5), ("i32", round_half_away(stored * 2.0 + 0.5))]:
        converted = image.with_dtype(name)
        assert np.array_equal(converted.to_numpy_native(), expected)
        # The result is unscaled, so its float export equals its stored values.
        assert np.array_equal(converted.to_numpy(), expected.astype(np.float32))


def test_str_subclasses_are_lowered_by_str_itself():
    class Shouting(str):
        def lower(self):
            return "not a dtype"

    assert image_of([1]).with_dtype(Shouting("F32")).dtype == "f32"
    with pytest.raises(ValueError) as raised:
        image_of([1]).with_dtype(Shouting("Half"))
    assert str(raised.value) == UNSUPPORTED.format("Half")
