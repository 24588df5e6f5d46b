#!/usr/bin/env bash
# Set up, then run every test: the native test binary, the Python suite, and both again built
# with AddressSanitizer and UndefinedBehaviorSanitizer. Any failure exits non-zero.
#
# setup.sh compiles the core once for the module and the native tests. The sanitizer build then
# runs beside the native tests and the Python suite, at a lower priority, so that it takes the
# cores they leave idle; its own tests follow it. Each Python suite runs its files in several
# worker processes (pytest-xdist, a file to a worker), as many as the cores and the memory
# allow.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD

QEL_NATIVE_TESTS=ON bash scripts/setup.sh

PY=$ROOT/.venv/bin/python
CMAKE=$ROOT/.venv/bin/cmake
CTEST=$ROOT/.venv/bin/ctest
export PATH=$ROOT/.venv/bin:$PATH

trees=(build/*/qel_native_tests)
[ ${#trees[@]} -eq 1 ] && [ -x "${trees[0]}" ] || { echo "test.sh: no single native test build under build/" >&2; exit 1; }
BUILD=$(dirname "${trees[0]}")

# Degree of overlap, from the cores and the memory available now: pytest workers of about a
# core and up to 2 GB each (the lock checks, some 6 GB, run after them), sanitizer compilations
# of about 1 GB each (the largest take 2) in the memory the workers leave.
CPUS=$(nproc)
mem_gb() { awk '/^MemAvailable:/ {print int($2 / 1048576)}' /proc/meminfo; }
fit() { local n=$1 most=$2; n=$(( n < most ? n : most )); echo $(( n < 1 ? 1 : n )); }
WORKERS=$(fit $(( CPUS < 4 ? CPUS : CPUS / 2 )) $(( ($(mem_gb) - 2) / 2 )))
SAN_JOBS=$(fit "$CPUS" $(( $(mem_gb) - 2 - 2 * WORKERS )))
echo "test.sh: $CPUS CPUs, $(mem_gb) GB available: $WORKERS pytest workers, $SAN_JOBS sanitizer build jobs"

section() { printf '\n==== %s (at %d s) ====\n' "$*" "$SECONDS"; }

# pytest exits 5 when it collected no test: that must not pass as success.
run_pytest() {
  local rc=0
  "$@" || rc=$?
  if [ "$rc" -eq 5 ]; then
    echo "test.sh: pytest collected no tests" >&2
    return 1
  fi
  return "$rc"
}

LOGS=$(mktemp -d)
ASAN_PKG=$(mktemp -d)
san_pid=
cleanup() {
  [ -n "$san_pid" ] && kill -- "-$san_pid" 2>/dev/null
  rm -rf "$LOGS" "$ASAN_PKG"
}
trap cleanup EXIT

# The sanitizer build and its tests, in the background: output to its log, shown when done.
# The sanitizer module goes into a package of its own, first on the path; the interpreter is
# not instrumented, so the runtimes are preloaded. Leaks are not checked in the interpreter
# (it keeps much alive at exit); R and large-input tests are skipped (slow under ASan).
sanitizer_phase() {
  section "sanitizer build (ASan + UBSan)"
  rm -f build-asan/CMakeCache.txt  # configured afresh: no option left from an earlier run
  "$CMAKE" -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_SANITIZE=ON -DQEL_NATIVE_TESTS=ON \
    -DQEL_BUILD_MODULE=ON -DPython_EXECUTABLE="$PY"
  "$CMAKE" --build build-asan -j "$SAN_JOBS"

  section "native tests under the sanitizers"
  "$CTEST" --test-dir build-asan --output-on-failure --no-tests=error -j "$CPUS"

  section "Python tests against the sanitizer module"
  mkdir -p "$ASAN_PKG/qel_rs"
  cp python/qel_rs/*.py "$ASAN_PKG/qel_rs/"
  local so
  so=$(find build-asan -maxdepth 1 -name '_internal*.so' | head -n 1)
  [ -n "$so" ] || { echo "test.sh: no sanitizer module in build-asan" >&2; return 1; }
  cp "$so" "$ASAN_PKG/qel_rs/"
  local san_preload san_env where
  san_preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
  san_env=(
    env LD_PRELOAD="$san_preload" PYTHONPATH="$ASAN_PKG"
    ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    QEL_SKIP_SLOW=1 QEL_SKIP_R=1
  )
  where=$("${san_env[@]}" "$PY" -c 'import qel_rs._internal as m; print(m.__file__)')
  case "$where" in
    "$ASAN_PKG"/*) ;;
    *) echo "test.sh: the sanitizer run would import $where" >&2; return 1 ;;
  esac
  # the build no longer takes cores: as many workers as the cores and the memory allow now
  run_pytest "${san_env[@]}" "$PY" -m pytest -q -ra -p no:cacheprovider -n "$(fit "$CPUS" $(( ($(mem_gb) - 2) / 2 )))" \
    --dist loadfile tests
}
set -m  # the background phase in a process group of its own, so that it can be stopped whole
( renice -n $(( $(nice) + 10 )) -p "$BASHPID" > /dev/null; sanitizer_phase ) > "$LOGS/sanitizer.log" 2>&1 &
san_pid=$!
set +m

status=0
section "native tests"
"$CTEST" --test-dir "$BUILD" --output-on-failure --no-tests=error -j "$CPUS" || status=1

section "Python tests"
run_pytest "$PY" -m pytest -q -ra -n "$WORKERS" --dist loadfile -m "not alone" tests || status=1
# Tests that time one thread against another run with no other test process beside them (the
# sanitizer phase runs at a lower priority).
section "Python tests that time threads"
run_pytest "$PY" -m pytest -q -ra -m alone tests || status=1

san_status=0
wait "$san_pid" || san_status=$?
san_pid=
cat "$LOGS/sanitizer.log"
[ "$san_status" -eq 0 ] || status=1

if [ "$status" -ne 0 ]; then
  section "FAILED"
  exit 1
fi
section "all tests passed"
