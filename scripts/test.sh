#!/usr/bin/env bash
# Set up, then run every test: the native test binary, the Python suite, and both again built
# with AddressSanitizer and UndefinedBehaviorSanitizer. Any failure exits non-zero.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD

bash scripts/setup.sh

PY=$ROOT/.venv/bin/python
CMAKE=$ROOT/.venv/bin/cmake
CTEST=$ROOT/.venv/bin/ctest
JOBS=$(nproc)
export PATH=$ROOT/.venv/bin:$PATH

section() { printf '\n==== %s ====\n' "$*"; }

# pytest exits 5 when it collected no test: that must not pass as success.
PYTEST_PREFIX=()
run_pytest() {
  local rc=0
  "${PYTEST_PREFIX[@]}" "$PY" -m pytest "$@" || rc=$?
  if [ "$rc" -eq 5 ]; then
    echo "test.sh: pytest collected no tests" >&2
    exit 1
  fi
  [ "$rc" -eq 0 ] || exit "$rc"
}

section "native tests"
"$CMAKE" -S . -B build-native -G Ninja -DQEL_NATIVE_TESTS=ON -DQEL_BUILD_MODULE=OFF
"$CMAKE" --build build-native -j "$JOBS"
"$CTEST" --test-dir build-native --output-on-failure --no-tests=error -j "$JOBS"

section "Python tests"
run_pytest -q -ra tests

section "sanitizer build (ASan + UBSan)"
"$CMAKE" -S . -B build-asan -G Ninja -DQEL_SANITIZE=ON -DQEL_NATIVE_TESTS=ON -DQEL_BUILD_MODULE=ON \
  -DPython_EXECUTABLE="$PY"
"$CMAKE" --build build-asan -j "$JOBS"

section "native tests under the sanitizers"
"$CTEST" --test-dir build-asan --output-on-failure --no-tests=error -j "$JOBS"

section "Python tests against the sanitizer module"
# The sanitizer module goes into a package of its own, first on the path; the interpreter is
# not instrumented, so the runtimes are preloaded. Leaks are not checked in the interpreter
# (it keeps much alive at exit); R and large-input tests are skipped (slow under ASan).
ASAN_PKG=$(mktemp -d)
trap 'rm -rf "$ASAN_PKG"' EXIT
mkdir -p "$ASAN_PKG/qel_rs"
cp python/qel_rs/*.py "$ASAN_PKG/qel_rs/"
so=$(find build-asan -maxdepth 1 -name '_internal*.so' | head -n 1)
[ -n "$so" ] || { echo "test.sh: no sanitizer module in build-asan" >&2; exit 1; }
cp "$so" "$ASAN_PKG/qel_rs/"
SAN_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
san_env=(
  env LD_PRELOAD="$SAN_PRELOAD" PYTHONPATH="$ASAN_PKG"
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  QEL_SKIP_SLOW=1 QEL_SKIP_R=1
)
where=$("${san_env[@]}" "$PY" -c 'import qel_rs._internal as m; print(m.__file__)')
case "$where" in
  "$ASAN_PKG"/*) ;;
  *) echo "test.sh: the sanitizer run would import $where" >&2; exit 1 ;;
esac
PYTEST_PREFIX=("${san_env[@]}")
run_pytest -q -ra -p no:cacheprovider tests

section "all tests passed"
