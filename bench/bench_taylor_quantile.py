"""Benchmark of taylor_quantile on a stratified cluster design (a benchmark, not a test).

Measures, on 50 strata x 20 PSUs with an FPC:
1. 10 million rows: taylor_quantile at three probabilities (higher rule) against NumPy's
   np.sort of the value column in the same script (target: at most 2x);
2. 1 million rows: taylor_quantile against R's svyquantile(qrule = "math") at the same
   probabilities on a design built beforehand (only the svyquantile call is timed, inside R),
   with a check that both give the same estimates.

Times are medians of several runs after one warm-up. Results are printed and written as JSON
(bench/out/taylor_quantile.json by default).

    .venv/bin/python bench/bench_taylor_quantile.py [--runs 5] [--no-r] [--quick]
"""

from __future__ import annotations

import numpy as np
import polars as pl

from _common import DESIGN, agree, design_frame, median_time, options, run_r_on_csv, versus_r, write_report
from qel_rs import _internal

PROBS = [0.25, 0.5, 0.75]


def taylor(frame: pl.DataFrame):
    return _internal.taylor_quantile(frame, "y", "w", PROBS, **DESIGN)


R_SCRIPT = r"""
suppressPackageStartupMessages(library(survey))
d <- read.csv("data.csv", colClasses = c(strata = "integer", psu = "integer", fpc = "numeric",
                                         w = "numeric", y = "numeric"))
d$f1 <- 1 - d$fpc
des <- svydesign(ids = ~psu, strata = ~strata, weights = ~w, nest = TRUE, fpc = ~f1, data = d)
p <- PROBS
r <- coef(svyquantile(~y, des, p, qrule = "math", ci = FALSE))
times <- sapply(seq_len(RUNS), function(i) system.time(svyquantile(~y, des, p, qrule = "math"))[["elapsed"]])
cat(sprintf("%.17g", c(median(times), r)), "\n")
"""


def r_svyquantile(frame: pl.DataFrame, runs: int) -> dict | None:
    script = R_SCRIPT.replace("RUNS", str(runs)).replace("PROBS", "c(" + ", ".join(map(repr, PROBS)) + ")")
    out = run_r_on_csv(script, frame)
    if out is None:
        return None
    seconds, *est = (float(v) for v in out.split())
    return {"seconds": seconds, "est": est}


def main() -> None:
    opts = options(__doc__, runs=5, json_name="taylor_quantile.json").parse_args()
    scale = 10 if opts.quick else 1
    report: dict = {"runs": opts.runs, "probs": PROBS}

    big = design_frame(10_000_000 // scale)
    values = big["y"].to_numpy()
    ours = median_time(lambda: taylor(big), opts.runs)
    floor = median_time(lambda: np.sort(values), opts.runs)
    report["vs_numpy_sort"] = {"rows": big.height, "taylor_quantile_s": ours, "np_sort_s": floor,
                               "ratio": ours / floor, "target_ratio": 2.0}
    print(f"{big.height:>10,} rows  taylor_quantile x{len(PROBS)} {ours * 1e3:8.1f} ms   np.sort {floor * 1e3:8.1f} ms"
          f"   ratio {ours / floor:.2f} (target <= 2)")
    del big, values

    if not opts.no_r:
        frame = design_frame(1_000_000 // scale)
        ours = median_time(lambda: taylor(frame), opts.runs)
        r = r_svyquantile(frame, opts.runs)
        if r is None:
            print("Rscript not found: no comparison with R")
        else:
            got = taylor(frame)["est"].to_list()
            same = agree(got, r["est"])
            report["vs_r"] = {"rows": frame.height, "taylor_quantile_s": ours, "r_svyquantile_s": r["seconds"],
                              "r_over_ours": r["seconds"] / ours, "same_estimates": same}
            print(versus_r(f"{frame.height:>10,} rows", "taylor_quantile", ours, "R svyquantile", r["seconds"],
                           f"   estimates agree: {same}"))

    write_report(report, opts.json)


if __name__ == "__main__":
    main()
