"""Path arguments: every entry point that takes a path takes an os.PathLike (pathlib.Path) with the results and
error texts of the equal str; bytes paths stay refused; names that are not UTF-8 open as with Python's own file
functions, and messages and returned paths spell them as Python does; a NUL, an OS error, a full disk and Ctrl-C
while the path waits to open each end every such call as Python's own file functions end."""
import errno
import inspect
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np
import pytest

import quarn
from conftest import served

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


# "cafe" with its e-acute in Latin-1, as an older system wrote it: not UTF-8, so os.listdir spells it with a
# surrogate escape, "caf\udce9".
LATIN1_NAME = b"caf\xe9"


@pytest.fixture(scope="module")
def latin1_folder(folder, tmp_path_factory):
    """A copy of `folder` made by Python's own file functions under a name that is not UTF-8."""
    root = os.path.join(os.fsencode(tmp_path_factory.mktemp("latin1")), LATIN1_NAME)
    shutil.copytree(os.fsencode(folder), root)
    for cached in os.listdir(os.path.join(root, b"cache")):
        os.remove(os.path.join(root, b"cache", cached))
    return pathlib.Path(os.fsdecode(root))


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


def in_folder(value, folder):
    """A returned path as its place in `folder`, once Python's own functions find the file it names."""
    if isinstance(value, str) and value.startswith(str(folder) + os.sep):
        assert os.path.isfile(value)
        return ("in folder", value[len(str(folder)):])
    return value


def run(call, folder, make_path):
    out = folder / "out"
    out.mkdir(exist_ok=True)
    for path in out.iterdir():
        path.unlink()
    for path in (folder / "gz").iterdir():
        if path.name != "scan.nii.gz":
            path.unlink()
    result = in_folder(plain(call(lambda name: make_path(folder / name))), folder)
    written = {path.name: path.read_bytes() for path in sorted([*out.iterdir(), *(folder / "gz").iterdir()])}
    return result, written


def snapshot(folder):
    """Every name under the folder with its bytes (None for a folder)."""
    return {str(path.relative_to(folder)): None if path.is_dir() else path.read_bytes()
            for path in sorted(folder.rglob("*"))}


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


def skip_without_framework(name):
    for framework in ("torch", "jax"):
        if framework in name:
            pytest.importorskip(framework, reason=f"{name} needs {framework}, which is not installed")


@pytest.mark.parametrize("name", CALLS)
def test_pathlike_gives_the_result_of_the_equal_str(folder, name):
    skip_without_framework(name)
    expected = run(CALLS[name], folder, str)
    assert run(CALLS[name], folder, pathlib.Path) == expected


@pytest.mark.parametrize("make_path", [str, pathlib.Path], ids=["str", "Path"])
@pytest.mark.parametrize("name", CALLS)
def test_names_that_are_not_utf8_read_and_write_the_same_files(folder, latin1_folder, name, make_path):
    skip_without_framework(name)
    expected = run(CALLS[name], folder, str)
    assert run(CALLS[name], latin1_folder, make_path) == expected


def test_names_made_from_a_name_that_is_not_utf8(folder, tmp_path):
    """The default Mgzip output and the jvol cache file are named after the source's own bytes."""
    directory = os.fsencode(tmp_path)
    shutil.copy(os.fsencode(folder / "scan.nii.gz"), os.path.join(directory, LATIN1_NAME + b".nii.gz"))
    shutil.copy(os.fsencode(folder / "scan.jvol"), os.path.join(directory, LATIN1_NAME + b".jvol"))
    os.mkdir(os.path.join(directory, b"cache"))

    written = quarn.convert_to_mgzip(os.fsdecode(os.path.join(directory, LATIN1_NAME + b".nii.gz")))
    assert os.fsencode(written) == os.path.join(directory, LATIN1_NAME + b".nii.mgz")
    assert np.array_equal(quarn.load_mgzip(written).to_numpy(), VOLUME)

    image = quarn.load_jvol_via_mmap_cache(os.fsdecode(os.path.join(directory, LATIN1_NAME + b".jvol")),
                                           os.fsdecode(os.path.join(directory, b"cache")))
    assert image.shape == list(SHAPE)
    assert os.listdir(os.path.join(directory, b"cache")) == [LATIN1_NAME + b".nii"]


class TextPath:
    """An os.PathLike that is not a pathlib.Path."""

    def __init__(self, text):
        self.text = text

    def __fspath__(self):
        return self.text


