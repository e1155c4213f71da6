#!/usr/bin/env python3
"""check_layering.py - the one declaration of src/'s folder order and wrapped libraries, and the check of every #include.

Run it to list the includes that break the order, and those of the pool's loops' header in a file that runs no loop
(in src/, tests/cpp and bench/), exit status 1 when there are any; the test suite runs it too.
"""
import pathlib
import re
import sys

# Floors from the bottom up. A file includes only headers of its own floor and the floors below;
# two folders on one floor do not include each other, except as ALLOWED says. A file belongs to the
# longest folder named here that holds it: jvol/image (the image-level jvol files, which read and write
# NIfTI images) sits above nifti, while the rest of jvol (the codec and the record) stays beside it.
FLOORS = [
    ["error"],
    ["platform"],
    ["array"],
    ["kernels"],
    ["compress"],
    ["nifti", "jvol"],
    ["jvol/image"],
    ["formats"],
    ["transforms", "pipeline"],
    ["loader"],
    ["python"],
]

# (includer, included) pairs of folders on one floor: the pipeline sits on the transforms.
ALLOWED = {("pipeline", "transforms")}

# Folders that reach only some of the floors below them: compression works on bytes, so it sees the
# platform, arrays and errors, never the kernels (nor, being below it, NIfTI).
REACHES = {"compress": {"error", "platform", "array", "compress"}}

# Order inside a folder, from the bottom up. "*" stands for every file of the folder not named in
# the list: the jvol decoder (everything in jvol/codec but the encoder) never includes the encoder. The threads layer
# sits on the rest of the platform (the file system's files never include it); inside it, the CPU sets, a body's
# failure and the pool's thread counts come first, then a call's width, then where the stand-ins run, the stand-ins
# and the two kinds of pass that lend them, then how the lanes of a pass of pieces share its pieces, and last the
# pool's loops, the only file that includes oneTBB, which nothing else of the layer includes.
INNER = {
    "nifti": ["nifti/header", "nifti/image", "nifti/io"],
    "jvol/codec": ["*", "jvol/codec/encoding"],
    "platform": ["*", "platform/threads"],
    "platform/threads": [
        "platform/threads/cpu_set",
        "platform/threads/body_status",
        "platform/threads/pool_threads",
        "platform/threads/call_width",
        "platform/threads/stand_in_placement",
        "platform/threads/stand_ins",
        "platform/threads/waiting_items",
        "platform/threads/ordered_stages",
        "platform/threads/lane_pieces",
        "platform/threads/parallel",
    ],
}

# The header of the pool's loops pulls in oneTBB's headers: only a file that runs a parallel loop (names one of
# LOOP_CALLS outside a comment) includes it, so that a file needing a width, a CPU count or a thread limit
# (call_width.hpp, pool_threads.hpp) is neither slowed by them nor rebuilt when the loops change. Its own source is
# exempt.
LOOP_HEADER = "platform/threads/parallel.hpp"
LOOP_CALLS = re.compile(r"\b(parallel_for|pool_entered|run_in_lanes)\s*\(")
COMMENTS = re.compile(r"//[^\n]*|/\*.*?\*/", re.DOTALL)

# Libraries that one place alone includes, so swapping or confining one touches that place only: the
# interpreter's and NumPy's headers (the binding floor), oneTBB (the pool's loops), ISA-L (the streaming deflate
# layer), libdeflate (the one-shot deflate calls and CRC-32).
WRAPPED_HEADERS = [
    (re.compile(r"^(Python\.h|numpy/)"), "python"),
    (re.compile(r"^(tbb/|oneapi/tbb)"), "platform/threads/parallel"),
    (re.compile(r"^isa-l/"), "compress/raw_deflate"),
    (re.compile(r"^libdeflate\.h$"), "compress/one_shot"),
]

QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ANGLE_INCLUDE = re.compile(r"^\s*#\s*include\s*<([^>]+)>")

FLOOR_OF = {folder: level for level, folders in enumerate(FLOORS) for folder in folders}


