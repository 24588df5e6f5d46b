"""Benchmark of PPS selection (a benchmark, not a test).

Measures:
1. select_pps_rs with Brewer's method drawing 1,000 of 1,000,000 units against R's UPbrewer on
   the same inclusion probabilities (R timed inside R with system.time, one run);
2. systematic PPS from 10,000,000 units against NumPy's np.cumsum of the sizes in this script;
3. whether both selections are the same when the process is pinned to one CPU.

Times are medians of several runs after one warm-up. Results are printed and written as JSON
(bench/out/selection.json by default).

    .venv/bin/python bench/bench_selection.py [--runs 7] [--no-r] [--quick]
"""

from __future__ import annotations

import hashlib
import subprocess
import sys
from pathlib import Path

import numpy as np

from _common import median_time, options, run_r, versus_r, write_report
from qel_rs import _internal

BREWER_N = 1000


def sizes(n: int, seed: int = 1) -> np.ndarray:
    return np.random.default_rng(seed).uniform(1.0, 100.0, size=n)


def brewer(frame, mos):
    return _internal.select_pps_rs(frame, mos, n_scalar=BREWER_N, method="brewer", seed=7)


def systematic(frame, mos):
    return _internal.select_pps_rs(frame, mos, n_scalar=BREWER_N, method="sys", seed=7)


def digest(n_brewer: int, n_sys: int) -> str:
    out = []
    for n, call in ((n_brewer, brewer), (n_sys, systematic)):
        mos = sizes(n)
        out.append(repr(call(np.arange(n, dtype=np.int64), mos)))
    return hashlib.sha256("\n".join(out).encode()).hexdigest()


R_BREWER = """
suppressPackageStartupMessages(library(sampling))
x <- scan("sizes.txt", quiet = TRUE)
pik <- inclusionprobabilities(x, {n})
set.seed(1)
t <- system.time(s <- UPbrewer(pik))[["elapsed"]]
cat(t, sum(s), "\\n")
"""


def r_brewer(mos: np.ndarray) -> float | None:
    out = run_r(R_BREWER.format(n=BREWER_N), lambda folder: np.savetxt(folder / "sizes.txt", mos, fmt="%.17g"))
    if out is None:
        return None
    seconds, drawn = out.split()
    assert int(float(drawn)) == BREWER_N
    return float(seconds)


def main() -> None:
    ap = options(__doc__, runs=7, json_name="selection.json", quick_help="sizes divided by 10")
    args = ap.parse_args()
    scale = 10 if args.quick else 1
    report: dict = {}

    n = 1_000_000 // scale
    frame, mos = np.arange(n, dtype=np.int64), sizes(n)
    ours = median_time(lambda: brewer(frame, mos), max(1, args.runs // 2))
    report["brewer"] = {"units": n, "n": BREWER_N, "ours_s": ours}
    line = f"Brewer {BREWER_N} of {n:,}: {ours * 1e3:8.1f} ms"
    if not args.no_r:
        r_s = r_brewer(mos)
        if r_s is not None:
            report["brewer"].update(r_s=r_s, r_over_ours=r_s / ours)
            line = versus_r(f"Brewer {BREWER_N} of {n:,}", "select_pps_rs", ours, "UPbrewer", r_s, "  (target: 30x)")
    print(line)

    n = 10_000_000 // scale
    frame, mos = np.arange(n, dtype=np.int64), sizes(n)
    ours = median_time(lambda: systematic(frame, mos), args.runs)
    numpy_s = median_time(lambda: np.cumsum(mos), args.runs)
    report["systematic"] = {"units": n, "ours_s": ours, "cumsum_s": numpy_s, "ratio": ours / numpy_s}
    print(f"systematic from {n:,}: {ours * 1e3:8.1f} ms   np.cumsum {numpy_s * 1e3:8.1f} ms   "
          f"ratio {ours / numpy_s:.2f} (target: at most 2)")

    here = Path(__file__).parent
    code = (f"import sys; sys.path.insert(0, {str(here)!r}); import bench_selection as b; "
            f"print(b.digest({1_000_000 // scale}, {10_000_000 // scale}))")
    one = subprocess.run(["taskset", "-c", "0", sys.executable, "-c", code], capture_output=True, text=True, check=True)
    report["same_on_one_cpu"] = one.stdout.strip() == digest(1_000_000 // scale, 10_000_000 // scale)
    print(f"same selections on one CPU and on all: {report['same_on_one_cpu']}")
    write_report(report, args.json)


if __name__ == "__main__":
    main()