# Failing calls: the exception and its message are those of the equal str (most messages quote the path).
FAILURES = {
    "load, missing": lambda p: quarn.load(p("missing.nii")),
    "load, a folder": lambda p: quarn.load(p("cache")),
    "load_jvol": lambda p: quarn.load_jvol(p("missing.jvol")),
    "load_mgzip, not Mgzip": lambda p: quarn.load_mgzip(p("scan.nii")),
    "NiftiImage.save": lambda p: quarn.NiftiImage(VOLUME).save(p("no/such/folder/x.nii")),
    "load_multi": lambda p: quarn.load_multi([{"path": p("missing.nii")}]),
    "load_cropped": lambda p: quarn.load_cropped(p("missing.nii"), [0, 0, 0], [1, 1, 1]),
    "save_jvol": lambda p: quarn.save_jvol(quarn.NiftiImage(VOLUME), p("no/such/folder/x.jvol")),
    "convert_to_mgzip": lambda p: quarn.convert_to_mgzip(p("missing.nii")),
    "compute_center_crop": lambda p: quarn.compute_center_crop(p("missing.nii"), [4, 4, 4]),
    "load_jvol_via_mmap_cache": lambda p: quarn.load_jvol_via_mmap_cache(p("missing.jvol"), p("cache")),
    "TrainingDataLoader": lambda p: quarn.TrainingDataLoader([p("missing.nii.gz")], [4, 4, 4], 1, [0, 0, 0], False),
    "FastLoader": lambda p: each_patch(quarn.FastLoader([p("missing.nii.gz")], [4, 4, 4], workers=1)),
}


def outcome(call, folder, convert):
    with pytest.raises(Exception) as caught:
        call(lambda name: convert(str(folder / name)))
    error = caught.value
    if isinstance(error, OSError) and error.errno is not None:
        return type(error), error.errno, error.strerror, error.filename
    return type(error), str(error)


@pytest.mark.parametrize("make_path", [pathlib.Path, TextPath], ids=["Path", "PathLike"])
@pytest.mark.parametrize("name", FAILURES)
def test_failures_read_as_for_the_equal_str(folder, name, make_path):
    assert outcome(FAILURES[name], folder, make_path) == outcome(FAILURES[name], folder, str)


@pytest.mark.parametrize("name", FAILURES)
def test_failures_spell_a_name_that_is_not_utf8_as_python_does(folder, latin1_folder, name):
    expected = outcome(FAILURES[name], folder, str)
    # Each names the file that failed: in its message, or as the OSError's filename.
    assert any(isinstance(part, str) and str(folder) in part for part in expected[1:])
    moved = tuple(part.replace(str(folder), str(latin1_folder)) if isinstance(part, str) else part
                  for part in expected)
    assert outcome(FAILURES[name], latin1_folder, str) == moved


def test_a_missing_file_is_named_as_open_names_it(latin1_folder):
    path = str(latin1_folder / "missing.nii")
    with pytest.raises(FileNotFoundError) as by_python:
        open(path, "rb")
    with pytest.raises(FileNotFoundError) as by_quarn:
        quarn.load(path)
    assert by_quarn.value.filename == by_python.value.filename
    assert by_quarn.value.errno == by_python.value.errno
    assert by_quarn.value.strerror == f"load: file not found: {by_python.value.filename}"


def test_a_str_no_encoding_spells_is_refused_as_open_refuses_it(tmp_path):
    path = str(tmp_path / "\ud800.nii")  # a lone surrogate that escapes no byte
    with pytest.raises(UnicodeEncodeError) as by_python:
        open(path, "rb")
    with pytest.raises(UnicodeEncodeError) as by_quarn:
        quarn.load(path)
    assert str(by_quarn.value) == str(by_python.value)


# Run where the file-system encoding is ASCII (the C locale without UTF-8 mode): there "caf\xc3\xa9", the UTF-8
# bytes of "cafe" with its accent, is spelled with two surrogate escapes, and a str holding the accent itself
# cannot be encoded at all. Python's own file functions are the reference.
ASCII_LOCALE_SCRIPT = textwrap.dedent("""
    import os, sys
    import numpy as np
    import pytest
    import quarn

    assert sys.getfilesystemencoding() == "ascii", sys.getfilesystemencoding()
    directory = os.fsencode(sys.argv[1])
    source = os.fsdecode(os.path.join(directory, b"scan.nii.gz"))
    utf8_name = os.fsdecode(os.path.join(directory, b"caf\\xc3\\xa9.nii.gz"))
    assert utf8_name.endswith("caf\\udcc3\\udca9.nii.gz")

    assert np.array_equal(quarn.load(utf8_name).to_numpy(), quarn.load(source).to_numpy())
    written = quarn.convert_to_mgzip(utf8_name)
    assert os.fsencode(written) == os.path.join(directory, b"caf\\xc3\\xa9.nii.mgz"), ascii(written)

    missing = os.fsdecode(os.path.join(directory, b"mis\\xc3\\xa9.nii"))
    with pytest.raises(FileNotFoundError) as by_python:
        open(missing, "rb")
    with pytest.raises(FileNotFoundError) as by_quarn:
        quarn.load(missing)
    assert by_quarn.value.filename == by_python.value.filename, ascii(by_quarn.value.filename)
    assert by_quarn.value.strerror == "load: file not found: " + by_python.value.filename, ascii(str(by_quarn.value))

    accented = os.fsdecode(directory) + "/caf\\u00e9.nii.gz"
    with pytest.raises(UnicodeEncodeError) as by_python:
        open(accented, "rb")
    with pytest.raises(UnicodeEncodeError) as by_quarn:
        quarn.load(accented)
    assert str(by_quarn.value) == str(by_python.value)

    # A name that is not a path is still quoted as the str it was.
    with pytest.raises(ValueError, match="code '\\u00e9'"):
        quarn.load(source).reorient("\\u00e9")
""")


