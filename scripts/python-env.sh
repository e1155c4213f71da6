# python-env.sh - sourced by the project scripts: sets PYTHON to an interpreter pip may install into.
# The machine's python3 is used as it is; where the distribution marks it externally managed
# (Debian's /usr/bin/python3), a project virtual environment in .venv takes its place.
_stdlib=$(python3 -c 'import sysconfig; print(sysconfig.get_path("stdlib"))')
if [ -f "$_stdlib/EXTERNALLY-MANAGED" ] && [ -z "${VIRTUAL_ENV:-}" ]; then
  if [ ! -x .venv/bin/python ]; then
    python3 -m venv .venv
  fi
  PYTHON="$PWD/.venv/bin/python"
else
  PYTHON=python3
fi
export PYTHON
unset _stdlib
