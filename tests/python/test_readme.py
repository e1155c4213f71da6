"""The README's Python examples run as written, one block after the other, in one empty folder.

A block that imports PyTorch or JAX runs where that framework imports and is skipped with a reason elsewhere;
every other block runs on every Python, so the README's own claims are checked without the frameworks too.
"""
import functools
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
FRAMEWORKS = ("torch", "jax")
# A name of a framework standing alone or inside an identifier ("torch.float32", "to_torch", "load_cropped_to_jax");
# "PyTorch" and "JAX" in comments are not it.
FRAMEWORK_NAME = re.compile(r"(?<![A-Za-z0-9])(torch|jax)(?![A-Za-z0-9])")
DONE = "README block {} ran"


def readme_blocks():
    text = README.read_text()
    blocks = re.findall(r"^```python\n(.*?)^```$", text, flags=re.S | re.M)
    # A block the pattern missed (a fence written another way) would otherwise never run.
    assert len(blocks) == len(re.findall(r"^```python", text, flags=re.M)) >= 4
    return blocks


def imported_frameworks(block):
    return {name for name in FRAMEWORKS if re.search(rf"^(import|from) {name}\b", block, flags=re.M)}


@functools.lru_cache(maxsize=None)
def framework_imports(name):
    # Tried in a child: importing JAX here would make the suite's later forks warn.
    return subprocess.run([sys.executable, "-c", f"import {name}"], capture_output=True).returncode == 0


@pytest.fixture(scope="module")
def readme_run(tmp_path_factory):
    """The indices of the blocks that ran: those whose frameworks import, in order in one process, each followed
    by a line saying it ran. Fails with the first block that did not finish."""
    blocks = readme_blocks()
    chosen = [i for i, block in enumerate(blocks) if all(map(framework_imports, imported_frameworks(block)))]
    script = "\n".join(f"{blocks[i]}\nprint({DONE.format(i)!r}, flush=True)" for i in chosen)
    done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path_factory.mktemp("readme"),
                          capture_output=True, text=True)
    ran = [i for i in chosen if DONE.format(i) in done.stdout.splitlines()]
    stopped = next((i for i in chosen if i not in ran), None)
    assert done.returncode == 0 and stopped is None, f"README block {stopped} failed:\n{done.stderr}"
    return ran


@pytest.mark.parametrize("index, block", list(enumerate(readme_blocks())))
def test_a_block_that_uses_a_framework_imports_it(index, block):
    code = "\n".join(line.split("#", 1)[0] for line in block.splitlines())
    missing = set(FRAMEWORK_NAME.findall(code)) - imported_frameworks(block)
    assert not missing, f"README block {index} uses {sorted(missing)} without importing it"


def test_blocks_without_a_framework_all_run(readme_run):
    needs_none = [i for i, block in enumerate(readme_blocks()) if not imported_frameworks(block)]
    assert needs_none and set(needs_none) <= set(readme_run)


@pytest.mark.parametrize("index, frameworks", [(i, sorted(imported_frameworks(block)))
                                               for i, block in enumerate(readme_blocks())
                                               if imported_frameworks(block)])
def test_framework_block_runs_where_its_framework_imports(readme_run, index, frameworks):
    for name in frameworks:
        if not framework_imports(name):
            pytest.skip(f"README block {index} imports {name}, which does not import here")
    assert index in readme_run