def test_paths_follow_a_file_system_encoding_other_than_utf8(folder, tmp_path):
    directory = os.fsencode(tmp_path)
    shutil.copy(os.fsencode(folder / "scan.nii.gz"), os.path.join(directory, b"scan.nii.gz"))
    shutil.copy(os.fsencode(folder / "scan.nii.gz"), os.path.join(directory, b"caf\xc3\xa9.nii.gz"))
    environment = {**os.environ, "LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"}
    probe = subprocess.run([sys.executable, "-c", "import sys; print(sys.getfilesystemencoding())"],
                           env=environment, capture_output=True, text=True, check=True)
    if probe.stdout.strip() != "ascii":
        pytest.skip(f"the C locale gives the file-system encoding {probe.stdout.strip()} here")
    finished = subprocess.run([sys.executable, "-c", ASCII_LOCALE_SCRIPT, tmp_path], env=environment,
                              capture_output=True, text=True)
    assert finished.returncode == 0, finished.stderr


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


# ---- A NUL in a path ---------------------------------------------------------------------------------------------

# How many paths each entry of CALLS takes (in lists and load_multi's dicts too); one where not listed.
PATHS_TAKEN = {"convert_to_mgzip": 2, "convert_to_jvol": 2, "convert_jvol_to_nii": 2, "load_jvol_via_mmap_cache": 2,
               "load_multi": 2, "load_image_label_pair": 2, "load_label_aware_cropped": 2, "compute_crop_regions": 2,
               "FastLoader": 2}
# The names CALLS writes: a file stands at each before a call, so a write at a name cut at its NUL would show.
OUTPUT_NAMES = ["out/saved.nii.gz", "out/saved.nii.mgz", "out/converted.nii.mgz", "gz/scan.nii.mgz", "out/saved.jvol",
                "out/converted.jvol", "out/transcoded.nii", "cache/scan.nii"]


@pytest.fixture
def copied_folder(folder, tmp_path):
    copy = tmp_path / "copy"
    shutil.copytree(folder, copy)
    for name in OUTPUT_NAMES:
        (copy / name).parent.mkdir(exist_ok=True)
        (copy / name).write_bytes(b"the user's own file")
    return copy


def function_name(call_name):
    """The name a refusal gives: a method's own name, a class's for its constructor."""
    return call_name.split(",")[0].split(".")[-1]


def changing_path_at(position, folder, make_path, change):
    """The `p` of a call in CALLS whose path argument at `position` is `change`d (a function of its text)."""
    taken = []

    def path_of(relative):
        taken.append(relative)
        text = str(folder / relative)
        return make_path(change(text) if len(taken) == position + 1 else text)

    return path_of


@pytest.mark.parametrize("make_path", [str, pathlib.Path], ids=["str", "Path"])
@pytest.mark.parametrize("name, position", [(name, position) for name in CALLS
                                            for position in range(PATHS_TAKEN.get(name, 1))])
def test_a_nul_in_any_path_is_refused_before_anything_is_touched(copied_folder, name, position, make_path):
    """The path argument at `position` gets a NUL after the name of a file that exists (an input, or a file at
    an output's name): acting on the name cut there would read or overwrite that file."""
    before = snapshot(copied_folder)
    with pytest.raises(ValueError) as refused:
        CALLS[name](changing_path_at(position, copied_folder, make_path, lambda text: text + "\0.x"))
    assert str(refused.value) == f"{function_name(name)}: file path cannot contain null bytes"
    assert snapshot(copied_folder) == before


# The path arguments refused when empty, by their place among a call's paths: each file a call writes at, and the
# file of each call that checks its path before reading. (An empty jvol cache folder is the current folder.)
EMPTY_REFUSED = [("load", 0), ("load_cached", 0), ("NiftiImage.save", 0), ("load_to_torch", 0), ("save_mgzip", 0),
                 ("load_mgzip", 0), ("convert_to_mgzip", 1), ("save_jvol", 0), ("convert_to_jvol", 1),
                 ("convert_jvol_to_nii", 1), ("load_cropped", 0),
                 ("load_resampled", 0), ("load_cropped_to_torch", 0), ("load_cropped_to_jax", 0)]


