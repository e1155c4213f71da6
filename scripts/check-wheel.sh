#!/usr/bin/env bash
# Installs the portable wheel from dist/ into a fresh virtual environment of its own, runs the quickstart there
# and checks that the extension runs on the library copies the wheel carries, not on the machine's.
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

import quarn

libs = os.path.join(os.path.dirname(os.path.dirname(quarn.__file__)), "quarn.libs")
with open("/proc/self/maps") as maps:
    mapped = {line.split()[-1] for line in maps if line.rstrip().split()[-1].startswith("/")}
for name in ("libtbb", "libdeflate", "libzstd", "libisal"):
    copies = sorted(p for p in mapped if os.path.basename(p).startswith((name + "-", name + ".")))
    assert copies and all(p.startswith(libs + os.sep) for p in copies), f"{name} loaded from {copies}"
print(f"wheel check: quarn {quarn.__version__} ran the quickstart on its own libraries in {libs}")
CHECK
)
