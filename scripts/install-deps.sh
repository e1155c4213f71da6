#!/usr/bin/env bash
# Installs every system and Python dependency of quarn's build, tests and benchmarks.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore

cd "$(dirname "$0")/.."
SUDO=""
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null; then SUDO="sudo"; fi

# Raw deflate and streaming inflate use ISA-L's igzip (Debian 12 packages no zlib-ng); zlib stays only as the
# independent gzip reference of the tests and the yardstick of the benchmarks.
DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libdeflate-dev libzstd-dev libisal-dev zlib1g-dev libtbb-dev libgtest-dev
  clang-14 libclang-rt-14-dev
)
# A machine without a usable Python of its own gets Debian's, with its headers and venv.
if ! command -v python3 >/dev/null || ! python3 -c 'import venv, sysconfig' 2>/dev/null \
   || [ ! -f "$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["include"])' 2>/dev/null)/Python.h" ]; then
  DEBIAN_PACKAGES+=(python3 python3-dev python3-pip python3-venv)
fi
missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

. scripts/python-env.sh
# nibabel and SciPy are the tests' independent references; the tensor exports' tests need both frameworks.
# PyTorch exactly at this version: it is the CPU build that lies on the machines' disk, and any other release
# or range pulls a multi-GB CUDA build.
"$PYTHON" -m pip install -q --disable-pip-version-check \
  "numpy>=2.0,<3" "pytest>=8" "hypothesis>=6.100" "scikit-build-core>=0.10" \
  "nibabel>=5.2" "scipy>=1.11" "torch==2.13.0" "jax>=0.4" "mypy>=1.16"