# pathlib.Path("") is ".", so the empty path-like is a TextPath.
@pytest.mark.parametrize("make_path", [str, TextPath], ids=["str", "PathLike"])
@pytest.mark.parametrize("name, position", EMPTY_REFUSED)
def test_an_empty_path_is_refused_before_anything_is_touched(copied_folder, monkeypatch, name, position, make_path):
    """Run in the folder, so a file made at "" or in the current folder would show."""
    monkeypatch.chdir(copied_folder)
    before = snapshot(copied_folder)
    with pytest.raises(ValueError) as refused:
        CALLS[name](changing_path_at(position, copied_folder, make_path, lambda text: ""))
    assert str(refused.value) == f"{function_name(name)}: file path cannot be empty"
    assert snapshot(copied_folder) == before


@pytest.mark.parametrize("call, function", [
    (lambda: quarn.save_mgzip(quarn.NiftiImage(VOLUME), "k.nii\0.gz"), "save_mgzip"),
    (lambda: quarn.convert_to_jvol("scan.nii", "k.nii\0.jvol"), "convert_to_jvol"),
    (lambda: quarn.save_jvol(quarn.NiftiImage(VOLUME), "f.jvol\0zzz"), "save_jvol"),
    (lambda: quarn.convert_jvol_to_nii("f.jvol", "k.nii\0.x"), "convert_jvol_to_nii"),
    (lambda: quarn.load_jvol_via_mmap_cache("f.jvol", "newdir\0x"), "load_jvol_via_mmap_cache"),
    (lambda: quarn.NiftiImage(VOLUME).save("k.nii\0.gz"), "save"),
    (lambda: quarn.TrainingDataLoader(["scan.nii", pathlib.Path("k.nii\0")], [4, 4, 4], 1, [0, 0, 0], False),
     "TrainingDataLoader"),
], ids=["save_mgzip", "convert_to_jvol", "save_jvol", "convert_jvol_to_nii", "load_jvol_via_mmap_cache",
        "NiftiImage.save", "TrainingDataLoader"])
def test_the_file_or_folder_at_the_name_cut_at_the_nul_is_left_alone(folder, tmp_path, monkeypatch, call, function):
    shutil.copy(folder / "scan.nii", tmp_path / "scan.nii")
    shutil.copy(folder / "scan.jvol", tmp_path / "f.jvol")
    (tmp_path / "k.nii").write_bytes(b"the user's uncompressed file")
    monkeypatch.chdir(tmp_path)
    before = snapshot(tmp_path)
    with pytest.raises(ValueError, match=f"^{function}: file path cannot contain null bytes$"):
        call()
    assert snapshot(tmp_path) == before
    assert not (tmp_path / "newdir").exists()


# ---- OS errors as open() raises them -----------------------------------------------------------------------------

# Failing calls with the OSError subclass, the errno and the file (relative to the folder) they raise, and how
# their message starts: the words of the entry point, before Python's "[Errno N]" form adds the file. `p(name)`
# gives the path of `name` in the folder; "dir" is a folder, "no" a folder that does not exist.
def image():
    return quarn.NiftiImage(VOLUME)


