#!/usr/bin/env bash
# Installs quarn and everything it needs into the project's virtual environment (.venv), then runs the quickstart demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
. scripts/python-env.sh
"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation .
"$PYTHON" examples/quickstart.py

cat <<DONE

quarn is installed in the virtual environment $QUARN_VENV (not in your own python3).
Use it by activating the environment:
    source $QUARN_VENV/bin/activate
    python -c "import quarn; print(quarn.__version__)"
or by running its interpreter directly:
    $PYTHON your_script.py
DONE
