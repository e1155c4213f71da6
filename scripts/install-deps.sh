#!/usr/bin/env bash
# Installs every system and Python dependency of quarn's build, tests and benchmarks.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Debian 12 packages no zlib-ng, so the raw-deflate paths use zlib behind one header.
DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libdeflate-dev libzstd-dev zlib1g-dev libtbb-dev libgtest-dev
  clang-14 libclang-rt-14-dev
)
missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

python3 -m pip install -q --disable-pip-version-check \
  "numpy>=2.0,<3" "pytest>=8" "hypothesis>=6.100" "scikit-build-core>=0.10" \
  "nibabel>=5.2"