OS_ERRORS = {
    # A missing file to read.
    "load": (lambda p: quarn.load(p("missing.nii")), FileNotFoundError, errno.ENOENT, "missing.nii",
             "load: file not found: "),
    "load_jvol": (lambda p: quarn.load_jvol(p("missing.jvol")), FileNotFoundError, errno.ENOENT, "missing.jvol",
                  "Failed to load_jvol "),
    "load_jvol_cached": (lambda p: quarn.load_jvol_cached(p("missing.jvol")), FileNotFoundError, errno.ENOENT,
                         "missing.jvol", "Failed to load_jvol_cached "),
    "load_jvol_downsampled": (lambda p: quarn.load_jvol_downsampled(p("missing.jvol"), 2), FileNotFoundError,
                              errno.ENOENT, "missing.jvol", "Failed to load_jvol_downsampled "),
    "load_mgzip": (lambda p: quarn.load_mgzip(p("missing.nii.mgz")), FileNotFoundError, errno.ENOENT,
                   "missing.nii.mgz", "load_mgzip: file not found: "),
    "is_mgzip": (lambda p: quarn.is_mgzip(p("missing.nii.mgz")), FileNotFoundError, errno.ENOENT, "missing.nii.mgz",
                 "is_mgzip check failed: I/O error: No such file or directory"),
    "convert_to_jvol, input": (lambda p: quarn.convert_to_jvol(p("missing.nii"), p("out.jvol")), FileNotFoundError,
                               errno.ENOENT, "missing.nii", "Failed to convert_to_jvol "),
    "convert_to_mgzip, input": (lambda p: quarn.convert_to_mgzip(p("missing.nii"), p("out.nii.mgz")),
                                FileNotFoundError, errno.ENOENT, "missing.nii",
                                "convert_to_mgzip failed: I/O error: No such file or directory"),
    "convert_jvol_to_nii, input": (lambda p: quarn.convert_jvol_to_nii(p("missing.jvol"), p("out.nii")),
                                   FileNotFoundError, errno.ENOENT, "missing.jvol", "Failed to convert_jvol_to_nii "),
    "load_jvol_via_mmap_cache": (lambda p: quarn.load_jvol_via_mmap_cache(p("missing.jvol"), p("cache")),
                                 FileNotFoundError, errno.ENOENT, "missing.jvol", "Failed to load_jvol_via_mmap_cache "),
    "load_multi": (lambda p: quarn.load_multi([{"path": p("scan.nii")}, {"path": p("missing.nii")}]),
                   FileNotFoundError, errno.ENOENT, "missing.nii", "load_multi: No such file or directory"),
    "load_image_label_pair": (lambda p: quarn.load_image_label_pair(p("scan.nii"), p("missing.nii")),
                              FileNotFoundError, errno.ENOENT, "missing.nii",
                              "load_image_label_pair: No such file or directory"),
    "compute_crop_regions": (lambda p: quarn.compute_crop_regions(p("scan.nii"), p("missing.nii"), [4, 4, 4], 1),
                             FileNotFoundError, errno.ENOENT, "missing.nii", "Failed to load "),
    "load_cropped": (lambda p: quarn.load_cropped(p("missing.nii.gz"), [0, 0, 0], [1, 1, 1]), FileNotFoundError,
                     errno.ENOENT, "missing.nii.gz", "load_cropped: file not found: "),
    "FastLoader, gzip": (lambda p: next(quarn.FastLoader([p("missing.nii.gz")], [4, 4, 4], workers=1)),
                         FileNotFoundError, errno.ENOENT, "missing.nii.gz", "I/O error: No such file or directory"),
    "FastLoader, Mgzip": (lambda p: next(quarn.FastLoader([p("missing.nii.mgz")], [4, 4, 4], workers=1,
                                                          mgzip_threads=1)),
                          FileNotFoundError, errno.ENOENT, "missing.nii.mgz", "I/O error: No such file or directory"),
    # A folder that is missing, or a file where a folder should be: the folder is what failed.
    "NiftiImage.save, no folder": (lambda p: image().save(p("no/x.nii")), FileNotFoundError, errno.ENOENT, "no",
                                   "save: parent directory does not exist: "),
    "save_jvol, no folder": (lambda p: quarn.save_jvol(image(), p("no/x.jvol")), FileNotFoundError, errno.ENOENT,
                             "no", "Failed to save_jvol "),
    "save_mgzip, no folder": (lambda p: quarn.save_mgzip(image(), p("no/x.nii.mgz")), FileNotFoundError,
                              errno.ENOENT, "no", "save_mgzip failed: I/O error: No such file or directory"),
    "convert_to_jvol, no folder": (lambda p: quarn.convert_to_jvol(p("scan.nii"), p("no/x.jvol")), FileNotFoundError,
                                   errno.ENOENT, "no", "Failed to convert_to_jvol "),
    "convert_to_mgzip, no folder": (lambda p: quarn.convert_to_mgzip(p("scan.nii"), p("no/x.nii.mgz")),
                                    FileNotFoundError, errno.ENOENT, "no", "convert_to_mgzip failed: I/O error: "),
    "convert_jvol_to_nii, no folder": (lambda p: quarn.convert_jvol_to_nii(p("scan.jvol"), p("no/x.nii")),
                                       FileNotFoundError, errno.ENOENT, "no", "Failed to convert_jvol_to_nii "),
    "load, a file as folder": (lambda p: quarn.load(p("scan.nii/x.nii")), FileNotFoundError, errno.ENOTDIR,
                               "scan.nii/x.nii", "load: file not found: "),
    "NiftiImage.save, a file as folder": (lambda p: image().save(p("scan.nii/sub/x.nii")), FileNotFoundError,
                                          errno.ENOTDIR, "scan.nii/sub", "save: parent directory does not exist: "),
    "load_jvol, a file as folder": (lambda p: quarn.load_jvol(p("scan.nii/x.jvol")), NotADirectoryError,
                                    errno.ENOTDIR, "scan.nii/x.jvol", "Failed to load_jvol "),
    "load_jvol_via_mmap_cache, a file as cache": (lambda p: quarn.load_jvol_via_mmap_cache(p("scan.jvol"),
                                                                                           p("scan.nii")),
                                                  NotADirectoryError, errno.ENOTDIR, "scan.nii",
                                                  "Failed to load_jvol_via_mmap_cache "),
    # A folder as the file.
    "NiftiImage.save, onto a folder": (lambda p: image().save(p("dir")), IsADirectoryError, errno.EISDIR, "dir",
                                       "Failed to save "),
    "save_jvol, onto a folder": (lambda p: quarn.save_jvol(image(), p("dir")), IsADirectoryError, errno.EISDIR, "dir",
                                 "Failed to save_jvol "),
    "save_mgzip, onto a folder": (lambda p: quarn.save_mgzip(image(), p("dir")), IsADirectoryError, errno.EISDIR,
                                  "dir", "save_mgzip failed: I/O error: Is a directory"),
    "convert_to_jvol, onto a folder": (lambda p: quarn.convert_to_jvol(p("scan.nii"), p("dir")), IsADirectoryError,
                                       errno.EISDIR, "dir", "Failed to convert_to_jvol "),
    "convert_to_mgzip, onto a folder": (lambda p: quarn.convert_to_mgzip(p("scan.nii"), p("dir")), IsADirectoryError,
                                        errno.EISDIR, "dir", "convert_to_mgzip failed: I/O error: Is a directory"),
    "convert_jvol_to_nii, onto a folder": (lambda p: quarn.convert_jvol_to_nii(p("scan.jvol"), p("dir")),
                                           IsADirectoryError, errno.EISDIR, "dir", "Failed to convert_jvol_to_nii "),
    "load_jvol, a folder": (lambda p: quarn.load_jvol(p("dir")), IsADirectoryError, errno.EISDIR, "dir",
                            "Failed to load_jvol "),
    "is_mgzip, a folder": (lambda p: quarn.is_mgzip(p("dir")), IsADirectoryError, errno.EISDIR, "dir",
                           "is_mgzip check failed: I/O error: Is a directory"),
}


