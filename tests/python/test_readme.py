"""The README's Python examples run as written, one block after the other, in one empty folder; its table of
functions names every public name of quarn and nothing else, and its contents line leads to its headings.

A block that imports PyTorch or JAX runs where that framework imports and is skipped with a reason elsewhere;
every other block runs on every Python, so the README's own claims are checked without the frameworks too.
"""
import functools
import pathlib
import re
import subprocess
import sys

import pytest

import quarn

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


def table_names():
    """The names in the second column of the table under "Functions by task", in order."""
    section = re.search(r"^## Functions by task\n(.*?)(?=^## )", README.read_text(), flags=re.S | re.M)
    assert section, "README has no section 'Functions by task'"
    rows = [line.split("|") for line in section.group(1).splitlines() if line.startswith("| ")]
    return [name for row in rows[1:] for name in re.findall(r"`([^`]+)`", row[2])]


def test_the_table_names_every_public_name_and_only_those():
    names = table_names()
    functions = {name for name in names if "." not in name}
    methods = {name.split(".", 1)[1] for name in names if name.startswith("NiftiImage.")}
    public_methods = {name for name in dir(quarn.NiftiImage)
                      if not name.startswith("_") and callable(getattr(quarn.NiftiImage, name))}
    assert len(names) == len(set(names)), "a name appears twice in the table"
    assert len(functions) + len(methods) == len(names), "the table names a method of a class other than NiftiImage"
    assert functions - set(quarn.__all__) == set(), "the table names what quarn does not export"
    assert set(quarn.__all__) - functions == set(), "the table leaves out a public name"
    assert methods - public_methods == set(), "the table names a method NiftiImage lacks"
    assert public_methods - methods == set(), "the table leaves out a NiftiImage method"


def github_anchor(heading):
    # GitHub's rule: lower case, punctuation dropped, spaces made hyphens.
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_the_contents_line_leads_to_headings():
    text = README.read_text()
    contents = re.search(r"^Contents: (.*?)\n\n", text, flags=re.S | re.M)
    assert contents, "README has no contents line"
    prose = re.sub(r"^```.*?^```$", "", text, flags=re.S | re.M)  # a comment in a block is no heading
    anchors = {github_anchor(heading) for heading in re.findall(r"^#+ (.*)$", prose, flags=re.M)}
    links = re.findall(r"\]\(#([^)]+)\)", contents.group(1))
    assert links and set(links) <= anchors, f"contents links without a heading: {set(links) - anchors}"
