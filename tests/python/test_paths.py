"""Path arguments: every entry point that takes a path takes an os.PathLike (pathlib.Path) with the results and
error texts of the equal str; bytes paths stay refused."""
import inspect
import pathlib

import numpy as np
import pytest

import quarn

# Shape and content of the small volumes the calls read: a gradient, and a label map of its upper part.
SHAPE = (12, 10, 8)
VOLUME = (np.arange(np.prod(SHAPE), dtype=np.float32).reshape(SHAPE) % 53) * 0.5
LABELS = (VOLUME > 18).astype(np.uint8)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("paths")
    image, label = quarn.NiftiImage(VOLUME), quarn.NiftiImage(LABELS.astype(np.float32)).with_dtype("uint8")
    for name in ["scan.nii", "scan.nii.gz", "gz/scan.nii.gz"]:
        (folder / name).parent.mkdir(exist_ok=True)
        image.save(str(folder / name))
    for name in ["labels.nii", "labels.nii.gz"]:
        label.save(str(folder / name))
    quarn.save_jvol(image, str(folder / "scan.jvol"), quality=40)  # lossy: it has the coarse levels
    quarn.save_mgzip(image, str(folder / "scan.nii.mgz"))
    (folder / "cache").mkdir()
    return folder


def each_patch(loader):
    return [patch for patch in loader]


# Each entry point that takes a path, called with `p(name)` for every path: p gives a str or a pathlib.Path
# of the file `name` in the folder. Writers write under out/ or gz/, whose bytes are compared too.
CALLS = {
    "load": lambda p: quarn.load(p("scan.nii.gz")),
    "load_cached": lambda p: quarn.load_cached(p("scan.nii.gz")),
    "NiftiImage.save": lambda p: quarn.NiftiImage(VOLUME).save(p("out/saved.nii.gz")),
    "load_to_torch": lambda p: quarn.load_to_torch(p("scan.nii")),
    "save_mgzip": lambda p: quarn.save_mgzip(quarn.NiftiImage(VOLUME), p("out/saved.nii.mgz")),
    "load_mgzip": lambda p: quarn.load_mgzip(p("scan.nii.mgz")),
    "convert_to_mgzip": lambda p: quarn.convert_to_mgzip(p("scan.nii"), p("out/converted.nii.mgz")),
    "convert_to_mgzip, default output": lambda p: quarn.convert_to_mgzip(p("gz/scan.nii.gz")),
    "is_mgzip": lambda p: quarn.is_mgzip(p("scan.nii.mgz")),
    "save_jvol": lambda p: quarn.save_jvol(quarn.NiftiImage(VOLUME), p("out/saved.jvol"), quality=40),
    "convert_to_jvol": lambda p: quarn.convert_to_jvol(p("scan.nii"), p("out/converted.jvol")),
    "load_jvol_downsampled": lambda p: quarn.load_jvol_downsampled(p("scan.jvol"), 2),
    "load_jvol": lambda p: quarn.load_jvol(p("scan.jvol")),
    "load_jvol_cached": lambda p: quarn.load_jvol_cached(p("scan.jvol")),
    "convert_jvol_to_nii": lambda p: quarn.convert_jvol_to_nii(p("scan.jvol"), p("out/transcoded.nii")),
    "load_jvol_via_mmap_cache": lambda p: quarn.load_jvol_via_mmap_cache(p("scan.jvol"), p("cache")),
    "load_multi": lambda p: quarn.load_multi([{"path": p("scan.nii.gz")},
                                              {"path": p("labels.nii.gz"), "is_label": True}]),
    "load_image_label_pair": lambda p: quarn.load_image_label_pair(p("scan.nii"), p("labels.nii")),
    "load_cropped": lambda p: quarn.load_cropped(p("scan.nii"), [1, 2, 3], [4, 4, 4]),
    "load_resampled": lambda p: quarn.load_resampled(p("scan.nii.gz"), [6, 5, 4], target_spacing=[2, 2, 2]),
    "load_cropped_to_torch": lambda p: quarn.load_cropped_to_torch(p("scan.nii"), [6, 5, 4]),
    "load_cropped_to_jax": lambda p: quarn.load_cropped_to_jax(p("scan.nii"), [6, 5, 4]),
    "load_label_aware_cropped": lambda p: quarn.load_label_aware_cropped(p("scan.nii"), p("labels.nii"), [4, 4, 4],
                                                                         seed=5),
    "compute_crop_regions": lambda p: quarn.compute_crop_regions(p("scan.nii"), p("labels.nii"), [4, 4, 4], 3),
    "compute_random_spatial_crops": lambda p: quarn.compute_random_spatial_crops(p("scan.nii"), [4, 4, 4], 3,
                                                                                 seed=2),
    "compute_center_crop": lambda p: quarn.compute_center_crop(p("scan.nii"), [4, 4, 4]),
    "FastLoader": lambda p: each_patch(quarn.FastLoader([p("scan.nii.gz"), p("scan.nii.mgz")], [4, 4, 4],
                                                        workers=1, shuffle=False, seed=3)),
    "TrainingDataLoader": lambda p: each_patch(quarn.TrainingDataLoader([p("scan.nii.gz")], [4, 4, 4], 2,
                                                                        [0, 0, 0], True, seed=3)),
}