@pytest.fixture(scope="module")
def failing_folder(folder, tmp_path_factory):
    copy = tmp_path_factory.mktemp("failing") / "f"
    shutil.copytree(folder, copy)
    (copy / "dir").mkdir()
    return copy


@pytest.mark.parametrize("make_path", [str, pathlib.Path], ids=["str", "Path"])
@pytest.mark.parametrize("name", OS_ERRORS)
def test_os_errors_carry_their_class_errno_and_file(failing_folder, name, make_path):
    call, kind, number, failed, words = OS_ERRORS[name]
    before = snapshot(failing_folder)
    with pytest.raises(OSError) as raised:
        call(lambda relative: make_path(failing_folder / relative))
    error = raised.value
    assert (type(error), error.errno, error.filename) == (kind, number, str(failing_folder / failed))
    assert error.strerror.startswith(words)
    assert snapshot(failing_folder) == before  # nothing written, nothing left


# Calls whose path check looks at a file that is there, behind a folder the caller may not search, with the name the
# check fails on (for a save, the folder to save in): EACCES, which is no missing file.
UNSEARCHABLE = {
    "load": (lambda p: quarn.load(p("scan.nii.gz")), "scan.nii.gz"),
    "load_cached": (lambda p: quarn.load_cached(p("scan.nii.gz")), "scan.nii.gz"),
    "load_cropped": (lambda p: quarn.load_cropped(p("scan.nii"), [0, 0, 0], [1, 1, 1]), "scan.nii"),
    "load_resampled": (lambda p: quarn.load_resampled(p("scan.nii"), [4, 4, 4]), "scan.nii"),
    "load_mgzip": (lambda p: quarn.load_mgzip(p("scan.nii.mgz")), "scan.nii.mgz"),
    "load_to_torch": (lambda p: quarn.load_to_torch(p("scan.nii")), "scan.nii"),
    "load_cropped_to_torch": (lambda p: quarn.load_cropped_to_torch(p("scan.nii"), [4, 4, 4]), "scan.nii"),
    "load_cropped_to_jax": (lambda p: quarn.load_cropped_to_jax(p("scan.nii"), [4, 4, 4]), "scan.nii"),
    "NiftiImage.save": (lambda p: image().save(p("sub/saved.nii")), "sub"),
}

