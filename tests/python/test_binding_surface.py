"""The public surface pinned: every function's, method's and property's signature and docstring, and what
bad-argument calls raise, compared against binding_surface.json.

binding_surface.json pins the public surface. It was written once from a build of the bindings as they
stood, by `python tests/python/test_binding_surface.py --write` (run from outside the source tree, with
quarn installed); write it again only for a deliberate change of the surface, and review its diff.
"""
import json
import pathlib
import sys
import tempfile

import numpy as np
import pytest

import quarn
import quarn._quarn as native

SURFACE_FILE = pathlib.Path(__file__).with_name("binding_surface.json")
CLASSES = ("NiftiImage", "TrainingDataLoader", "FastLoader", "TransformPipeline")


def public_callables():
    """(qualified name, object) of every module function, class and class method, in a stable order."""
    entries = []
    for name in sorted(n for n in dir(native) if not n.startswith("_")):
        entries.append((name, getattr(native, name)))
    for cls_name in CLASSES:
        cls = getattr(native, cls_name)
        for attr, value in cls.__dict__.items():
            if attr.startswith("__"):
                continue
            entries.append((f"{cls_name}.{attr}", getattr(cls, attr)))
    return entries


def describe(value):
    return {"text_signature": getattr(value, "__text_signature__", None), "doc": getattr(value, "__doc__", None)}


def text_surface():
    return {name: describe(value) for name, value in public_callables()}


# ---- Bad-argument calls ----------------------------------------------------------------------------

def make_world(tmp):
    """Small files and objects every call can be given as its valid arguments."""
    tmp = pathlib.Path(tmp)
    values = np.arange(4 * 4 * 4, dtype=np.float32).reshape(4, 4, 4)
    image = quarn.NiftiImage(values)
    nii = tmp / "volume.nii"
    image.save(str(nii))
    gz = tmp / "volume.nii.gz"
    image.save(str(gz))
    jvol = tmp / "volume.jvol"
    quarn.save_jvol(image, str(jvol))
    mgz = tmp / "volume.nii.mgz"
    quarn.save_mgzip(image, str(mgz))
    (tmp / "cache").mkdir()
    common = {
        "image": image, "axes": [0], "prob": 0.5, "seed": 1, "std": 0.1, "scale_range": 0.1,
        "shift_range": 0.1, "gamma_range": (0.7, 1.5), "path": str(nii), "crop_offset": [0, 0, 0],
        "crop_shape": [2, 2, 2], "output_shape": [2, 2, 2], "target_spacing": (1.0, 1.0, 1.0),
        "target_orientation": "RAS", "output_offset": [0, 0, 0], "dtype": "float32", "device": "cpu",
        "image_path": str(nii), "label_path": str(nii), "patch_size": [2, 2, 2], "pos_neg_ratio": 1.0,
        "min_pos_samples": 1, "num_samples": 2, "allow_smaller": True, "copy": True, "data": values,
        "affine": np.eye(4), "out_min": 0.0, "out_max": 1.0, "min": 0.0, "max": 1.0,
        "output_range": (0.0, 1.0), "min_value": 0.0, "max_value": 1.0, "max_entries": 10,
        "output": str(tmp / "out.jvol"), "quality": 60, "lossless": False, "input_path": str(nii),
        "output_path": str(tmp / "out.nii"), "factor": 2, "jvol_path": str(jvol), "cache_dir": str(tmp / "cache"),
        "volumes": [str(gz)], "patch_shape": [2, 2, 2], "prefetch": 2, "workers": 1, "shuffle": False,
        "mgzip_threads": 1, "patches_per_volume": 1, "patch_overlap": [0, 0, 0], "randomize": False,
        "cache_size": 4, "files": [{"path": str(nii)}], "crop_start": [0, 0, 0], "crop_size": [2, 2, 2],
        "reference_index": 0, "use_cache": False, "num_threads": 1, "spacing": [1.0, 1.0, 1.0],
        "shape": [2, 2, 2], "lazy": True, "method": "nearest", "orientation": "RAS", "target_shape": [4, 4, 4],
    }
    # Parameters whose valid value differs by function.
    overrides = {
        "random_rotate_90": {"axes": (0, 1)},
        "NiftiImage.save": {"path": str(tmp / "saved.nii")},
        "save_mgzip": {"path": str(tmp / "saved.nii.mgz")},
        "load_mgzip": {"path": str(mgz)},
        "convert_to_mgzip": {"output_path": str(tmp / "converted.nii.mgz")},
        "convert_to_jvol": {"output_path": str(tmp / "converted.jvol")},
        "load_jvol": {"path": str(jvol)},
        "load_jvol_cached": {"path": str(jvol)},
        "load_jvol_downsampled": {"path": str(jvol)},
        # The framework conversions fail on the path before importing PyTorch or JAX.
        "load_to_torch": {"path": str(tmp / "missing.nii")},
        "load_cropped_to_torch": {"path": str(tmp / "missing.nii")},
        "load_cropped_to_jax": {"path": str(tmp / "missing.nii")},
    }
    receivers = {
        "NiftiImage": image,
        "TransformPipeline": quarn.TransformPipeline(),
        "TrainingDataLoader": quarn.TrainingDataLoader([str(gz)], [2, 2, 2], 1, [0, 0, 0], False),
        "FastLoader": quarn.FastLoader([str(gz)], [2, 2, 2], workers=1),
    }
    return {"tmp": str(tmp), "common": common, "overrides": overrides, "receivers": receivers}


