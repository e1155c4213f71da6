#!/usr/bin/env python3
"""check_promises.py - the check that every promise a header makes is pinned by a test that exists.

A header's contract is its "What holds:" list: comment bullets ("//   - ...", continued on lines indented further),
each ending with the tests that fail when it stops holding, in brackets: [Suite.Name] for a GoogleTest test of
tests/cpp, [test_file.py::test_name] for a pytest test of tests/python, several separated by commas. Every header of
the folders in PINNED has such a list. Run it to list the problems (exit status 1 when there are any); the test suite
runs it too.
"""
import pathlib
import re
import sys

# Folders (relative to src/) every header of which states its contract as a "What holds:" list.
PINNED = ["platform/threads"]

LIST_START = re.compile(r"^\s*//\s*What holds:\s*$")
BULLET = re.compile(r"^\s*//   - (.*)$")
CONTINUED = re.compile(r"^\s*//     (\S.*)$")
CITATIONS = re.compile(r"\[([^\[\]]+)\]\s*[.;]?\s*$")
CPP_TEST = re.compile(r"^[A-Za-z_]\w*\.[A-Za-z_]\w*$")
PY_TEST = re.compile(r"^(test_\w+\.py)::(test_\w+)$")
GTEST_DEFINITION = re.compile(r"^\s*TEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\)", re.MULTILINE)
PY_DEFINITION = re.compile(r"^def (test_\w+)\(", re.MULTILINE)


def promises(text):
    """The bullets of a header's "What holds:" list, each as (line number, text joined), or None where it has none."""
    lines = text.splitlines()
    for start, line in enumerate(lines):
        if LIST_START.match(line):
            break
    else:
        return None
    found = []
    for number in range(start + 1, len(lines)):
        bullet = BULLET.match(lines[number])
        continued = CONTINUED.match(lines[number])
        if bullet:
            found.append((number + 1, bullet.group(1)))
        elif continued and found:
            found[-1] = (found[-1][0], found[-1][1] + " " + continued.group(1))
        else:
            break
    return found


def known_tests(root):
    """The GoogleTest tests of tests/cpp as "Suite.Name", and the pytest tests of tests/python as "file::name"."""
    root = pathlib.Path(root)
    tests = set()
    for path in sorted((root / "tests" / "cpp").glob("*.cpp")):
        tests.update(f"{suite}.{name}" for suite, name in GTEST_DEFINITION.findall(path.read_text(encoding="utf-8")))
    for path in sorted((root / "tests" / "python").glob("test_*.py")):
        tests.update(f"{path.name}::{name}" for name in PY_DEFINITION.findall(path.read_text(encoding="utf-8")))
    return tests


def problems(root):
    """Every header under root/src whose contract is missing, or a promise of which cites no test or one that does not
    exist, as "file:line: reason" lines."""
    root = pathlib.Path(root)
    src = root / "src"
    tests = known_tests(root)
    found = []
    for path in sorted(src.rglob("*.hpp")):
        header = path.relative_to(src).as_posix()
        listed = promises(path.read_text(encoding="utf-8"))
        if listed is None:
            if any(header.startswith(folder + "/") for folder in PINNED):
                found.append(f"{header}:1: no \"What holds:\" list")
            continue
        if not listed:
            found.append(f"{header}:1: an empty \"What holds:\" list")
        for number, promise in listed:
            cited = CITATIONS.search(promise)
            if not cited:
                found.append(f"{header}:{number}: a promise that cites no test in brackets")
                continue
            for citation in (part.strip() for part in cited.group(1).split(",")):
                if not (CPP_TEST.match(citation) or PY_TEST.match(citation)):
                    found.append(f"{header}:{number}: [{citation}] names no test as Suite.Name or test_file.py::test")
                elif citation not in tests:
                    found.append(f"{header}:{number}: [{citation}] is no test of tests/cpp or tests/python")
    return found


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    found = problems(root)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