# Runs every call of UNSEARCHABLE on the folder argv[1] and prints their outcomes as JSON. Root passes every
# permission check, so as root the child drops to uid and gid 65534, after its imports: the interpreter may live
# where that user cannot read (under /root). The calls fail before any framework is imported.
UNSEARCHABLE_SCRIPT = textwrap.dedent("""
    import json, os, sys
    sys.path.insert(0, sys.argv[2])
    import test_paths

    def unreachable(reason):
        print(json.dumps({"unreachable": reason}))
        sys.exit()

    folder = sys.argv[1]
    if os.geteuid() == 0:
        try:
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
        except OSError as error:
            unreachable(f"cannot drop from root to uid 65534 here: {error}")
    if os.access(folder, os.X_OK):
        unreachable(f"uid {os.getuid()} may search a folder of mode {os.stat(folder).st_mode & 0o777:o} here")
    outcomes = {}
    for name, (call, _) in test_paths.UNSEARCHABLE.items():
        try:
            call(lambda relative: os.path.join(folder, relative))
            outcomes[name] = "returned"
        except OSError as error:
            outcomes[name] = [type(error).__name__, error.errno, error.filename, error.strerror]
        except Exception as error:
            outcomes[name] = [type(error).__name__, str(error)]
    print(json.dumps(outcomes))
""")


@pytest.fixture(scope="module")
def unsearchable_outcomes(folder):
    """The outcome of each call of UNSEARCHABLE, and the folder it ran on: as root, a folder of root's of mode 0700
    with the calls run as uid 65534; otherwise the caller's own folder of mode 0000, which stops its owner too."""
    base = tempfile.mkdtemp(dir="/tmp")  # pytest's temporary folders let their owner alone through
    locked = os.path.join(base, "locked")
    try:
        os.chmod(base, 0o755)
        os.mkdir(locked)
        for name in ["scan.nii", "scan.nii.gz", "scan.nii.mgz"]:
            shutil.copy(folder / name, locked)
        os.mkdir(os.path.join(locked, "sub"))
        os.chmod(locked, 0o700 if os.geteuid() == 0 else 0)
        finished = subprocess.run([sys.executable, "-B", "-c", UNSEARCHABLE_SCRIPT, locked, os.path.dirname(__file__)],
                                  capture_output=True, text=True)
    finally:
        if os.path.isdir(locked):
            os.chmod(locked, 0o700)  # lets a caller other than root remove it
        shutil.rmtree(base)
    assert finished.returncode == 0, finished.stderr
    outcomes = json.loads(finished.stdout)
    if "unreachable" in outcomes:
        pytest.skip(outcomes["unreachable"])
    return outcomes, locked


@pytest.mark.parametrize("name", UNSEARCHABLE)
def test_a_file_behind_a_folder_the_caller_may_not_search_raises_permission_error(unsearchable_outcomes, name):
    outcomes, locked = unsearchable_outcomes
    failed = os.path.join(locked, UNSEARCHABLE[name][1])
    assert outcomes[name] == ["PermissionError", errno.EACCES, failed,
                              f"{function_name(name)}: cannot access {failed}: {os.strerror(errno.EACCES)}"]


# Names a path check cannot follow, though no file is missing, with the errno and the name the check fails on: an
# OSError of that number, which has no subclass of its own.
UNFOLLOWABLE = {
    "load, a loop of links": (lambda p: quarn.load(p("loop")), errno.ELOOP, "loop"),
    "load_cropped, through a loop": (lambda p: quarn.load_cropped(p("loop/scan.nii"), [0, 0, 0], [1, 1, 1]),
                                     errno.ELOOP, "loop/scan.nii"),
    "NiftiImage.save, into a loop": (lambda p: image().save(p("loop/saved.nii")), errno.ELOOP, "loop"),
    "load_mgzip, a name too long": (lambda p: quarn.load_mgzip(p("n" * 300)), errno.ENAMETOOLONG, "n" * 300),
}


@pytest.mark.parametrize("name", UNFOLLOWABLE)
def test_a_name_the_check_cannot_follow_is_not_reported_missing(tmp_path, name):
    call, number, failed = UNFOLLOWABLE[name]
    os.symlink("loop", tmp_path / "loop")
    with pytest.raises(OSError) as raised:
        call(lambda relative: str(tmp_path / relative))
    error, path = raised.value, str(tmp_path / failed)
    assert (type(error), error.errno, error.filename) == (OSError, number, path)
    assert error.strerror == f"{function_name(name)}: cannot access {path}: {os.strerror(number)}"


def test_a_loader_whose_volume_fails_names_the_file_in_its_value_error(failing_folder):
    """TrainingDataLoader reports a failed volume as a ValueError, which has no filename: its text names it."""
    missing = str(failing_folder / "missing.nii.gz")
    with pytest.raises(ValueError) as raised:
        quarn.TrainingDataLoader([missing], [4, 4, 4], 1, [0, 0, 0], False)
    assert str(raised.value) == f"Failed to create loader: I/O error: No such file or directory (os error 2): {missing}"


@pytest.fixture
def full_tmpfs(mount_tmpfs):
    """A 64 KiB tmpfs, mounted for the test where this process may mount."""
    return mount_tmpfs("size=64k,mode=0777")


# Random voxels, so no writer compresses them into 64 KiB.
BIG = np.random.default_rng(7).normal(size=(40, 40, 40)).astype(np.float32)

