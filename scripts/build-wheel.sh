#!/usr/bin/env bash
# Builds quarn's wheel and repairs it into a manylinux wheel in dist/ that carries its own copies of the
# libraries the extension links (oneTBB, libdeflate, zstd, ISA-L), so it installs where their packages are not,
# and their license texts (dist-info/licenses/<Debian package>/), which their licenses ask for with every copy.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python-env.sh
raw=build/wheel-raw
rm -rf "$raw"
mkdir -p dist
rm -f dist/quarn-*.whl  # one wheel at a time: the check and the README's install line take dist/quarn-*.whl
"$PYTHON" -m pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps -w "$raw" .
"$PYTHON" -m auditwheel repair -w dist "$raw"/quarn-*.whl
"$PYTHON" scripts/add_wheel_licenses.py dist/quarn-*.whl
ls dist/quarn-*.whl
