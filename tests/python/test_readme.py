"""The README's Python examples run as written, one block after the other, in an empty folder."""
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_readme_examples_run_as_written(tmp_path):
    pytest.importorskip("torch", reason="the README's examples use PyTorch, which is not installed")
    pytest.importorskip("jax", reason="the README's examples use JAX, which is not installed")
    blocks = re.findall(r"^```python\n(.*?)^```$", README.read_text(), flags=re.S | re.M)
    assert len(blocks) >= 4
    done = subprocess.run([sys.executable, "-c", "\n".join(blocks)], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
