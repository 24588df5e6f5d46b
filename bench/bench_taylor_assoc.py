"""Benchmark of taylor_assoc on a stratified cluster design (a benchmark, not a test).

Measures, on 50 strata x 20 PSUs with an FPC:
1. 5 million rows, one pair: taylor_assoc (covariance and correlation) against taylor_mean of
   one column on the same frame, the cost of one linearized estimate;
2. 5 million rows, 3 pairs by a String column of 8 groups (24 estimates) against one pair
   without groups;
3. 200,000 rows: taylor_assoc against R's svyvar(~y + x, des) on a design built beforehand
   (only the svyvar call is timed, inside R), with a check that the covariance and its
   variance agree to 1e-10.

Times are medians of several runs after one warm-up.

    .venv/bin/python bench/bench_taylor_assoc.py [--runs 5] [--no-r] [--quick]
"""

from __future__ import annotations

import shutil

import numpy as np
import polars as pl

from _common import DESIGN, agree, median_time, options, run_r_on_csv, versus_r
from qel_rs import _internal


def make_frame(n: int, seed: int = 1) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    strata = np.repeat(np.arange(50, dtype=np.int32), n // 50)
    psu = np.tile(np.repeat(np.arange(1, 21, dtype=np.int64), n // 1000), 50)
    y = rng.normal(50.0, 10.0, size=n)
    return pl.DataFrame({
        "strata": strata,
        "psu": psu,
        "fpc": 1.0 - rng.uniform(0.01, 0.2, size=50)[strata],
        "w": rng.uniform(1.0, 100.0, size=n),
        "y": y,
        "x": 0.4 * y + rng.normal(0.0, 5.0, size=n),
        "z": rng.normal(size=n),
        "g": rng.choice(np.array(list("abcdefgh")), size=n),
    })


R_SCRIPT = r"""
suppressPackageStartupMessages(library(survey))
d <- read.csv("data.csv", colClasses = c(strata = "integer", psu = "integer", fpc = "numeric",
                                         w = "numeric", y = "numeric", x = "numeric", z = "numeric",
                                         g = "character"))
d$f1 <- 1 - d$fpc
des <- svydesign(ids = ~psu, strata = ~strata, weights = ~w, nest = TRUE, fpc = ~f1, data = d)
v <- svyvar(~y + x, des)
times <- sapply(seq_len(RUNS), function(i) system.time(svyvar(~y + x, des))[["elapsed"]])
cat(sprintf("%.17g %.17g %.17g\n", median(times), as.matrix(v)[1, 2], attr(v, "var")[2, 2]))
"""


def main() -> None:
    opts = options(__doc__, runs=5).parse_args()
    scale = 10 if opts.quick else 1

    big = make_frame(5_000_000 // scale)
    mean = median_time(lambda: _internal.taylor_mean(big, "y", "w", **DESIGN), opts.runs)
    print(f"{big.height:>10,} rows  taylor_mean {mean * 1e3:8.1f} ms")
    for kind in ("cov", "corr"):
        t = median_time(lambda: _internal.taylor_assoc(big, ["y"], ["x"], kind, "w", **DESIGN), opts.runs)
        print(f"{big.height:>10,} rows  taylor_assoc {kind:<4} {t * 1e3:8.1f} ms   vs taylor_mean {t / mean:.2f}")
    one = median_time(lambda: _internal.taylor_assoc(big, ["y"], ["x"], "cov", "w", **DESIGN), opts.runs)
    grouped = median_time(lambda: _internal.taylor_assoc(big, ["y", "x", "z"], ["x", "z", "y"], "cov", "w",
                                                         by_col="g", **DESIGN), opts.runs)
    print(f"{big.height:>10,} rows  3 pairs x 8 groups {grouped * 1e3:8.1f} ms   vs one pair {grouped / one:.2f}"
          f"   ({grouped / one / 24:.3f} per estimate)")
    del big

    if opts.no_r or shutil.which("Rscript") is None:
        print("no comparison with R")
        return
    frame = make_frame(200_000 // scale)
    ours = median_time(lambda: _internal.taylor_assoc(frame, ["y"], ["x"], "cov", "w", **DESIGN), opts.runs)
    seconds, est, var = (float(v) for v in run_r_on_csv(R_SCRIPT.replace("RUNS", str(opts.runs)), frame).split())
    got = _internal.taylor_assoc(frame, ["y"], ["x"], "cov", "w", **DESIGN)
    same = agree([got["est"][0], got["var"][0]], [est, var])
    print(versus_r(f"{frame.height:>10,} rows", "taylor_assoc", ours, "R svyvar", seconds,
                   f"   estimates agree: {same}"))


if __name__ == "__main__":
    main()