# The parameters that name files or folders; an entry point with one of them belongs in CALLS.
PATH_PARAMETERS = {"path", "image_path", "label_path", "input_path", "output_path", "jvol_path", "output",
                   "cache_dir", "files", "volumes"}


def plain(value):
    """A result as plain values to compare: images by voxels, affine and dtype; tensors and arrays as NumPy."""
    if isinstance(value, quarn.NiftiImage):
        return ("image", value.dtype, value.shape, value.affine, value.to_numpy().tolist())
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    if isinstance(value, dict):
        return {key: plain(item) for key, item in value.items()}
    if hasattr(value, "numpy"):  # a torch tensor
        return ("tensor", value.numpy().tolist())
    if hasattr(value, "devices"):  # a JAX array
        return ("jax", np.asarray(value).tolist())
    return value


def run(call, folder, make_path):
    out = folder / "out"
    out.mkdir(exist_ok=True)
    for path in out.iterdir():
        path.unlink()
    result = plain(call(lambda name: make_path(folder / name)))
    written = {path.name: path.read_bytes() for path in sorted([*out.iterdir(), *(folder / "gz").iterdir()])}
    return result, written


def test_every_path_taking_entry_point_is_listed():
    names = {}
    for name in quarn.__all__:
        value = getattr(quarn, name)
        if isinstance(value, type):
            names[name] = value
            names.update({f"{name}.{method}": getattr(value, method) for method in vars(value)
                          if not method.startswith("__") and callable(getattr(value, method))})
        else:
            names[name] = value
    taking_paths = {name for name, value in names.items()
                    if PATH_PARAMETERS & set(inspect.signature(value).parameters)}
    assert taking_paths == {name.split(",")[0] for name in CALLS}


@pytest.mark.parametrize("name", CALLS)
def test_pathlike_gives_the_result_of_the_equal_str(folder, name):
    for framework in ("torch", "jax"):
        if framework in name:
            pytest.importorskip(framework, reason=f"{name} needs {framework}, which is not installed")
    expected = run(CALLS[name], folder, str)
    assert run(CALLS[name], folder, pathlib.Path) == expected


class TextPath:
    """An os.PathLike that is not a pathlib.Path."""

    def __init__(self, text):
        self.text = text

    def __fspath__(self):
        return self.text


# Failing calls: the exception and its message are those of the equal str (the messages quote the path).
FAILURES = [
    lambda p: quarn.load(p("missing.nii")),
    lambda p: quarn.load(p("cache")),
    lambda p: quarn.load_jvol(p("missing.jvol")),
    lambda p: quarn.load_mgzip(p("scan.nii")),
    lambda p: quarn.NiftiImage(VOLUME).save(p("no/such/folder/x.nii")),
    lambda p: quarn.load_multi([{"path": p("missing.nii")}]),
    lambda p: quarn.load_cropped(p("missing.nii"), [0, 0, 0], [1, 1, 1]),
]


@pytest.mark.parametrize("make_path", [pathlib.Path, TextPath], ids=["Path", "PathLike"])
@pytest.mark.parametrize("call", FAILURES)
def test_failures_read_as_for_the_equal_str(folder, call, make_path):
    def outcome(convert):
        with pytest.raises(Exception) as caught:
            call(lambda name: convert(str(folder / name)))
        return type(caught.value), str(caught.value)

    assert outcome(make_path) == outcome(str)


@pytest.mark.parametrize("path, message", [
    (b"scan.nii", "argument 'path': 'bytes' object cannot be converted to 'str'"),
    (TextPath(b"scan.nii"), "argument 'path': 'TextPath' object cannot be converted to 'str'"),
    (TextPath(7), "argument 'path': expected TextPath.__fspath__() to return str or bytes, not int"),
    (7, "argument 'path': 'int' object cannot be converted to 'str'"),
])
def test_bytes_and_other_objects_are_refused(path, message):
    with pytest.raises(TypeError) as caught:
        quarn.load(path)
    assert str(caught.value) == message


def test_paths_inside_lists_are_checked_alike():
    with pytest.raises(TypeError, match="^argument 'volumes': 'bytes' object cannot be converted to 'str'$"):
        quarn.FastLoader([b"scan.nii.gz"], [4, 4, 4])