# Parameter cases that would reach PyTorch or JAX, whose own messages depend on the installed versions.
REACHES_FRAMEWORK = {
    ("NiftiImage.to_torch_with_dtype_and_device", "dtype"),
    ("NiftiImage.to_torch_with_dtype_and_device", "device", "None"),
    ("NiftiImage.to_jax_with_dtype_and_device", "dtype"),
    ("NiftiImage.to_jax_with_dtype_and_device", "device", "None"),
}


def parameters(signature):
    """The parameter names and whether each has a default, from a text signature."""
    inner = signature[signature.index("(") + 1:signature.rindex(")")]
    params = []
    for part in (p.strip() for p in inner.split(",")):
        if part and part != "$self":
            name, _, default = part.partition("=")
            params.append((name, bool(default)))
    return params


def call_cases(world):
    """(case id, qualified name, positional args, keyword args) of each bad-argument call."""
    cases = []
    for name, value in public_callables():
        signature = getattr(value, "__text_signature__", None)
        if signature is None or not callable(value):
            continue
        params = parameters(signature)
        required = [p for p, has_default in params if not has_default]
        values = dict(world["common"], **world["overrides"].get(name, {}))
        if required:
            cases.append((f"{name}:missing", name, [], {}))
        cases.append((f"{name}:unknown-keyword", name, [], {"no_such_argument": 1}))
        cases.append((f"{name}:too-many", name, [None] * (len(params) + 1), {}))
        if params:
            first = params[0][0]
            cases.append((f"{name}:twice", name, [values[first]], {first: values[first]}))
        for i, (param, has_default) in enumerate(params):
            for kind, bad in (("None", None), ("object", object())):
                if (name, param) in REACHES_FRAMEWORK or (name, param, kind) in REACHES_FRAMEWORK:
                    continue
                args = [values[p] for p, _ in params[:i]] + [bad]
                args += [values[p] for p, d in params[i + 1:] if not d]
                cases.append((f"{name}:{param}={kind}", name, args, {}))
    return cases


def run_case(world, name, args, kwargs):
    """[exception type, message] of the call, or None when it returned."""
    if "." in name:
        cls_name, method = name.split(".", 1)
        target = getattr(world["receivers"][cls_name], method)
    else:
        target = getattr(native, name)
    try:
        target(*args, **kwargs)
    except Exception as error:  # every outcome is recorded
        return [type(error).__name__, str(error).replace(world["tmp"], "<tmp>")]
    return None


def call_surface(world):
    return {case_id: run_case(world, name, args, kwargs) for case_id, name, args, kwargs in call_cases(world)}


# ---- Tests ---------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def expected():
    return json.loads(SURFACE_FILE.read_text())


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    return make_world(tmp_path_factory.mktemp("surface"))


def test_public_names_are_those_pinned(expected):
    assert sorted(text_surface()) == sorted(expected["text"])


@pytest.mark.parametrize("name", sorted(text_surface()))
def test_signature_and_doc_are_pinned(expected, name):
    assert text_surface()[name] == expected["text"].get(name)


def test_bad_argument_cases_are_those_pinned(expected, world):
    assert sorted(case[0] for case in call_cases(world)) == sorted(expected["calls"])


@pytest.mark.parametrize("case_id", sorted(json.loads(SURFACE_FILE.read_text())["calls"])
                         if SURFACE_FILE.exists() else [])
def test_bad_argument_call_raises_as_pinned(expected, world, case_id):
    cases = {c[0]: c[1:] for c in call_cases(world)}
    assert case_id in cases
    assert run_case(world, *cases[case_id]) == expected["calls"][case_id]


if __name__ == "__main__" and sys.argv[1:] == ["--write"]:
    with tempfile.TemporaryDirectory() as directory:
        surface = {
            "how": "python tests/python/test_binding_surface.py --write; pins the public surface",
            "text": text_surface(),
            "calls": call_surface(make_world(directory)),
        }
    SURFACE_FILE.write_text(json.dumps(surface, indent=1, sort_keys=True) + "\n")
