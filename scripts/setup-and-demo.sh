#!/usr/bin/env bash
# Installs quarn and everything it needs, then runs the quickstart demo.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore
cd "$(dirname "$0")/.."
scripts/install-deps.sh
. scripts/python-env.sh
"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation .
"$PYTHON" examples/quickstart.py
