#!/usr/bin/env bash
# Installs the portable wheel from dist/ into a fresh virtual environment of its own, runs the quickstart there
# and checks that the extension runs on the library copies the wheel carries, not on the machine's, and that the
# wheel holds those libraries' license texts.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python-env.sh
wheel=$(ls dist/quarn-*manylinux*.whl)
venv=build/wheel-venv
"$PYTHON" -m venv --clear "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel"
(cd build && "../$venv/bin/python" ../examples/quickstart.py >/dev/null)
(cd build && "../$venv/bin/python" - <<'CHECK'
import os
import re
from importlib import metadata

import quarn

# Each library the wheel carries and the Debian package whose copy it is.
BUNDLED = {"libtbb": "libtbb12", "libdeflate": "libdeflate0", "libzstd": "libzstd1", "libisal": "libisal2"}

libs = os.path.join(os.path.dirname(os.path.dirname(quarn.__file__)), "quarn.libs")
carried = {name.split("-")[0] for name in os.listdir(libs)}
assert carried == set(BUNDLED), f"the wheel carries {sorted(carried)}"
with open("/proc/self/maps") as maps:
    mapped = {line.split()[-1] for line in maps if line.rstrip().split()[-1].startswith("/")}
for name in BUNDLED:
    copies = sorted(p for p in mapped if os.path.basename(p).startswith((name + "-", name + ".")))
    assert copies and all(p.startswith(libs + os.sep) for p in copies), f"{name} loaded from {copies}"

# Their license texts: the Debian copyright file and every common license text it refers to.
dist = metadata.distribution("quarn")
dist_info = next(f for f in dist.files if f.name == "METADATA").parent
for package in BUNDLED.values():
    folder = dist.locate_file(dist_info / "licenses" / package)
    with open(folder / "copyright", encoding="utf-8") as source:
        text = source.read()
    assert "License:" in text, f"{package}: no license in its copyright file"
    for name in re.findall(r"/usr/share/common-licenses/([A-Za-z0-9.+-]+[A-Za-z0-9+])", text):
        assert os.path.getsize(folder / name) > 0, f"{package}: {name} is empty"
print(f"wheel check: quarn {quarn.__version__} ran the quickstart on its own libraries in {libs}, "
      f"whose license texts are in {dist_info}/licenses")
CHECK
)