FULL_DISK = {
    "NiftiImage.save, .nii": lambda src, out: quarn.NiftiImage(BIG).save(out("x.nii")),
    "NiftiImage.save, .nii.gz": lambda src, out: quarn.NiftiImage(BIG).save(out("x.nii.gz")),
    "save_jvol": lambda src, out: quarn.save_jvol(quarn.NiftiImage(BIG), out("x.jvol"), lossless=True),
    "save_mgzip": lambda src, out: quarn.save_mgzip(quarn.NiftiImage(BIG), out("x.nii.mgz")),
    "convert_to_jvol": lambda src, out: quarn.convert_to_jvol(src("big.nii"), out("x.jvol"), lossless=True),
    "convert_to_mgzip": lambda src, out: quarn.convert_to_mgzip(src("big.nii"), out("x.nii.mgz")),
    "convert_jvol_to_nii": lambda src, out: quarn.convert_jvol_to_nii(src("big.jvol"), out("x.nii")),
}


@pytest.mark.parametrize("name", FULL_DISK)
def test_a_full_disk_raises_enospc_naming_the_target(tmp_path, full_tmpfs, name):
    quarn.NiftiImage(BIG).save(str(tmp_path / "big.nii"))
    quarn.save_jvol(quarn.NiftiImage(BIG), str(tmp_path / "big.jvol"), lossless=True)
    with pytest.raises(OSError) as raised:
        FULL_DISK[name](lambda n: str(tmp_path / n), lambda n: str(full_tmpfs / n))
    error = raised.value
    assert (type(error), error.errno) == (OSError, errno.ENOSPC)
    assert error.filename.startswith(str(full_tmpfs / "x."))
    assert os.listdir(full_tmpfs) == []  # the failed save left nothing behind


# ---- Ctrl-C while a call waits on its path -----------------------------------------------------------------------

# Makes one call of CALLS in a child, with the path at argv[3] (every path for "all") on the mount argv[5] in place of
# the folder argv[4], and says how it ended. The child sets Python's own SIGINT handler itself: a suite started with
# SIGINT ignored (in the background, under nohup) would leave it none, and Ctrl-C would do nothing.
INTERRUPTED_CALL = textwrap.dedent("""
    import pathlib, signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path.insert(0, sys.argv[1])
    from test_paths import CALLS, changing_path_at

    name, position, folder, mount = sys.argv[2:6]
    on_mount = lambda text: mount + text[len(folder):]
    p = ((lambda relative: on_mount(str(pathlib.Path(folder) / relative))) if position == "all"
         else changing_path_at(int(position), pathlib.Path(folder), str, on_mount))
    try:
        CALLS[name](p)
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
""")


@pytest.fixture(scope="module")
def hung_mount(folder, tmp_path_factory):
    """A FUSE mount holding a copy of the folder, whose opens wait until the caller is interrupted: its mount point,
    backing directory and the server's output, which announces each wait."""
    tmp = tmp_path_factory.mktemp("hung")
    with served(tmp, False, "hung_opens") as (mountpoint, backing):
        shutil.copytree(folder, backing, dirs_exist_ok=True)
        os.makedirs(os.path.join(backing, "out"), exist_ok=True)
        yield mountpoint, pathlib.Path(backing), os.path.join(os.path.realpath(tmp), "server.log")


def announced_waits(log):
    with open(log) as output:
        return sum(line.startswith("waiting: ") for line in output)


# Each path of each call, and the calls that open several files at once (on stand-ins) with all of them waiting.
WAITING_PATHS = [(name, str(position)) for name in CALLS for position in range(PATHS_TAKEN.get(name, 1))] + [
    ("load_multi", "all"), ("load_image_label_pair", "all")]


@pytest.mark.parametrize("name, position", WAITING_PATHS)
def test_ctrl_c_stops_a_call_waiting_to_open_its_path(folder, hung_mount, name, position):
    """Ctrl-C once the call waits in open() on a server that has stopped answering: the call raises KeyboardInterrupt
    within seconds (a loader once its workers, released, have stopped waiting too), and leaves nothing there."""
    skip_without_framework(name)
    mountpoint, backing, log = hung_mount
    before, waits = snapshot(backing), announced_waits(log)
    child = subprocess.Popen([sys.executable, "-B", "-c", INTERRUPTED_CALL, os.path.dirname(__file__), name, position,
                              str(folder), mountpoint], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while announced_waits(log) == waits and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        assert child.poll() is None, f"the call ended without waiting: {child.communicate()}"
        assert announced_waits(log) > waits, "the call did not wait to open its path"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=15)
    finally:
        child.kill()
        child.wait()
    assert (out, child.returncode) == ("interrupted\n", 0), err
    assert snapshot(backing) == before
