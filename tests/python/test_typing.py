"""The installed package's type information (stubs checked against the built module, a typed example under
mypy --strict) and its version."""
import importlib.metadata
import pathlib
import subprocess
import sys

import pytest

import quarn

ROOT = pathlib.Path(__file__).resolve().parents[2]

pytest.importorskip("mypy", reason="mypy checks the stubs (scripts/install-deps.sh installs it)")


def run_mypy(tmp_path, *args):
    done = subprocess.run([sys.executable, "-m", *args], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def test_stubs_match_the_built_module(tmp_path):
    allowlist = ROOT / "tests" / "python" / "stubtest_allowlist.txt"
    extra = ["--allowlist", str(allowlist)] if allowlist.exists() else []
    run_mypy(tmp_path, "mypy.stubtest", "quarn", *extra)


def test_typed_example_passes_strict_checking(tmp_path):
    run_mypy(tmp_path, "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
             str(ROOT / "examples" / "typed_example.py"))


# Misuses the stubs must catch, each with a piece of mypy's message; checked in one mypy run.
MISUSES = [
    ("quarn.load(b'scan.nii')", 'incompatible type "bytes"'),
    ("quarn.load('scan.nii').shape.upper()", '"list[int]" has no attribute "upper"'),
    ("quarn.compute_center_crop('scan.nii', [8, 8, 8])['origin']", 'has no key "origin"'),
    ("quarn.load_image_label_pair('a.nii', 'b.nii')[0].zero()", 'has no attribute "zero"'),
    ("quarn.TransformPipeline().clamp('low', 1.0)", 'incompatible type "str"'),
    ("quarn.random_flip(quarn.load('scan.nii'), [0], seed='7')", 'incompatible type "str"'),
    # Shapes take integer arrays, not float ones; a spacing takes numbers, not a str of digits.
    ("quarn.load('scan.nii').resample_to_shape(np.zeros(3))", 'has incompatible type "ndarray['),
    ("quarn.FastLoader(['a.nii.gz'], np.ones(3) * 16)", 'has incompatible type "ndarray['),
    ("quarn.resample(quarn.load('scan.nii'), '111')", 'incompatible type "str"'),
]


def test_stubs_catch_misuse(tmp_path):
    module = tmp_path / "misuse.py"
    module.write_text("import numpy as np\nimport quarn\n" + "".join(f"{source}\n" for source, _ in MISUSES))
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                           str(module)], cwd=tmp_path, capture_output=True, text=True)
    for line, (source, message) in enumerate(MISUSES, start=3):
        reported = [text for text in done.stdout.splitlines() if text.startswith(f"misuse.py:{line}: error")]
        assert any(message in text for text in reported), (source, done.stdout)


def test_package_ships_its_type_information():
    folder = pathlib.Path(quarn.__file__).parent
    assert (folder / "py.typed").is_file() and (folder / "_quarn.pyi").is_file()


def test_version_comes_from_the_package_metadata():
    assert quarn.__version__ == importlib.metadata.version("quarn")
    assert quarn.__version__[0].isdigit()
