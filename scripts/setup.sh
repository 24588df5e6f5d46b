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

# CMake 3.26+ (bookworm ships 3.25) and Ninja come from pip, inside the venv. Every package is
# pinned, the packages they need too, so that a new machine gets the same tools as one set up
# before. pytest-xdist runs the test files in several processes (scripts/test.sh).
PYTHON=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PYTHON" -m venv .venv
fi
PIP_PACKAGES=(
  polars==1.44.2 polars-runtime-32==1.44.2 numpy==2.4.6
  pytest==9.2.0 iniconfig==2.3.1 packaging==26.4 pluggy==1.7.0 Pygments==2.21.0
  pytest-xdist==3.9.0 execnet==2.1.2
  scikit-build-core==1.2.0 pathspec==1.1.1 cmake==4.5.1 ninja==1.13.2
)
.venv/bin/python -m pip install -q --disable-pip-version-check "${PIP_PACKAGES[@]}"
# Build with the venv's own scikit-build-core, CMake and Ninja (no isolated build env to fetch).
# The build tree build/<wheel tag> is kept between runs but configured afresh each time (its
# cache removed, the objects whose commands are unchanged kept), so that no option set in an
# earlier configuration carries over. QEL_NATIVE_TESTS=ON (scripts/test.sh sets it) builds the
# native test binary in the same tree, from the same compilation of the core.
rm -f build/*/CMakeCache.txt
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation \
  --config-settings=cmake.define.QEL_NATIVE_TESTS="${QEL_NATIVE_TESTS:-OFF}" .
.venv/bin/python -c "import qel_rs._internal as m; print('setup: qel_rs._internal with', len(m.__all__), 'functions')"
