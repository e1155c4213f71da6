#!/usr/bin/env bash
# Runs the Python suite on other CPython versions (scripts/test-pythons.sh 3.10 3.13): for each, quarn is built and
# installed into an environment of its own, .venv-<version> in the checkout, with the suite's packages but without
# PyTorch and JAX. The interpreter comes from pyenv, else from PATH (python3.10); a version not found fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

# Prints the interpreter of CPython <major>.<minor>: pyenv's latest patch release of it, else python<version>.
find_python() {
  local version=$1 candidate
  local pyenv_root
  pyenv_root=$( (command -v pyenv >/dev/null && pyenv root) || echo "${PYENV_ROOT:-$HOME/.pyenv}")
  for candidate in $(ls -d "$pyenv_root/versions/$version".* 2>/dev/null | sort -rV) "python$version"; do
    [ -d "$candidate" ] && candidate="$candidate/bin/python$version"
    if [ "$("$candidate" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "$version" ]; then
      echo "$candidate"
      return
    fi
  done
  echo "CPython $version was not found (neither in pyenv's versions under $pyenv_root nor as python$version on PATH)" >&2
  return 1
}

for version in "$@"; do
  interpreter=$(find_python "$version")
  venv="$PWD/.venv-$version"
  if ! "$venv/bin/python" -m pip --version >/dev/null 2>&1; then
    "$interpreter" -m venv --clear "$venv"
  fi
  echo "Python suite on $("$venv/bin/python" -V) ($venv, without PyTorch and JAX)"
  scripts/install-python-packages.sh "$venv/bin/python"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation .
  "$venv/bin/python" -m pytest -q -n auto --maxprocesses 4 --dist loadfile tests/python
done
