#!/usr/bin/env bash
# Prepares a Debian bookworm machine (run as root) for building and testing, and installs the
# package into .venv. Safe to run again: it installs only what is missing and rebuilds
# incrementally.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

APT_PACKAGES=(
  build-essential       # g++ 12
  libtbb-dev libeigen3-dev liblapacke-dev robin-map-dev libgtest-dev
  r-base-core r-cran-survey   # the oracle of the cross-check tests
  r-cran-mass                 # the oracle of the negative binomial checks
  r-cran-sampling             # the peer of the PPS selection tests
  python3-venv python3-dev
)
missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# CMake 3.26+ (bookworm ships 3.25) and Ninja come from pip, inside the venv.
PYTHON=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PYTHON" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check \
  polars==1.44.2 numpy pytest scikit-build-core cmake ninja
# Build with the venv's own scikit-build-core, CMake and Ninja (no isolated build env to fetch);
# the build tree build/<wheel tag> is kept between runs.
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
.venv/bin/python -c "import qel_rs._internal as m; print('setup: qel_rs._internal with', len(m.__all__), 'functions')"
