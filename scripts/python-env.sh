# python-env.sh - sourced by the project scripts: the project's virtual environment (.venv in the checkout,
# made by scripts/install-deps.sh) and PYTHON, its interpreter, which every script installs into and runs.
QUARN_VENV="$PWD/.venv"
PYTHON="$QUARN_VENV/bin/python"
export QUARN_VENV PYTHON