def _under(path, unit):
    """Whether a path relative to src/ lies in a folder or is a file stem: "a/b" holds "a/b/x.hpp" and "a/b.cpp"."""
    return path.startswith(unit + "/") or path.startswith(unit + ".")


def _inner_rank(path, order):
    named = [i for i, unit in enumerate(order) if unit != "*" and _under(path, unit)]
    if named:
        return named[0]
    return order.index("*") if "*" in order else None


def _floor_unit(path):
    """The longest declared folder that holds a path relative to src/, or its top folder when none does."""
    units = [unit for unit in FLOOR_OF if path.startswith(unit + "/")]
    return max(units, key=len) if units else path.split("/")[0]


def include_problem(includer, included):
    """Why `includer` (a path relative to src/) may not include "included", or None when it may."""
    top_from, top_to = _floor_unit(includer), _floor_unit(included)
    for top in (top_from, top_to):
        if top not in FLOOR_OF:
            return f"folder '{top}' is not declared in scripts/check_layering.py"
    floor_from, floor_to = FLOOR_OF[top_from], FLOOR_OF[top_to]
    if floor_to > floor_from:
        return f"'{top_from}' lies below '{top_to}'"
    if floor_to == floor_from and top_from != top_to and (top_from, top_to) not in ALLOWED:
        return f"'{top_from}' and '{top_to}' share a floor and do not include each other"
    if top_from in REACHES and top_to not in REACHES[top_from]:
        return f"'{top_from}' includes only {', '.join(sorted(REACHES[top_from] - {top_from}))}"
    for folder, order in INNER.items():
        if _under(includer, folder) and _under(included, folder):
            rank_from, rank_to = _inner_rank(includer, order), _inner_rank(included, order)
            if rank_from is not None and rank_to is not None and rank_to > rank_from:
                return f"inside '{folder}', {order[rank_from]!r} lies below {order[rank_to]!r}"
    return None


def _sources(root):
    """The C++ files under root, with their paths relative to it."""
    root = pathlib.Path(root)
    for path in sorted(root.rglob("*")):
        if path.suffix in (".hpp", ".cpp", ".h", ".cc") and path.is_file():
            yield path.relative_to(root).as_posix(), path.read_text(encoding="utf-8")


def loop_header_problems(root):
    """Every file under root (src/, tests/cpp, bench/) that includes the loops' header without running a parallel
    loop, as "file:line: include: reason" lines."""
    found = []
    for includer, text in _sources(root):
        if _under(includer, LOOP_HEADER[: -len(".hpp")]):
            continue
        for number, line in enumerate(text.splitlines(), 1):
            quoted = QUOTED_INCLUDE.match(line)
            if quoted and quoted.group(1) == LOOP_HEADER and not LOOP_CALLS.search(COMMENTS.sub("", text)):
                found.append(f"{includer}:{number}: \"{LOOP_HEADER}\": runs no parallel loop; a width, a CPU count "
                             "or a thread limit comes from call_width.hpp or pool_threads.hpp")
    return found


def violations(src_root):
    """Every include under src_root that breaks the order, or brings the loops' header to a file that runs no loop,
    as "file:line: include: reason" lines."""
    found = loop_header_problems(src_root)
    for includer, text in _sources(src_root):
        for number, line in enumerate(text.splitlines(), 1):
            quoted = QUOTED_INCLUDE.match(line)
            if quoted:
                problem = include_problem(includer, quoted.group(1))
                if problem:
                    found.append(f"{includer}:{number}: \"{quoted.group(1)}\": {problem}")
                continue
            angle = ANGLE_INCLUDE.match(line)
            if not angle:
                continue
            for headers, owner in WRAPPED_HEADERS:
                if headers.match(angle.group(1)) and not _under(includer, owner):
                    found.append(f"{includer}:{number}: <{angle.group(1)}>: only '{owner}' includes it")
    return found


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    if len(sys.argv) > 1:
        found = violations(pathlib.Path(sys.argv[1]))
    else:
        found = violations(root / "src") + loop_header_problems(root / "tests" / "cpp") + loop_header_problems(
            root / "bench")
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
